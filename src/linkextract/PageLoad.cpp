// CExtractLinks: page loading. The page sources, and how a run gets its
// page from one: opened, read, inflated when it is gzip data, and with the
// auto page code page its encoding taken.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <quenlaris/linkextract/CExtractLinks.h>
#include "linkextract/ExtractRun.h"
#include "platform/PageGzip.h"

namespace quenlaris {

using platform::RuntimeError;

PageSource PageSource::File(std::u16string path) {
  PageSource source;
  source.path_ = std::move(path);
  return source;
}

PageSource PageSource::Memory(platform::PageBuffer page) {
  PageSource source;
  source.memory_.emplace(std::move(page));
  return source;
}

PageSource PageSource::WithTransportCharset(std::string label) && {
  transport_charset_ = std::move(label);
  return std::move(*this);
}

PageSource PageSource::WithRedirect(std::u16string location) && {
  redirect_ = std::move(location);
  return std::move(*this);
}

void CExtractLinks::PageRun::TakePageEncoding(std::string_view transport) {
  const std::string_view encoding =
      platform::SniffPageEncoding(sPageText, transport);
  if (encoding == "windows-1252") {
    nCodePage = platform::kCodePageWindows1252;
    return;
  }
  // UTF-8, and an encoding this system's iconv cannot convert, read as
  // UTF-8 does everywhere: bytes that are no UTF-8 decode as Windows-1252.
  nCodePage = platform::kCodePageUtf8;
  if (encoding == "UTF-8") return;
  legacy = platform::LegacyDecoder::Open(encoding);
  if (!legacy || !platform::HidesAscii(encoding)) return;
  // Tags cannot be found as bytes between the zero bytes of UTF-16, nor
  // where a shift sequence or base64 turns ASCII bytes into other text (a
  // '"' inside ISO-2022-JP's kanji would end a value): the page is read in
  // its UTF-8 form, and positions and lines count in that form.
  const size_t bom = encoding.starts_with("UTF-16") &&
                             !platform::EncodingFromBom(sPageText).empty()
                         ? 2
                         : 0;
  std::string utf8 =
      legacy->DecodeToUtf8(std::string_view(sPageText).substr(bom));
  legacy.reset();
  if (static_cast<int64_t>(utf8.size()) > platform::PageFile::SizeLimit()) {
    throw RuntimeError(platform::kErrOverflow);
  }
  sPageText = platform::PageBuffer::Adopt(std::move(utf8));
}

void CExtractLinks::LoadPage(PageRun& run, PageSource& source, int32_t& nStep) {
  // Step 81 took a file number from the runtime; PageFile needs none.
  nStep = 82;
  std::optional<platform::PageFile> file;
  if (source.IsFile()) file.emplace(platform::PageFile::Open(source.Path()));
  nStep = 83;
  if (file) {
    // Crawlers often store pages as they came over the wire, compressed:
    // such a page is inflated as it is read.
    run.sPageText = file->ReadPage();
  } else {
    platform::PageBuffer bytes = std::move(*source.memory_);
    source.memory_.reset();
    const int64_t limit = platform::PageFile::SizeLimit();
    if (platform::IsGzip(bytes)) {
      run.sPageText = platform::InflateGzipPage(bytes, limit);
      platform::PageFile::Recycle(std::move(bytes));
    } else {
      if (static_cast<int64_t>(bytes.size()) > limit) {
        throw RuntimeError(platform::kErrOverflow);
      }
      run.sPageText = std::move(bytes);
    }
  }
  if (run.nCodePage == platform::kCodePageAuto) {
    run.TakePageEncoding(source.TransportCharset());
  }
  nStep = 84;
  if (file) file->Close();
}

}  // namespace quenlaris
