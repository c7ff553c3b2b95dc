// The many-names form of lookup: a line reader, the output line, and the
// window of lookups driven from the thread's message loop. Main thread.
#include "cli/LookupBatch.h"

#include <algorithm>
#include <memory>
#include <streambuf>
#include <utility>

#include "jsontext/JsonText.h"
#include "platform/CodePage.h"
#include "platform/MessageLoop.h"
#include "platform/RuntimeError.h"

namespace quenlaris::cli {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::optional<std::string> NameReader::Next() {
  std::streambuf* buffer = in_.rdbuf();
  if (buffer == nullptr) return std::nullopt;
  std::string line;
  for (;;) {
    if (!in_.good()) return std::nullopt;
    line.clear();
    bool too_long = false;
    bool any = false;  // a character or a line end was read
    for (;;) {
      int c = 0;
      try {
        c = buffer->sbumpc();
      } catch (...) {
        in_.setstate(std::ios::badbit);
        return std::nullopt;
      }
      if (c == std::char_traits<char>::eof()) {
        in_.setstate(std::ios::eofbit);
        break;
      }
      any = true;
      if (c == '\n') break;
      // The rest of an over-long line is read and dropped, not kept.
      if (line.size() < kMaxLine) {
        line.push_back(static_cast<char>(c));
      } else {
        too_long = true;
      }
    }
    if (!any) return std::nullopt;
    ++line_;
    if (too_long) {
      ++too_long_;
      if (problem_) problem_(line_);
      continue;
    }
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && IsSpace(line[begin])) ++begin;
    while (end > begin && IsSpace(line[end - 1])) --end;
    if (begin == end || line[begin] == '#') continue;
    return line.substr(begin, end - begin);
  }
}

std::string LookupLine(std::string_view name, const dns::LookupResult& result) {
  std::string line = R"({"name":)";
  jsontext::AppendString(line, platform::FileNameToUtf16(name));
  line += R"(,"outcome":)";
  jsontext::AppendAsciiString(line, dns::OutcomeName(result.outcome));
  if (result.ok()) {
    line += R"(,"sIPAddress":)";
    jsontext::AppendString(line, platform::FileNameToUtf16(result.address));
  } else {
    line += R"(,"ErrorNumber":)";
    jsontext::AppendInt(line, result.error_number);
    line += R"(,"ErrorString":)";
    jsontext::AppendString(line, platform::Utf8ToUtf16(result.error_text));
  }
  // Microseconds as decimals of the milliseconds, written exactly (a
  // double would print 0.30000000000000004).
  const int64_t us = std::max<int64_t>(0, result.elapsed.count());
  line += R"(,"ms":)";
  jsontext::AppendInt(line, us / 1000);
  const auto fraction = static_cast<int>(us % 1000);
  line.push_back('.');
  line.push_back(static_cast<char>('0' + fraction / 100));
  line.push_back(static_cast<char>('0' + fraction / 10 % 10));
  line.push_back(static_cast<char>('0' + fraction % 10));
  line += "}\n";
  return line;
}

LookupBatch::LookupBatch(LookupBatchSettings settings, Start start, Next next,
                         Print print, std::function<bool()> stop)
    : settings_(settings),
      start_(std::move(start)),
      next_(std::move(next)),
      print_(std::move(print)),
      stop_(std::move(stop)) {
  settings_.concurrency = std::max<size_t>(1, settings_.concurrency);
  settings_.reorder_limit = std::max<size_t>(1, settings_.reorder_limit);
}

void LookupBatch::Run() {
  Fill();
  platform::MessageLoop::Current().RunUntil(
      [this] { return in_flight_ == 0 && input_ended_; });
}

void LookupBatch::Fill() {
  // A callback that ends a lookup fills again; one filling at a time keeps
  // the starts in input order.
  if (filling_) return;
  filling_ = true;
  while (!input_ended_ && in_flight_ < settings_.concurrency &&
         window_.size() < settings_.concurrency + settings_.reorder_limit) {
    if (stop_ && stop_()) {
      input_ended_ = true;
      break;
    }
    std::optional<std::string> name = next_();
    if (!name) {
      input_ended_ = true;
      break;
    }
    const uint64_t index = next_index_++;
    ++in_flight_;
    std::shared_ptr<std::string> owned;
    std::string_view view;
    dns::Resolver::Callback callback;
    if (settings_.completion_order) {
      // The callback keeps the name until its line is printed.
      owned = std::make_shared<std::string>(std::move(*name));
      view = *owned;
      callback = [this, index, owned](const dns::LookupResult& result) {
        Ended(index, *owned, result);
      };
    } else {
      window_.push_back(Waiting{std::move(*name), std::nullopt, false});
      peak_window_ = std::max(peak_window_, window_.size());
      view = window_.back().name;
      callback = [this, index](const dns::LookupResult& result) {
        Ended(index, {}, result);
      };
    }
    try {
      start_(view, std::move(callback));
    } catch (const platform::RuntimeError& e) {
      // A lookup that cannot even start still gets its line, so that no
      // name goes missing and the run does not wait for it.
      dns::LookupResult result;
      result.outcome = dns::LookupOutcome::kOther;
      result.error_number = e.number();
      result.error_text = e.description();
      Ended(index, view, result);
    }
  }
  filling_ = false;
}

void LookupBatch::Ended(uint64_t index, std::string_view name,
                        const dns::LookupResult& result) {
  --in_flight_;
  if (settings_.completion_order) {
    ++printed_;
    print_(LookupLine(name, result), result.ok());
  } else {
    Waiting& waiting = window_[index - printed_];
    waiting.line = LookupLine(waiting.name, result);
    waiting.ok = result.ok();
    while (!window_.empty() && window_.front().line) {
      Waiting done = std::move(window_.front());
      window_.pop_front();
      ++printed_;
      print_(*done.line, done.ok);
    }
  }
  Fill();
}

}  // namespace quenlaris::cli
