// The UTF-8 encoder and decoder, and the UTF-16 code-point steps, behind
// every conversion of the component: page text (CodePage), the JSON text of
// the protocol and the output writer. Each caller keeps its own rule for
// what cannot be converted; these routines only say where that happens.
// Constexpr and stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlaris::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The most bytes one code point takes in UTF-8.
inline constexpr size_t kMaxUtf8Bytes = 4;

[[nodiscard]] constexpr bool IsHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
[[nodiscard]] constexpr bool IsLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}
[[nodiscard]] constexpr bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// The character of the surrogate pair `high`, `low`.
[[nodiscard]] constexpr char32_t CombineSurrogates(char32_t high,
                                                   char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The code point at text[i] (i < text.size()); advances i past it. A high
// surrogate followed by a low one gives their character; any other
// surrogate stands alone and gives its own value (callers decide what a lone
// surrogate becomes).
[[nodiscard]] constexpr char32_t NextCodePoint(std::u16string_view text,
                                               size_t& i) {
  const char32_t c = text[i++];
  if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(text[i])) {
    return CombineSurrogates(c, text[i++]);
  }
  return c;
}

// Appends `cp` (at most U+10FFFF) as UTF-16: one unit, or a surrogate pair
// above U+FFFF.
inline void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Writes the UTF-8 form of `cp` (at most U+10FFFF) at `p`, which has room
// for kMaxUtf8Bytes, and returns the end of what it wrote. A surrogate is
// written as its own three-byte sequence (generalized UTF-8, which keeps a
// lone surrogate); a caller that must write strict UTF-8 replaces it first.
constexpr char* PutUtf8(char* p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Appends the UTF-8 form of `cp` as PutUtf8 writes it.
inline void AppendUtf8(std::string& out, char32_t cp) {
  char bytes[kMaxUtf8Bytes];
  out.append(bytes, static_cast<size_t>(PutUtf8(bytes, cp) - bytes));
}

// Whether DecodeUtf8 reads an encoded surrogate (ED A0..BF xx) as a
// character: refused in real UTF-8, accepted in the generalized UTF-8 that
// carries lone surrogates.
enum class Utf8Surrogates { kRefused, kAccepted };

// Reads the UTF-8 sequence at bytes[i] (i < bytes.size()): returns its
// length (1 to 4) with its code point in `cp`, or 0, with `cp` untouched,
// when the bytes there are not a well-formed sequence: a continuation byte
// or a byte that never leads (C0, C1, F5..FF), a sequence cut short by
// another byte or by the end, an overlong form, a value beyond U+10FFFF, or
// an encoded surrogate unless `surrogates` accepts it. Never reads past the
// end.
[[nodiscard]] constexpr size_t DecodeUtf8(
    std::string_view bytes, size_t i, char32_t& cp,
    Utf8Surrogates surrogates = Utf8Surrogates::kRefused) {
  const size_t n = bytes.size();
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(bytes[k]);
  };
  const auto is_cont = [&](size_t k) {
    return k < n && (byte(k) & 0xC0) == 0x80;
  };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!is_cont(i + 1)) return 0;
    cp = (char32_t{b0} & 0x1F) << 6 | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!is_cont(i + 1) || !is_cont(i + 2)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0 && surrogates == Utf8Surrogates::kRefused) {
      return 0;
    }
    cp = (char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 |
         (byte(i + 2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!is_cont(i + 1) || !is_cont(i + 2) || !is_cont(i + 3)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
    cp = (char32_t{b0} & 0x07) << 18 | (char32_t{b1} & 0x3F) << 12 |
         (char32_t{byte(i + 2)} & 0x3F) << 6 | (byte(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace quenlaris::platform
