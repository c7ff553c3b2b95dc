// Finding the character encoding of a saved page (byte-order mark, then the
// meta tags of its first 1,024 bytes, as browsers prescan them) and turning
// values in a legacy encoding into UTF-16 through the C library's iconv.
// Stateless functions callable from any thread; a LegacyDecoder belongs to
// one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quenlaris::platform {

// The canonical name ("UTF-8", "windows-1252", "Shift_JIS", "GBK", ...) of
// the encoding that `label` names under the web's encoding labels ("sjis",
// "gb2312", "latin1", ...), ASCII whitespace around it and letter case
// ignored; empty when it names none. The view is static.
[[nodiscard]] std::string_view EncodingForLabel(std::string_view label);

// "UTF-8", "UTF-16BE" or "UTF-16LE" when `page` starts with that encoding's
// byte-order mark; empty otherwise. The view is static.
[[nodiscard]] std::string_view EncodingFromBom(std::string_view page);

// The encoding a `<meta charset>` or `<meta http-equiv="Content-Type"
// content="...; charset=...">` in the first 1,024 bytes of `page` declares,
// found as the HTML standard's prescan finds it (comments, other tags and
// their quoted attribute values are stepped over; labels that name no
// encoding are passed over; a declared UTF-16 means UTF-8 and
// x-user-defined means windows-1252, since a page whose meta tag could be
// read as bytes is neither). "UTF-16LE"/"UTF-16BE" for a page that begins
// with an XML declaration in that form. Empty when nothing is declared, or
// when the declaration is cut off by the 1,024-byte mark. Linear in the
// 1,024 bytes; never throws except std::bad_alloc. The view is static.
[[nodiscard]] std::string_view PrescanForEncoding(std::string_view page);

// The page's encoding: EncodingFromBom, else PrescanForEncoding, else
// "UTF-8". The view is static.
[[nodiscard]] std::string_view SniffPageEncoding(std::string_view page);

// The encoding of a page that came with a transport layer's label for it
// (the charset parameter of an HTTP Content-Type), in the order browsers
// decide it: EncodingFromBom, else the encoding `transport` names
// (EncodingForLabel; a label that names none, or an empty one, is passed
// over), else PrescanForEncoding, else "UTF-8". The view is static.
[[nodiscard]] std::string_view SniffPageEncoding(std::string_view page,
                                                 std::string_view transport);

// True for the encodings whose bytes below 0x80 can stand for something
// other than their ASCII character (UTF-16, UTF-7, the ISO-2022 family and
// HZ, whose shift sequences switch to text written with ASCII bytes): a
// page in one of them cannot be scanned as bytes, and is converted whole
// before its scan. False for every other name.
[[nodiscard]] bool HidesAscii(std::string_view encoding);

// Decodes the bytes of one legacy encoding (any canonical name other than
// UTF-8 and windows-1252, which DecodeBytes handles) through iconv. Holds an
// iconv descriptor: use from one thread at a time.
class LegacyDecoder {
 public:
  // A decoder for `encoding` (a canonical name), or nullptr when the C
  // library's iconv cannot convert it (or it has no iconv form, such as
  // "replacement"). Throws only std::bad_alloc.
  [[nodiscard]] static std::unique_ptr<LegacyDecoder> Open(
      std::string_view encoding);

  LegacyDecoder(const LegacyDecoder&) = delete;
  LegacyDecoder& operator=(const LegacyDecoder&) = delete;
  ~LegacyDecoder();

  // `bytes` in UTF-16. A sequence that is not valid in the encoding, or
  // one cut off at the end, becomes U+FFFD and decoding goes on with the
  // next byte. Each call starts in the encoding's initial state and gives
  // every character of `bytes`, the last one too (encodings that combine a
  // letter with an accent after it hold each letter back until the next
  // byte). Bytes that only switch states (an ISO-2022 escape sequence
  // alone) give an empty text. Throws only std::bad_alloc.
  [[nodiscard]] std::u16string Decode(std::string_view bytes);

  // `bytes` in UTF-8, by the same rules as Decode.
  [[nodiscard]] std::string DecodeToUtf8(std::string_view bytes);

 private:
  LegacyDecoder(void* descriptor, size_t unit_size, bool hz)
      : descriptor_(descriptor), unit_size_(unit_size), hz_(hz) {}
  void* descriptor_;  // an iconv_t
  size_t unit_size_;  // bytes skipped after an invalid sequence
  bool hz_;           // HZ, turned into GB18030 for the descriptor
};

}  // namespace quenlaris::platform
