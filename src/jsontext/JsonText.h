// Output text written straight from the UTF-16 values of the interfaces
// into a caller's buffer, in one pass and without a temporary string: JSON
// string literals, plain UTF-8 and numbers. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/Variant.h>

namespace quenlaris::jsontext {

// Appends the JSON string literal of `text`, quotes included. Characters
// are written as UTF-8 (a surrogate pair as its one character); escaped
// are '"' and '\\' (with a backslash), BS, HT, LF, FF, CR as \b \t \n \f
// \r, every other control character below U+0020 as \u00XX, and each lone
// surrogate as \uXXXX, so that no code unit is lost; U+2028 and U+2029,
// which some JSON Lines readers split on, as \u2028 and \u2029. Hex digits
// are lower case; everything else from U+007F up is written as is, but DEL
// becomes \u007f with Del::kEscaped (what the component process has always
// written).
enum class Del { kAsIs, kEscaped };
void AppendString(std::string& out, std::u16string_view text,
                  Del del = Del::kAsIs);

// The same written at `p`, which has room for MaxStringBytes(text) bytes;
// returns the end of what it wrote. For a writer that makes room for a whole
// line at once rather than appending piece by piece.
[[nodiscard]] constexpr size_t MaxStringBytes(std::u16string_view text) {
  return 2 + 6 * text.size();  // quotes, and a \uXXXX escape a unit
}
char* PutString(char* p, std::u16string_view text, Del del = Del::kAsIs);

// The same from generalized UTF-8 (UTF-8 in which a lone surrogate keeps its
// own three-byte sequence): escaped alike, and a byte that begins no UTF-8
// sequence written as \ufffd.
void AppendString(std::string& out, std::string_view text,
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
// Writes it at `p`, which has room for kMaxIntBytes; returns its end.
inline constexpr size_t kMaxIntBytes = 20;
char* PutInt(char* p, int64_t value);

// Appends the JSON number of a finite `value`, in the shortest form that
// reads back to the same double: fixed notation with at least one digit
// after the point ("1.0", "0.001", "123456789012345.0") when its decimal
// exponent lies in -4 .. 14, otherwise one digit before the point and a
// signed exponent of at least two digits ("1e+20", "1.5e-07"). A non-finite
// value is written as null.
void AppendDouble(std::string& out, double value);

// Writes variants as JSON: Empty as null, Boolean as true/false (any
// non-zero value is true), Long as a number, Double through AppendDouble,
// String through AppendString with the writer's Del, an array as an array
// (empty past `max_depth` nested arrays, so that no value can exhaust the
// stack), the missing-argument marker as {"$missing":true}, and objects and
// other errors as null. An output that gives these another form overrides
// the virtual members.
class ValueWriter {
 public:
  static constexpr int kNoDepthLimit = -1;

  explicit ValueWriter(Del del = Del::kAsIs, int max_depth = kNoDepthLimit)
      : del_(del), max_depth_(max_depth) {}
  virtual ~ValueWriter() = default;

  // Appends `value`, found `depth` arrays deep.
  void Append(std::string& out, const platform::Variant& value, int depth = 0);

 protected:
  ValueWriter(const ValueWriter&) = default;
  ValueWriter& operator=(const ValueWriter&) = default;

  virtual void AppendDoubleValue(std::string& out, double value);
  // An object, or an error other than the missing-argument marker.
  virtual void AppendOther(std::string& out, const platform::Variant& value,
                           int depth);

 private:
  Del del_;
  int max_depth_;
};

}  // namespace quenlaris::jsontext
