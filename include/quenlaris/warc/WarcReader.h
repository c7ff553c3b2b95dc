// WarcReader: the records of a web archive (WARC/1.0 and 1.1; uncompressed,
// gzip with one member per record, or one gzip stream for the whole file),
// read in file order, one record in memory at a time. Every response or
// resource record whose HTTP payload is HTML comes out as a Page with its
// body decoded as a browser gets it; every other record as Skipped; a record
// that cannot be read as Failed, after which reading resumes at the next
// record. Never throws for what the archive holds; never waits for more
// input than the source gives. A Reader and its Source are used by one
// thread at a time; the pages it returns may go to any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <quenlaris/platform/PageFile.h>

namespace quenlaris::warc {

// What identifies a record in its file, as far as it could be read.
struct RecordInfo {
  // The record's first byte in the file; in a .warc.gz with one member per
  // record, the first byte of its gzip member, so a reader can seek to it.
  // A record that does not begin a member (a file that is one gzip stream)
  // has its offset in the inflated data instead. A Failed run of bytes that
  // begin no record (or no gzip member) has the offset of its first byte.
  int64_t offset = 0;
  std::string type;         // WARC-Type
  std::string record_id;    // WARC-Record-ID, as written
  std::string target_uri;   // WARC-Target-URI, angle brackets removed
  std::string date;         // WARC-Date
  int32_t http_status = 0;  // 0 when the record holds no HTTP response
};

// A response or resource record whose payload is HTML.
struct Page {
  RecordInfo record;
  // The charset parameter of the HTTP Content-Type, as written; empty when
  // there is none.
  std::string charset;
  // The Location header of a 3xx response, as written; empty otherwise.
  std::string location;
  // The value of WARC-Truncated when the writer cut the record short
  // ("length", "time", "disconnect", ...), as written; empty for a whole
  // record. A cut body is still a page: what it holds is decoded.
  std::string truncated;
  // The payload de-chunked and with its Content-Encoding removed. Empty for
  // a 3xx response whose body is not HTML: its Location is its one link.
  platform::PageBuffer body;
};

// A record that is not a page; `reason` is one of the short fixed texts
// listed in docs/warc.md.
struct Skipped {
  RecordInfo record;
  std::string reason;
};

// A record that could not be read. `error_number` is the error number of a
// failed page (6 for a body over the size limit, 75 for data that cannot be
// read), `description` says why in a short fixed text listed in
// docs/warc.md.
struct Failed {
  RecordInfo record;
  int32_t error_number = 75;
  std::string description;
};

using Item = std::variant<Page, Skipped, Failed>;

// The reasons of Skipped records.
inline constexpr std::string_view kSkipWarcinfo = "warcinfo record";
inline constexpr std::string_view kSkipRequest = "request record";
inline constexpr std::string_view kSkipMetadata = "metadata record";
inline constexpr std::string_view kSkipRevisit = "revisit record";
inline constexpr std::string_view kSkipConversion = "conversion record";
inline constexpr std::string_view kSkipContinuation = "continuation record";
inline constexpr std::string_view kSkipUnknownType = "unknown record type";
inline constexpr std::string_view kSkipNotHttp = "not an HTTP response";
inline constexpr std::string_view kSkipNotHtml = "not HTML";
inline constexpr std::string_view kSkipNoPayload = "no payload";

// The descriptions of Failed records (error 75; error 6 has the standard
// description of its number).
inline constexpr std::string_view kFailTruncatedRecord = "truncated record";
inline constexpr std::string_view kFailTruncatedGzip = "truncated gzip data";
inline constexpr std::string_view kFailCorruptGzip = "corrupt gzip data";
inline constexpr std::string_view kFailNotARecord = "not a WARC record";
inline constexpr std::string_view kFailBadHeader = "bad record header";
inline constexpr std::string_view kFailWrongLength = "wrong Content-Length";
inline constexpr std::string_view kFailBadHttp = "bad HTTP response";
inline constexpr std::string_view kFailBrokenChunked = "broken chunked body";
inline constexpr std::string_view kFailBrokenEncoding =
    "broken Content-Encoding";
inline constexpr std::string_view kFailUnsupportedEncoding =
    "unsupported Content-Encoding";

// Where a reader's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `size` bytes into `buffer`; 0 at the end. Throws
  // platform::RuntimeError when reading fails.
  virtual size_t Read(char* buffer, size_t size) = 0;
};

// A descriptor read from where it stands to its end (not closed here); a
// failed read throws RuntimeError 75.
[[nodiscard]] std::unique_ptr<Source> DescriptorSource(int fd);
// Bytes in memory that outlive the reader.
[[nodiscard]] std::unique_ptr<Source> MemorySource(std::string_view bytes);

class Reader {
 public:
  // `max_body_bytes`: the longest decoded body a Page may have (a longer
  // one, or one that would inflate beyond it, ends its record as Failed with
  // error 6 and is never held whole).
  Reader(std::unique_ptr<Source> source, int64_t max_body_bytes);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // The next record in file order; nullopt after the last. Throws only
  // what the source throws when reading fails, and RuntimeError 7 when
  // memory runs out.
  [[nodiscard]] std::optional<Item> Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenlaris::warc
