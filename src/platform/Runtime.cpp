// The runtime's text and number operations: numeric test, "&H" hex reading,
// half-to-even rounding, code to character. Stateless; any thread.
#include "platform/Runtime.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::platform {
namespace {

// These four blanks are skipped at either end by ParseNumeric and anywhere between digits by
// ReadHexNumber.
constexpr bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

constexpr bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Gives the 0..15 value of a hex digit in either case; -1 ends the digit run in ReadHexNumber.
constexpr int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// Validates by hand while building an ASCII copy of the digits, point and exponent. The sign stays
// out of the copy because std::from_chars rejects a leading plus; it is applied at the end, so
// "-0" gives negative zero.
std::optional<double> ParseNumeric(std::u16string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;

  // The validated number is copied to ASCII so that the standard,
  // locale-independent conversion can give the correctly rounded value.
  std::string ascii;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  size_t digits = 0;
  size_t int_digits = 0;  // significant digits in front of the point
  bool seen_nonzero = false;
  while (i < n && IsDigit(text[i])) {
    if (text[i] != u'0') seen_nonzero = true;
    // int_digits counts from the first nonzero integer digit, so "007.5" gives 1; together with
    // the exponent it decides the out-of-range case below.
    if (seen_nonzero) ++int_digits;
    ascii.push_back(static_cast<char>(text[i]));
    ++digits;
    ++i;
  }
  if (i < n && text[i] == u'.') {
    ascii.push_back('.');
    ++i;
    while (i < n && IsDigit(text[i])) {
      ascii.push_back(static_cast<char>(text[i]));
      ++digits;
      ++i;
    }
  }
  // A lone "." or a bare sign has no digit and is refused before any exponent is read.
  if (digits == 0) return std::nullopt;

  long long exponent = 0;
  if (i < n && (text[i] == u'e' || text[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
      exp_negative = text[i] == u'-';
      ascii.push_back(static_cast<char>(text[i]));
      ++i;
    }
    size_t exp_digits = 0;
    while (i < n && IsDigit(text[i])) {
      // Accumulation stops once the exponent reaches a billion, so a long run of exponent digits
      // cannot overflow and the magnitude stays far beyond any double.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - u'0');
      ascii.push_back(static_cast<char>(text[i]));
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  while (i < n && IsBlank(text[i])) ++i;
  if (i != n) return std::nullopt;

  double value = 0.0;
  const auto [ptr, ec] =
      std::from_chars(ascii.data(), ascii.data() + ascii.size(), value,
                      std::chars_format::general);
  // "1e999" gives 1 + 999 > 0, so infinity; "1e-999" gives 1 - 999 < 0, so zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero by magnitude.
    const bool huge = seen_nonzero
                          ? static_cast<long long>(int_digits) + exponent > 0
                          : exponent > 0;
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != ascii.data() + ascii.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool IsNumeric(std::u16string_view text) {
  return ParseNumeric(text).has_value();
}

// Blanks are skipped even between digits and leading zeros are not counted, so "00 0FFFF" reads as
// FFFF. Under the eight-digit cap the uint64 cannot overflow.
int32_t ReadHexNumber(std::u16string_view digits) {
  uint64_t value = 0;
  int significant = 0;
  for (char16_t c : digits) {
    if (IsBlank(c)) continue;
    const int d = HexDigitValue(c);
    if (d < 0) break;
    if (value == 0 && d == 0) continue;  // leading zeros do not count
    if (++significant > 8) throw RuntimeError(kErrOverflow);
    value = value * 16 + static_cast<uint64_t>(d);
  }
  // "FFFF" is 65535 and casts through int16 to -1; "10000" is 65536 and stays positive as an
  // int32; "FFFFFFFF" gives -1 through int32.
  if (value <= 0xFFFF) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int32_t RoundHalfEven(double value) {
  if (!std::isfinite(value)) throw RuntimeError(kErrOverflow);
  double rounded = std::floor(value);
  const double fraction = value - rounded;
  // -2.5 floors to -3 with fraction 0.5; -3 is odd (fmod gives -1), so the result rises to -2.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) {
    rounded += 1.0;
  }
  // The range is checked after rounding: 2147483647.5 rounds up to the even 2147483648 and throws.
  if (rounded < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      rounded > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    throw RuntimeError(kErrOverflow);
  }
  return static_cast<int32_t>(rounded);
}

char16_t CharOfCode(int32_t code) {
  if (code >= 0 && code <= 0xFFFF) return static_cast<char16_t>(code);
  // -1 becomes 65535 and -32768 becomes 32768, so a code read as signed 16-bit gives the same
  // unit.
  if (code >= -32768 && code < 0) return static_cast<char16_t>(code + 65536);
  throw RuntimeError(kErrInvalidArgument);
}

std::u16string UpperCase(std::u16string_view text) {
  // Copies the view into a new string, which UpperAsciiInPlace then changes in place.
  std::u16string result(text);
  UpperAsciiInPlace(result);
  return result;
}

}  // namespace quenlaris::platform
