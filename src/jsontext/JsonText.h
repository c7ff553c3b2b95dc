// Output text written straight from the UTF-16 values of the interfaces
// into a caller's buffer, in one pass and without a temporary string: JSON
// string literals, plain UTF-8 and numbers. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlaris::jsontext {

// Appends the JSON string literal of `text`, quotes included. Characters
// are written as UTF-8 (a surrogate pair as its one character); escaped
// are '"' and '\\' (with a backslash), BS, HT, LF, FF, CR as \b \t \n \f
// \r, every other control character below U+0020 as \u00XX, and each lone
// surrogate as \uXXXX, so that no code unit is lost. Hex digits are lower
// case; everything from U+007F up is written as is, but DEL becomes \u007f
// with Del::kEscaped (what the component process has always written).
enum class Del { kAsIs, kEscaped };
void AppendString(std::string& out, std::u16string_view text,
                  Del del = Del::kAsIs);

// Appends `text` (ASCII, needing no escape: a key or a fixed name) quoted.
inline void AppendAsciiString(std::string& out, std::string_view text) {
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

// Appends `text` as UTF-8; a lone surrogate, which has no UTF-8 form,
// becomes U+FFFD.
void AppendUtf8(std::string& out, std::u16string_view text);

// Appends the decimal form of `value`.
void AppendInt(std::string& out, int64_t value);

// Appends the JSON number of a finite `value`, in the shortest form that
// reads back to the same double: fixed notation with at least one digit
// after the point ("1.0", "0.001", "123456789012345.0") when its decimal
// exponent lies in -4 .. 14, otherwise one digit before the point and a
// signed exponent of at least two digits ("1e+20", "1.5e-07"). A non-finite
// value is written as null.
void AppendDouble(std::string& out, double value);

}  // namespace quenlaris::jsontext
