// Byte, UTF-8 and UTF-16 conversions for page text and interface strings.
// Stateless; any thread.
//
// Written by hand rather than through iconv or ICU: the rule "malformed bytes
// decode as Windows-1252" is not a mode those libraries offer, and the link
// extractor calls this for every attribute value, so the common all-ASCII
// value must cost no more than a widening copy.
#include <quenlaris/platform/CodePage.h>

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/Utf8.h"

namespace quenlaris::platform {
namespace {

// Windows-1252 characters of the bytes 80..9F; the five undefined bytes keep
// the control code of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char16_t Windows1252Char(unsigned char byte) {
  return (byte >= 0x80 && byte <= 0x9F) ? kWindows1252High[byte - 0x80]
                                        : static_cast<char16_t>(byte);
}

// Number of leading bytes of `bytes` (from `from`) below 0x80, eight at a time.
size_t AsciiRunLength(std::string_view bytes, size_t from) {
  const size_t n = bytes.size();
  size_t i = from;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof(word));
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i - from;
}

void AppendAscii(std::u16string& out, std::string_view bytes, size_t from,
                 size_t count) {
  const size_t old_size = out.size();
  out.resize(old_size + count);
  char16_t* dst = out.data() + old_size;
  const char* src = bytes.data() + from;
  size_t k = 0;
#if defined(__SSE2__)
  // Sixteen bytes widened at a time: every value of every page comes here.
  const __m128i zero = _mm_setzero_si128();
  for (; k + 16 <= count; k += 16) {
    const __m128i chunk =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                     _mm_unpacklo_epi8(chunk, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 8),
                     _mm_unpackhi_epi8(chunk, zero));
  }
#endif
  for (; k < count; ++k) dst[k] = static_cast<unsigned char>(src[k]);
}

void DecodeWindows1252(std::string_view bytes, std::u16string& out) {
  out.resize(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[i] = Windows1252Char(static_cast<unsigned char>(bytes[i]));
  }
}

// UTF-8 to UTF-16 into `out`, which it replaces; each byte that is not part
// of a well-formed sequence becomes `stray(byte)`.
template <class Stray>
void DecodeUtf8WithStrays(std::string_view utf8, Stray stray,
                          std::u16string& out) {
  out.clear();
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    const size_t ascii = AsciiRunLength(utf8, i);
    if (ascii > 0) {
      AppendAscii(out, utf8, i, ascii);
      i += ascii;
      if (i >= n) break;
    }
    char32_t cp = 0;
    const size_t len = DecodeUtf8(utf8, i, cp);
    if (len == 0) {
      out.push_back(stray(static_cast<unsigned char>(utf8[i])));
      ++i;
    } else {
      AppendUtf16(out, cp);
      i += len;
    }
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  DecodeUtf8WithStrays(utf8, Windows1252Char, out);
  return out;
}

std::u16string FileNameToUtf16(std::string_view bytes) {
  std::u16string out;
  DecodeUtf8WithStrays(
      bytes,
      [](unsigned char byte) { return static_cast<char16_t>(0xDC00 + byte); },
      out);
  return out;
}

std::u16string DecodeBytes(std::string_view bytes, int32_t code_page) {
  std::u16string out;
  DecodeBytes(bytes, code_page, out);
  return out;
}

void DecodeBytes(std::string_view bytes, int32_t code_page,
                 std::u16string& out) {
  if (code_page == kCodePageUtf8) {
    DecodeUtf8WithStrays(bytes, Windows1252Char, out);
  } else if (AsciiRunLength(bytes, 0) == bytes.size()) {
    out.clear();
    AppendAscii(out, bytes, 0, bytes.size());
  } else {
    DecodeWindows1252(bytes, out);
  }
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  const size_t n = utf16.size();
  for (size_t i = 0; i < n;) {
    char32_t cp = NextCodePoint(utf16, i);
    if (IsSurrogate(cp)) {
      cp = kReplacementCharacter;  // a lone surrogate has no UTF-8 form
    }
    AppendUtf8(out, cp);
  }
  return out;
}

bool Utf16ToFileName(std::u16string_view name, std::string& bytes) {
  bytes.clear();
  bytes.reserve(name.size());
  const size_t n = name.size();
  for (size_t i = 0; i < n;) {
    const char32_t cp = NextCodePoint(name, i);
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      bytes.push_back(static_cast<char>(cp - 0xDC00));  // a stray byte
      continue;
    }
    if (IsSurrogate(cp)) return false;
    AppendUtf8(bytes, cp);
  }
  return true;
}

}  // namespace quenlaris::platform
