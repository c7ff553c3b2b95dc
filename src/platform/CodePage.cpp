// Byte, UTF-8 and UTF-16 conversions for page text and interface strings.
// Stateless; any thread.
//
// Written by hand rather than through iconv or ICU: the rule "malformed bytes
// decode as Windows-1252" is not a mode those libraries offer, and the link
// extractor calls this for every attribute value, so the common all-ASCII
// value must cost no more than a widening copy.
#include "platform/CodePage.h"

#include <array>
#include <cstring>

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
  for (size_t k = 0; k < count; ++k) {
    dst[k] = static_cast<unsigned char>(src[k]);
  }
}

// Length of the well-formed UTF-8 sequence at `i` and its code point, or 0
// when the bytes there do not form one (overlong forms, surrogates and values
// beyond U+10FFFF included).
size_t DecodeUtf8Sequence(std::string_view bytes, size_t i, char32_t& cp) {
  const size_t n = bytes.size();
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(bytes[k]);
  };
  const unsigned char b0 = byte(i);
  const auto is_cont = [&](size_t k) {
    return k < n && (byte(k) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!is_cont(i + 1)) return 0;
    cp = (char32_t{b0} & 0x1F) << 6 | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!is_cont(i + 1) || !is_cont(i + 2)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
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

std::u16string DecodeWindows1252(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[i] = Windows1252Char(static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

// UTF-8 to UTF-16; each byte that is not part of a well-formed sequence
// becomes `stray(byte)`.
template <class Stray>
std::u16string DecodeUtf8(std::string_view utf8, Stray stray) {
  std::u16string out;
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
    const size_t len = DecodeUtf8Sequence(utf8, i, cp);
    if (len == 0) {
      out.push_back(stray(static_cast<unsigned char>(utf8[i])));
      ++i;
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      i += len;
    } else {
      out.push_back(static_cast<char16_t>(cp));
      i += len;
    }
  }
  return out;
}

// Appends the UTF-8 form of `cp` (not a surrogate).
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  return DecodeUtf8(utf8, Windows1252Char);
}

std::u16string FileNameToUtf16(std::string_view bytes) {
  return DecodeUtf8(bytes, [](unsigned char byte) {
    return static_cast<char16_t>(0xDC00 + byte);
  });
}

std::u16string DecodeBytes(std::string_view bytes, int32_t code_page) {
  if (code_page == kCodePageUtf8) return Utf8ToUtf16(bytes);
  if (AsciiRunLength(bytes, 0) == bytes.size()) {
    std::u16string out;
    AppendAscii(out, bytes, 0, bytes.size());
    return out;
  }
  return DecodeWindows1252(bytes);
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  const size_t n = utf16.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    AppendUtf8(out, cp);
  }
  return out;
}

bool Utf16ToFileName(std::u16string_view name, std::string& bytes) {
  bytes.clear();
  bytes.reserve(name.size());
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = name[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      bytes.push_back(static_cast<char>(cp - 0xDC00));  // a stray byte
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    }
    AppendUtf8(bytes, cp);
  }
  return true;
}

}  // namespace quenlaris::platform
