// The runtime's text and number operations that the component's procedures
// rely on: the numeric test for text, "&H" hexadecimal reading, rounding half
// to even, and the character of a code. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quenlaris/platform/AsciiCase.h>

namespace quenlaris::platform {

// The numeric value of `text` when it is one decimal number: optional blanks
// (space, tab, CR, LF), an optional sign, digits with an optional "." (at
// least one digit in all), an optional exponent ("e"/"E", optional sign,
// digits), optional blanks. Anything else, the empty text included, gives
// nullopt. Never throws.
[[nodiscard]] std::optional<double> ParseNumeric(std::u16string_view text);

// True when ParseNumeric gives a value.
[[nodiscard]] bool IsNumeric(std::u16string_view text);

// Reads the hexadecimal digits written after "&H" the way the runtime does:
// `digits` is the text behind the prefix. Blanks (space, tab, CR, LF) are
// ignored, then the longest run of hex digits at the start is the number;
// no digit gives 0. A value of at most FFFF is a signed 16-bit number
// (8000..FFFF read as -32768..-1); a larger value of at most eight digits is
// a signed 32-bit number (80000000..FFFFFFFF negative). More than eight
// significant digits throw RuntimeError 6 (overflow).
[[nodiscard]] int32_t ReadHexNumber(std::u16string_view digits);

// Rounds to the nearest integer, a value exactly halfway going to the even
// neighbour (65.5 -> 66, 66.5 -> 66). Throws RuntimeError 6 when the result
// lies outside the signed 32-bit range (NaN and infinities included).
[[nodiscard]] int32_t RoundHalfEven(double value);

// The UTF-16 code unit of a code: 0..65535 as is, -32768..-1 as code + 65536.
// Throws RuntimeError 5 for any other code.
[[nodiscard]] char16_t CharOfCode(int32_t code);

// `text` with its ASCII letters upper-cased (see AsciiCase.h, which also
// holds the case mapping of single units); other code units as they are.
[[nodiscard]] std::u16string UpperCase(std::u16string_view text);

}  // namespace quenlaris::platform
