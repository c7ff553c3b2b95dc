// ProgressLine: the frame of a command's progress report on standard error.
// On a terminal one line redrawn in place every 100 ms; elsewhere (a log
// file, a pipe) a plain line every few seconds and one at the end. What the
// line says is the command's own: it counts its work and gives the text.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace quenlaris::cli {

class ProgressLine {
 public:
  // The time between two plain lines.
  static constexpr std::chrono::seconds kPlainInterval{5};

  ProgressLine(std::FILE* err, bool terminal)
      : err_(err), terminal_(terminal), start_(Clock::now()) {
    last_draw_ = start_;
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  virtual ~ProgressLine() = default;

  // Draws the last figures and leaves the cursor on a fresh line.
  void Finish() {
    Draw(Clock::now());
    EndLine();
  }

  // Ends the line redrawn in place, so that a message on standard error
  // starts on a line of its own; the next draw starts a new one.
  void EndLine() {
    if (!drawn_) return;
    std::fputc('\n', err_);
    std::fflush(err_);
    drawn_ = false;
  }

 protected:
  bool terminal() const { return terminal_; }

  // Called by the command after each step it counted: draws when the
  // interval since the last draw has passed.
  void Tick() {
    const auto now = Clock::now();
    const Clock::duration interval = terminal_
                                         ? Clock::duration(kTerminalInterval)
                                         : Clock::duration(kPlainInterval);
    if (now - last_draw_ >= interval) {
      last_draw_ = now;
      Draw(now);
    }
  }

  // The text of the line, `seconds` after the start. On a terminal it is
  // drawn over the last one, so it must not hold a line break.
  virtual std::string Text(double seconds) const = 0;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTerminalInterval{100};

  void Draw(Clock::time_point now) {
    const std::string text =
        Text(std::chrono::duration<double>(now - start_).count());
    // The spaces after a redrawn line wipe what a longer one left.
    std::fprintf(err_, terminal_ ? "\r%s   " : "%s\n", text.c_str());
    std::fflush(err_);
    drawn_ = terminal_;
  }

  std::FILE* err_;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool drawn_ = false;  // the cursor stands at the end of a progress line
};

}  // namespace quenlaris::cli
