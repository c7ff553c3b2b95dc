// The many-names form of lookup: names read one a line as they are needed,
// looked up many at once on the calling thread's message loop (by
// dns::LookupBatch), and one JSON line printed per name, in input order or
// as the lookups end. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include <quenlaris/dns/Resolver.h>
#include "dns/LookupBatch.h"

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

}  // namespace quenlaris::cli
