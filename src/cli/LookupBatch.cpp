// The many-names form of lookup: a line reader and the output line. Main
// thread.
#include "cli/LookupBatch.h"

#include <algorithm>
#include <streambuf>

#include <quenlaris/platform/CodePage.h>
#include "jsontext/JsonText.h"

namespace quenlaris::cli {
namespace {

// A carriage return counts as space, so the "\r" of a CRLF line end is trimmed with the rest.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

// Reads straight from the stream's buffer one byte at a time, stopping at "\n" or the end, and
// loops past skipped lines until it has a name or the input ends.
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
        // An exception from the buffer becomes badbit, so bad() tells a read error apart from the
        // input ending.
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
    // Nothing at all was read, so the input ended at a line start; a last line without "\n" still
    // counts.
    if (!any) return std::nullopt;
    // Every line read is numbered, blank, comment and over-long ones included, so problem gets the
    // input's own line number.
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
  // An ok result carries the address; any other carries the error number and text instead.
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
  // Three digits always follow the point: 1204 us gives 1.204 and 12 us gives 0.012; a negative
  // time was already clamped to 0.
  const auto fraction = static_cast<int>(us % 1000);
  line.push_back('.');
  line.push_back(static_cast<char>('0' + fraction / 100));
  line.push_back(static_cast<char>('0' + fraction / 10 % 10));
  line.push_back(static_cast<char>('0' + fraction % 10));
  line += "}\n";
  return line;
}

}  // namespace quenlaris::cli
