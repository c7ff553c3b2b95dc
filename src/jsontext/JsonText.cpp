// The writers work through a small block on the stack: each code unit is
// turned into at most six bytes there, and the block goes into the caller's
// buffer in one append, so the common case (plain ASCII) costs a compare
// and a store per character, or less where eight are tested at once.
#include "jsontext/JsonText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/Utf8.h"

namespace quenlaris::jsontext {
namespace {

constexpr size_t kBlock = 1024;
// The most bytes one code unit becomes (a \uXXXX escape).
constexpr size_t kMaxPerUnit = 6;

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII character: 0 when written as is, else the letter after the
// backslash ('u' for a \u00XX escape).
constexpr std::array<char, 128> MakeEscapes(bool escape_del) {
  std::array<char, 128> escapes{};
  if (escape_del) escapes[0x7F] = 'u';
  for (size_t c = 0; c < 0x20; ++c) escapes[c] = 'u';
  escapes['\b'] = 'b';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\f'] = 'f';
  escapes['\r'] = 'r';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  return escapes;
}
constexpr std::array<char, 128> kEscapes = MakeEscapes(false);
constexpr std::array<char, 128> kEscapesWithDel = MakeEscapes(true);
using EscapeTable = std::array<char, 128>;

using platform::PutUtf8;

char* PutUnicodeEscape(char* p, char32_t unit) {
  *p++ = '\\';
  *p++ = 'u';
  *p++ = kHex[(unit >> 12) & 0xF];
  *p++ = kHex[(unit >> 8) & 0xF];
  *p++ = kHex[(unit >> 4) & 0xF];
  *p++ = kHex[unit & 0xF];
  return p;
}

#if defined(__SSE2__)
__m128i LoadUnits(std::u16string_view text, size_t i) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
}

// Whether eight units are all printable ASCII other than quote and
// backslash, the same as is under every table and writer: URLs are almost
// all such text.
bool AllPlain(__m128i units) {
  const __m128i printable =
      _mm_and_si128(_mm_cmpgt_epi16(units, _mm_set1_epi16(0x1F)),
                    _mm_cmplt_epi16(units, _mm_set1_epi16(0x7F)));
  const __m128i special =
      _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                   _mm_cmpeq_epi16(units, _mm_set1_epi16('\\')));
  return _mm_movemask_epi8(_mm_andnot_si128(special, printable)) == 0xFFFF;
}
#endif

// Converts text[i, end) to p, advancing i: `put(p, text, i)` writes the
// form of the unit at i (and of a low surrogate after it, when it pairs) at
// p, advances i past what it used and returns the end of what it wrote. It
// may take the low surrogate at `end`; p needs room for kMaxPerUnit bytes a
// unit. Returns the end of what it wrote.
//
// `plain_from`, when not npos, is end - 8 and says that the last eight units
// are plain: the fewer than eight left after the last whole eight then go
// out by one store of those eight, which rewrites the bytes of the units
// before them with what they already hold (a plain unit is one byte, itself,
// and no pair reaches into plain units), rather than one unit at a time.
template <class Put>
char* ConvertRun(char* p, std::u16string_view text, size_t& i, size_t end,
                 const EscapeTable& escapes, Put put,
                 size_t plain_from = std::u16string_view::npos) {
  while (i < end) {
#if defined(__SSE2__)
    // Eight units at a time while all are plain.
    while (i + 8 <= end) {
      const __m128i units = LoadUnits(text, i);
      if (!AllPlain(units)) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p),
                       _mm_packus_epi16(units, units));
      p += 8;
      i += 8;
    }
    if (i == end) break;
    if (i >= plain_from) {
      const __m128i units = LoadUnits(text, plain_from);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p - (i - plain_from)),
                       _mm_packus_epi16(units, units));
      p += end - i;
      i = end;
      break;
    }
#endif
    const char16_t c = text[i];
    if (c < 0x80 && escapes[c] == 0) {
      *p++ = static_cast<char>(c);
      ++i;
    } else {
      p = put(p, text, i);
    }
  }
  return p;
}

// Converts `text` block by block into `out` (see ConvertRun).
template <class Put>
void Convert(std::string& out, std::u16string_view text,
             const EscapeTable& escapes, Put put) {
  char block[kBlock];
  size_t i = 0;
  const size_t size = text.size();
  while (i < size) {
    // Units that surely fit; a pair takes 4 bytes for 2 units.
    const size_t end = std::min(size, i + kBlock / kMaxPerUnit);
    char* p = ConvertRun(block, text, i, end, escapes, put);
    out.append(block, static_cast<size_t>(p - block));
  }
}

// U+2028 and U+2029 are legal inside a JSON string, but some readers of
// JSON Lines (and every JavaScript before 2019) take them for line ends.
constexpr bool IsLineSeparator(char32_t c) {
  return c == 0x2028 || c == 0x2029;
}

// A character outside plain ASCII, or a pair, for the JSON form.
char* PutJson(char* p, std::u16string_view text, size_t& i,
              const EscapeTable& escapes) {
  const char32_t c = platform::NextCodePoint(text, i);
  if (c < 0x80) {
    const char escape = escapes[c];
    if (escape == 'u') return PutUnicodeEscape(p, c);
    *p++ = '\\';
    *p++ = escape;
    return p;
  }
  if (platform::IsSurrogate(c)) {
    return PutUnicodeEscape(p, c);  // no UTF-8 form: kept as its code unit
  }
  if (IsLineSeparator(c)) return PutUnicodeEscape(p, c);
  return PutUtf8(p, c);
}

// The same for plain UTF-8: controls, quote and backslash as they are, a
// lone surrogate as U+FFFD.
char* PutPlain(char* p, std::u16string_view text, size_t& i) {
  char32_t c = platform::NextCodePoint(text, i);
  if (platform::IsSurrogate(c)) c = platform::kReplacementCharacter;
  return PutUtf8(p, c);
}

// Writes the exponent of the exponential form: a sign and two or three
// digits.
char* PutExponent(char* p, int e) {
  *p++ = e < 0 ? '-' : '+';
  unsigned k = static_cast<unsigned>(e < 0 ? -e : e);
  if (k >= 100) {
    *p++ = static_cast<char>('0' + k / 100);
    k %= 100;
  }
  *p++ = static_cast<char>('0' + k / 10);
  *p++ = static_cast<char>('0' + k % 10);
  return p;
}

}  // namespace

void AppendString(std::string& out, std::u16string_view text, Del del) {
  const EscapeTable& escapes =
      del == Del::kEscaped ? kEscapesWithDel : kEscapes;
  out.push_back('"');
  Convert(out, text, escapes,
          [&escapes](char* p, std::u16string_view units, size_t& i) {
            return PutJson(p, units, i, escapes);
          });
  out.push_back('"');
}

char* PutString(char* p, std::u16string_view text, Del del) {
  const EscapeTable& escapes =
      del == Del::kEscaped ? kEscapesWithDel : kEscapes;
  *p++ = '"';
  size_t i = 0;
  size_t plain_from = std::u16string_view::npos;
#if defined(__SSE2__)
  if (text.size() >= 8 && AllPlain(LoadUnits(text, text.size() - 8))) {
    plain_from = text.size() - 8;
  }
#endif
  p = ConvertRun(
      p, text, i, text.size(), escapes,
      [&escapes](char* q, std::u16string_view units, size_t& k) {
        return PutJson(q, units, k, escapes);
      },
      plain_from);
  *p++ = '"';
  return p;
}

char* PutInt(char* p, int64_t value) {
  return std::to_chars(p, p + kMaxIntBytes, value).ptr;
}

void AppendString(std::string& out, std::string_view text, Del del) {
  const EscapeTable& escapes =
      del == Del::kEscaped ? kEscapesWithDel : kEscapes;
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    // Runs that need no escape (keys and names are nothing else) go in whole.
    size_t end = pos;
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c >= 0x80 || escapes[c] != 0) break;
      ++end;
    }
    out.append(text, pos, end - pos);
    pos = end;
    if (pos == text.size()) break;
    const auto c = static_cast<unsigned char>(text[pos]);
    char buffer[kMaxPerUnit];
    if (c < 0x80) {
      ++pos;
      const char escape = escapes[c];
      if (escape == 'u') {
        out.append(buffer, PutUnicodeEscape(buffer, c));
      } else {
        out.push_back('\\');
        out.push_back(escape);
      }
      continue;
    }
    char32_t code_point = 0;
    const size_t length = platform::DecodeUtf8(
        text, pos, code_point, platform::Utf8Surrogates::kAccepted);
    if (length == 0) {
      // Not UTF-8 at all: one byte is replaced, the rest read on.
      out.append(buffer,
                 PutUnicodeEscape(buffer, platform::kReplacementCharacter));
      ++pos;
    } else if (platform::IsSurrogate(code_point) ||
               IsLineSeparator(code_point)) {
      out.append(buffer, PutUnicodeEscape(buffer, code_point));
      pos += length;
    } else {
      out.append(text, pos, length);
      pos += length;
    }
  }
  out.push_back('"');
}

void AppendUtf8(std::string& out, std::u16string_view text) {
  Convert(out, text, kEscapes, PutPlain);
}

void AppendInt(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // The shortest digits that read back to `value`, from the scientific
  // form d[.ddd]e±XX.
  char sci[40];
  const auto sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific)
          .ptr;
  char digits[24];
  int k = 0;  // number of digits
  const char* q = sci;
  for (; q < sci_end && *q != 'e'; ++q) {
    if (*q != '.') digits[k++] = *q;
  }
  int exponent = 0;
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), sci_end, exponent);
  // value = digits * 10^(n - k): n digits stand before the point.
  const int n = exponent + 1;
  char text[64];
  char* p = text;
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    p = std::copy(digits, digits + k, p);
    p = std::fill_n(p, n - k, '0');
    *p++ = '.';
    *p++ = '0';
  } else if (0 < n && n <= kMaxExp) {
    p = std::copy(digits, digits + n, p);
    *p++ = '.';
    p = std::copy(digits + n, digits + k, p);
  } else if (kMinExp < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -n, '0');
    p = std::copy(digits, digits + k, p);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      p = std::copy(digits + 1, digits + k, p);
    }
    *p++ = 'e';
    p = PutExponent(p, n - 1);
  }
  out.append(text, p);
}

void ValueWriter::Append(std::string& out, const platform::Variant& value,
                         int depth) {
  using platform::VariantType;
  switch (value.type()) {
    case VariantType::kEmpty:
      out += "null";
      return;
    case VariantType::kBoolean:
      out += value.boolean() != platform::kFalse ? "true" : "false";
      return;
    case VariantType::kLong:
      AppendInt(out, value.long_value());
      return;
    case VariantType::kDouble:
      AppendDoubleValue(out, value.double_value());
      return;
    case VariantType::kString:
      AppendString(out, std::u16string_view(value.string()), del_);
      return;
    case VariantType::kArray: {
      out.push_back('[');
      if (max_depth_ == kNoDepthLimit || depth < max_depth_) {
        bool first = true;
        for (const platform::Variant& item : value.array()) {
          if (!first) out.push_back(',');
          first = false;
          Append(out, item, depth + 1);
        }
      }
      out.push_back(']');
      return;
    }
    case VariantType::kError:
      if (value.IsMissing()) {
        out += R"({"$missing":true})";
        return;
      }
      AppendOther(out, value, depth);
      return;
    case VariantType::kObject:
      AppendOther(out, value, depth);
      return;
  }
  out += "null";
}

void ValueWriter::AppendDoubleValue(std::string& out, double value) {
  AppendDouble(out, value);
}

void ValueWriter::AppendOther(std::string& out,
                              const platform::Variant& /*value*/,
                              int /*depth*/) {
  out += "null";
}

}  // namespace quenlaris::jsontext
