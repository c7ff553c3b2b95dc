// Fuzz target for what happens to a page before its run: the encoding
// prescan, legacy decoding, and gzip inflation. Properties: the prescan reads
// only the first 1,024 bytes and answers with a name the label table knows;
// every decoder turns any bytes into well-formed UTF-16; inflation either
// gives a page within its limit or fails with 6 (too long) or 75 (corrupt),
// and the same whether the data comes whole or in pieces.
#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/RuntimeError.h>
#include "FuzzText.h"
#include "platform/PageCharset.h"
#include "platform/PageGzip.h"

namespace {

using quenlaris::fuzz::Fail;
namespace platform = quenlaris::platform;

constexpr std::string_view kEncodings[] = {
    "Shift_JIS", "GBK",    "gb18030",      "Big5",          "EUC-JP",
    "EUC-KR",    "KOI8-R", "windows-1251", "ISO-2022-JP",   "UTF-16LE",
    "UTF-16BE",  "IBM866", "macintosh",    "x-mac-cyrillic"};

bool WellFormed(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string_view found = platform::PrescanForEncoding(bytes);
  if (found != platform::PrescanForEncoding(bytes.substr(0, 1024))) {
    Fail("the prescan reads only the first 1,024 bytes", data, size);
  }
  if (!found.empty() && platform::EncodingForLabel(found) != found) {
    Fail("the prescan names a known encoding", data, size);
  }
  (void)platform::SniffPageEncoding(bytes);

  if (size > 0) {
    const std::string_view encoding =
        kEncodings[data[0] % std::size(kEncodings)];
    const auto decoder = platform::LegacyDecoder::Open(encoding);
    if (decoder && !WellFormed(decoder->Decode(bytes.substr(1)))) {
      Fail("decoded text is well-formed UTF-16", data, size);
    }
  }

  // Random bytes seldom start like gzip: the magic and method are given.
  std::string page = "\x1f\x8b\x08";
  page.append(bytes);
  constexpr int64_t kLimit = 1 << 20;
  std::string whole;
  try {
    whole = std::string(platform::InflateGzipPage(page, kLimit).view());
    if (whole.size() > kLimit) Fail("inflated within the limit", data, size);
  } catch (const platform::RuntimeError& e) {
    if (e.number() != platform::kErrOverflow &&
        e.number() != platform::kErrPathFileAccess) {
      Fail("inflation fails with 6 or 75", data, size);
    }
    whole = "error " + std::to_string(e.number());
  }
  // Fed in pieces (as a file is read) it comes to the same.
  std::string pieces;
  try {
    platform::GzipInflater inflater(kLimit);
    const size_t piece = 1 + (size > 0 ? data[size - 1] % 64 : 0);
    for (size_t at = 0; at < page.size(); at += piece) {
      inflater.Feed(std::string_view(page).substr(at, piece));
    }
    pieces = std::string(inflater.Finish().view());
  } catch (const platform::RuntimeError& e) {
    pieces = "error " + std::to_string(e.number());
  }
  if (pieces != whole) Fail("inflation in pieces gives the same", data, size);
  return 0;
}
