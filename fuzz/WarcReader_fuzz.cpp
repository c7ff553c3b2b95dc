// Fuzz target for the web archive reader and its HTTP layer. The first byte
// chooses what the rest is: a whole archive, or the block of a response
// (or resource) record followed by a sound record. Properties: reading ends
// and never throws; every item is well-formed (a page within the limit, a
// failure numbered 6 or 75, reasons and descriptions from the fixed
// lists); the bytes read a few at a time, or inflated from one gzip stream,
// give the same items; and a bad block loses only its own record, so the
// sound record after it always comes out whole.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/RuntimeError.h>
#include <quenlaris/warc/WarcReader.h>
#include "FuzzText.h"

namespace {

using quenlaris::fuzz::Fail;
namespace warc = quenlaris::warc;

constexpr int64_t kLimit = 1 << 20;

class PieceSource final : public warc::Source {
 public:
  explicit PieceSource(std::string_view bytes) : bytes_(bytes) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, bytes_.size(), next_});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    next_ = next_ * 3 % 97 + 1;
    return n;
  }

 private:
  std::string_view bytes_;
  size_t next_ = 5;
};

std::string Describe(const warc::Item& item) {
  const auto& info = std::visit(
      [](const auto& i) -> const warc::RecordInfo& { return i.record; }, item);
  std::string s = std::to_string(info.offset) + " " + info.type + " " +
                  info.record_id + " " + info.target_uri + " " + info.date +
                  " " + std::to_string(info.http_status) + " ";
  if (const auto* p = std::get_if<warc::Page>(&item)) {
    return s + "page " + p->charset + " " + p->location + " " + p->truncated +
           " " + std::string(p->body.view());
  }
  if (const auto* k = std::get_if<warc::Skipped>(&item)) {
    return s + "skip " + k->reason;
  }
  const auto& f = std::get<warc::Failed>(item);
  return s + "fail " + std::to_string(f.error_number) + " " + f.description;
}

template <size_t N>
bool OneOf(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

std::vector<std::string> ReadAll(std::unique_ptr<warc::Source> source,
                                 const uint8_t* data, size_t size) {
  static constexpr std::string_view kReasons[] = {
      warc::kSkipWarcinfo,    warc::kSkipRequest,    warc::kSkipMetadata,
      warc::kSkipRevisit,     warc::kSkipConversion, warc::kSkipContinuation,
      warc::kSkipUnknownType, warc::kSkipNotHttp,    warc::kSkipNotHtml,
      warc::kSkipNoPayload};
  static constexpr std::string_view kDescriptions[] = {
      warc::kFailTruncatedRecord, warc::kFailTruncatedGzip,
      warc::kFailCorruptGzip,     warc::kFailNotARecord,
      warc::kFailBadHeader,       warc::kFailWrongLength,
      warc::kFailBadHttp,         warc::kFailBrokenChunked,
      warc::kFailBrokenEncoding,  warc::kFailUnsupportedEncoding};
  std::vector<std::string> items;
  try {
    warc::Reader reader(std::move(source), kLimit);
    while (auto item = reader.Next()) {
      if (const auto* p = std::get_if<warc::Page>(&*item)) {
        if (p->body.size() > kLimit)
          Fail("a page is within the limit", data, size);
      } else if (const auto* k = std::get_if<warc::Skipped>(&*item)) {
        if (!OneOf(k->reason, kReasons)) Fail("a fixed reason", data, size);
      } else {
        const auto& f = std::get<warc::Failed>(*item);
        const bool known =
            f.error_number == 6 ||
            (f.error_number == 75 && OneOf(f.description, kDescriptions));
        if (!known) Fail("failures are 6 or a fixed 75", data, size);
      }
      items.push_back(Describe(*item));
    }
  } catch (...) {
    Fail("reading never throws", data, size);
  }
  return items;
}

std::string GzipStream(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Record(std::string_view type, std::string_view content_type,
                   std::string_view block) {
  std::string r = "WARC/1.1\r\nWARC-Type: ";
  r += type;
  r += "\r\nWARC-Target-URI: http://fuzz/\r\nContent-Type: ";
  r += content_type;
  r += "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n";
  r += block;
  r += "\r\n\r\n";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const std::string sound =
      Record("response", "application/http; msgtype=response",
             "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>sound");
  std::string archive;
  switch (data[0] % 3) {
    case 0:
      archive = rest;
      break;
    case 1:
      archive = Record("response", "application/http; msgtype=response", rest) +
                sound;
      break;
    default:
      archive = Record("resource", "text/html", rest) + sound;
      break;
  }
  const std::vector<std::string> whole =
      ReadAll(warc::MemorySource(archive), data, size);
  if (ReadAll(std::make_unique<PieceSource>(archive), data, size) != whole) {
    Fail("read in pieces, the same items", data, size);
  }
  // Inflated from one gzip stream the logical bytes, and so the items and
  // their offsets, are the plain file's (unless the plain bytes are gzip).
  const bool looks_gzip =
      !archive.empty() && static_cast<unsigned char>(archive[0]) == 0x1F;
  if (!looks_gzip && archive.size() < (256 << 10)) {
    const std::string gz = GzipStream(archive);
    if (ReadAll(warc::MemorySource(gz), data, size) != whole) {
      Fail("one gzip stream gives the plain file's items", data, size);
    }
  }
  if (data[0] % 3 != 0 &&
      (whole.empty() || !whole.back().ends_with(" page    <p>sound"))) {
    Fail("a bad block loses only its own record", data, size);
  }
  return 0;
}
