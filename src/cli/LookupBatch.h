// The many-names form of lookup: names read one a line as they are needed,
// looked up many at once on the calling thread's message loop, and one JSON
// line printed per name, in input order or as the lookups end. Main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "dns/Resolver.h"

namespace quenlaris::cli {

// Reads host names from a stream, one a line, as they are asked for, so
// that memory does not grow with the length of the input. Spaces, tabs and
// a carriage return around a name are removed; a line left empty, and a
// line whose first character is '#', is skipped. A line longer than
// kMaxLine bytes is not a name: it is skipped and counted in too_long(),
// and `problem` is called with its line number (1-based), so nothing is
// dropped without a word. Not copyable; the stream must outlive it.
class NameReader {
 public:
  // Far above the 253 bytes a DNS name can have, so a long name is still
  // looked up and refused with its own error, but bounded.
  static constexpr size_t kMaxLine = 4096;

  NameReader(std::istream& in, std::function<void(uint64_t line)> problem)
      : in_(in), problem_(std::move(problem)) {}
  NameReader(const NameReader&) = delete;
  NameReader& operator=(const NameReader&) = delete;

  // The next name, or nullopt at the end of the input or when it cannot be
  // read any more (bad() tells which).
  std::optional<std::string> Next();

  [[nodiscard]] uint64_t too_long() const { return too_long_; }
  // The stream failed other than by ending (a read error).
  [[nodiscard]] bool bad() const { return in_.bad(); }

 private:
  std::istream& in_;
  std::function<void(uint64_t line)> problem_;
  uint64_t line_ = 0;
  uint64_t too_long_ = 0;
};

// The line printed for one name, "\n" included:
//   {"name":N,"outcome":"address","sIPAddress":"203.0.113.10","ms":0.412}
//   {"name":N,"outcome":"not-found","ErrorNumber":11001,
//    "ErrorString":"Host not found.","ms":1.204}
// The name is written from its bytes without loss (a byte that is not
// UTF-8 as the escape of U+DC00 + the byte); ms is the time the lookup
// took, in milliseconds with microseconds as decimals.
[[nodiscard]] std::string LookupLine(std::string_view name,
                                     const dns::LookupResult& result);

// How LookupBatch runs.
struct LookupBatchSettings {
  // Lookups out at once (at least 1).
  size_t concurrency = 256;
  // Print each result when its lookup ends, not in input order.
  bool completion_order = false;
  // In input order, the most results that may wait for an earlier name
  // before no further name is started: what bounds memory when one early
  // name takes long (a dead server) while the names after it keep ending.
  size_t reorder_limit = 65536;
};

// Runs the lookups of the names `next` gives (nullopt ends them) through
// `start`, at most `concurrency` at once, and calls `print` with each
// name's line in the order chosen, on the calling thread, as soon as it
// may be printed. `start` must call its callback exactly once, later, from
// the thread's message loop, as dns::Resolver::Lookup does. Run drives the
// loop until every name has been looked up and printed, or `stop` returns
// true (checked before each start: nothing reads the output any more).
class LookupBatch {
 public:
  using Start = std::function<void(std::string_view, dns::Resolver::Callback)>;
  using Next = std::function<std::optional<std::string>()>;
  // Re-entrant: the printer may be slow; nothing is started meanwhile.
  using Print = std::function<void(const std::string& line, bool ok)>;

  LookupBatch(LookupBatchSettings settings, Start start, Next next, Print print,
              std::function<bool()> stop = {});
  LookupBatch(const LookupBatch&) = delete;
  LookupBatch& operator=(const LookupBatch&) = delete;

  // Re-entrant: runs the thread's message loop.
  void Run();

  // Names read, and lines printed, so far.
  [[nodiscard]] uint64_t started() const { return next_index_; }
  [[nodiscard]] uint64_t printed() const { return printed_; }
  // The most names taken and not yet printed at any moment (for tests).
  [[nodiscard]] size_t peak_window() const { return peak_window_; }

 private:
  // A name taken and not yet printed, in input order: its line, once its
  // lookup has ended.
  struct Waiting {
    std::string name;
    std::optional<std::string> line;
    bool ok = false;
  };

  // Starts lookups while there is room and input.
  void Fill();
  void Ended(uint64_t index, std::string_view name,
             const dns::LookupResult& result);

  LookupBatchSettings settings_;
  Start start_;
  Next next_;
  Print print_;
  std::function<bool()> stop_;
  bool input_ended_ = false;
  bool filling_ = false;
  size_t in_flight_ = 0;
  uint64_t next_index_ = 0;
  uint64_t printed_ = 0;
  size_t peak_window_ = 0;
  // Input order: window_[0] is the name of index printed_.
  std::deque<Waiting> window_;
};

}  // namespace quenlaris::cli
