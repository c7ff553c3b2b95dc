// The records of a web archive, one at a time: the record layer (headers,
// blocks, the end of a record, resuming after a bad one) above the logical
// bytes of RecordStream and the HTTP layer of HttpPayload. One thread at a
// time.
#include <quenlaris/warc/WarcReader.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>
#include "warc/HttpPayload.h"
#include "warc/RecordStream.h"

namespace quenlaris::warc {
namespace {

using detail::RecordStream;
using platform::EqualsIgnoreAsciiCase;
using platform::RuntimeError;

constexpr std::string_view kRecordStart = "WARC/1.";
// The longest record header read: a longer one is not a record's.
constexpr size_t kMaxRecordHeader = 1024 * 1024;
// The bytes of a block looked at before deciding what the record is, and
// the longest HTTP head read.
constexpr size_t kPeek = 64 * 1024;
constexpr size_t kMaxHttpHead = 1024 * 1024;
// A record that is not a page and is at most this long is held whole, so
// that a wrong Content-Length can be searched for the next record; a longer
// one is read past without being held.
constexpr size_t kHoldToSkip = 1024 * 1024;

class DescriptorSourceImpl final : public Source {
 public:
  explicit DescriptorSourceImpl(int fd) : fd_(fd) {}
  size_t Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      throw RuntimeError(platform::kErrPathFileAccess);
    }
  }

 private:
  int fd_;
};

class MemorySourceImpl final : public Source {
 public:
  explicit MemorySourceImpl(std::string_view bytes) : bytes_(bytes) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, bytes_.size());
    if (n > 0) std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

bool IsGzipMagic(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

// How a block is followed: by CRLF CRLF (or LF LF from a writer of bare
// line ends), by a part of that where the data ends, or by anything else.
enum class Trailer { kWhole, kCut, kWrong };
Trailer CheckTrailer(std::string_view after, size_t& length) {
  length = 0;
  if (after.starts_with("\r\n\r\n")) {
    length = 4;
    return Trailer::kWhole;
  }
  if (after.starts_with("\n\n")) {
    length = 2;
    return Trailer::kWhole;
  }
  if (after.size() < 4 && std::string_view("\r\n\r\n").starts_with(after)) {
    return Trailer::kCut;
  }
  return Trailer::kWrong;
}

std::string_view SkipReasonOf(std::string_view type) {
  if (type == "warcinfo") return kSkipWarcinfo;
  if (type == "request") return kSkipRequest;
  if (type == "metadata") return kSkipMetadata;
  if (type == "revisit") return kSkipRevisit;
  if (type == "conversion") return kSkipConversion;
  if (type == "continuation") return kSkipContinuation;
  return kSkipUnknownType;
}

// What a record header says.
struct RecordHeader {
  RecordInfo info;
  std::optional<int64_t> content_length;
  std::optional<std::string> content_type;
  std::string truncated;
};

RecordHeader ParseRecordHeader(std::string_view header, int64_t offset) {
  RecordHeader h;
  h.info.offset = offset;
  const size_t eol = header.find('\n');
  detail::ForEachHeaderField(
      header.substr(eol + 1),
      [&](std::string_view name, std::string_view value) {
        if (EqualsIgnoreAsciiCase(name, "WARC-Type")) {
          h.info.type = std::string(value);
        } else if (EqualsIgnoreAsciiCase(name, "WARC-Record-ID")) {
          h.info.record_id = std::string(value);
        } else if (EqualsIgnoreAsciiCase(name, "WARC-Target-URI")) {
          // WARC/1.0's grammar, and writers that followed it, put the URI
          // in angle brackets.
          if (value.size() >= 2 && value.front() == '<' &&
              value.back() == '>') {
            value = detail::TrimBlanks(value.substr(1, value.size() - 2));
          }
          h.info.target_uri = std::string(value);
        } else if (EqualsIgnoreAsciiCase(name, "WARC-Date")) {
          h.info.date = std::string(value);
        } else if (EqualsIgnoreAsciiCase(name, "Content-Length")) {
          h.content_length = detail::ParseContentLength(value);
        } else if (EqualsIgnoreAsciiCase(name, "Content-Type")) {
          if (!value.empty()) h.content_type = std::string(value);
        } else if (EqualsIgnoreAsciiCase(name, "WARC-Truncated")) {
          h.truncated = std::string(value);
          if (h.truncated.empty()) h.truncated = "unspecified";
        }
      });
  return h;
}

}  // namespace

std::unique_ptr<Source> DescriptorSource(int fd) {
  return std::make_unique<DescriptorSourceImpl>(fd);
}

std::unique_ptr<Source> MemorySource(std::string_view bytes) {
  return std::make_unique<MemorySourceImpl>(bytes);
}

struct Reader::State {
  State(std::unique_ptr<Source> source, int64_t max_body_bytes)
      : stream(std::move(source)), limit(std::max<int64_t>(max_body_bytes, 0)) {
    // Chunk framing and the HTTP head come on top of the body itself.
    const auto lim = static_cast<size_t>(limit);
    hold_limit = lim + lim / 4 + kMaxHttpHead;
  }

  std::optional<Item> Next();
  std::optional<Item> ReadRecord();
  Item ReadPayload(RecordHeader& h, size_t head, size_t length);
  Item PassBlock(RecordInfo info, size_t head, size_t length,
                 std::optional<Failed> failure, std::string_view reason);
  Item StreamFailure(RecordInfo info);
  Item WrongLength(RecordInfo info, size_t head);
  void Resync();
  Item Settled(Item item, const RecordInfo& info);

  RecordStream stream;
  int64_t limit;
  size_t hold_limit;
  bool done = false;
};

std::optional<Item> Reader::State::Next() {
  if (done) return std::nullopt;
  // Writers put extra line ends between records; they are no record.
  for (;;) {
    if (stream.Fill(1) == 0) break;
    const std::string_view a = stream.Available();
    size_t k = 0;
    while (k < a.size() && (a[k] == '\r' || a[k] == '\n')) ++k;
    stream.Consume(k);
    if (k < a.size()) break;
  }
  if (stream.Fill(1) == 0) {
    if (stream.failure() != RecordStream::Failure::kNone) {
      RecordInfo info;
      info.offset = stream.failure_offset();
      return StreamFailure(std::move(info));
    }
    done = true;
    return std::nullopt;
  }
  return ReadRecord();
}

Item Reader::State::StreamFailure(RecordInfo info) {
  std::string_view description = kFailTruncatedRecord;
  if (stream.failure() == RecordStream::Failure::kTruncated) {
    description = kFailTruncatedGzip;
  } else if (stream.failure() == RecordStream::Failure::kCorrupt) {
    description = kFailCorruptGzip;
  }
  stream.Recover();
  return Failed{std::move(info), platform::kErrPathFileAccess,
                std::string(description)};
}

Item Reader::State::WrongLength(RecordInfo info, size_t head) {
  // The next record may begin inside what the length claimed: the search
  // starts right after this record's header.
  stream.Consume(head);
  Resync();
  return Failed{std::move(info), platform::kErrPathFileAccess,
                std::string(kFailWrongLength)};
}

namespace {
// Whether `bytes` begins a record: "WARC/1.", a digit, a line end.
bool BeginsRecord(std::string_view bytes) {
  constexpr size_t n = kRecordStart.size();
  return bytes.size() >= n + 2 && bytes.starts_with(kRecordStart) &&
         bytes[n] >= '0' && bytes[n] <= '9' &&
         (bytes[n + 1] == '\r' || bytes[n + 1] == '\n');
}
}  // namespace

void Reader::State::Resync() {
  // The next record begins with its version line, wherever it is found: at
  // the start of a line, of a gzip member, or right after bytes that lost
  // their line end.
  constexpr size_t kLook = kRecordStart.size() + 2;
  for (;;) {
    const size_t available = stream.Fill(kLook);
    if (available < kLook) {
      stream.Consume(available);
      return;
    }
    const std::string_view a = stream.Available();
    size_t at = 0;
    for (;;) {
      const void* w = std::memchr(a.data() + at, 'W', a.size() - at);
      if (w == nullptr) {
        at = a.size();
        break;
      }
      at = static_cast<size_t>(static_cast<const char*>(w) - a.data());
      if (at + kLook > a.size() || BeginsRecord(a.substr(at))) break;
      ++at;
    }
    if (at + kLook <= a.size()) {
      stream.Consume(at);
      return;
    }
    // The last bytes may begin a version line: they are kept.
    stream.Consume(std::min(at, a.size() - (kLook - 1)));
  }
}

Item Reader::State::Settled(Item item, const RecordInfo& info) {
  // A member that fails after the record's last byte fails the record: its
  // bytes cannot be trusted.
  if (stream.Settle()) return item;
  return StreamFailure(info);
}

std::optional<Item> Reader::State::ReadRecord() {
  const int64_t start = stream.Position();
  RecordInfo info;
  info.offset = stream.OffsetOf(start);
  size_t available = stream.Fill(kRecordStart.size());
  std::string_view a = stream.Available();
  if (!a.starts_with(kRecordStart)) {
    if (available < kRecordStart.size() && kRecordStart.starts_with(a)) {
      stream.Consume(available);
      return StreamFailure(std::move(info));
    }
    // Zero bytes to the end are padding, not a record.
    for (;;) {
      a = stream.Available();
      size_t zeros = 0;
      while (zeros < a.size() && a[zeros] == '\0') ++zeros;
      if (zeros < a.size()) break;
      stream.Consume(zeros);
      if (stream.Fill(1) == 0) {
        if (stream.failure() != RecordStream::Failure::kNone) {
          return StreamFailure(std::move(info));
        }
        done = true;
        return std::nullopt;
      }
    }
    Resync();
    return Failed{std::move(info), platform::kErrPathFileAccess,
                  std::string(kFailNotARecord)};
  }

  // The header is looked for in what is already read before more is asked
  // for: reading on would begin the next gzip member before this record is
  // done with. Lines already looked at are not looked at again.
  size_t head = 0;
  size_t line_start = 0;
  for (;;) {
    a = stream.Available().substr(0, kMaxRecordHeader);
    while (head == 0) {
      const size_t eol = a.find('\n', line_start);
      if (eol == std::string_view::npos) break;
      if (eol == line_start ||
          (eol == line_start + 1 && a[line_start] == '\r')) {
        head = eol + 1;
      }
      line_start = eol + 1;
    }
    if (head != 0) break;
    if (a.size() >= kMaxRecordHeader) {
      stream.Consume(1);
      Resync();
      return Failed{std::move(info), platform::kErrPathFileAccess,
                    std::string(kFailBadHeader)};
    }
    if (stream.Fill(a.size() + 1) == a.size()) {
      return StreamFailure(std::move(info));
    }
  }
  RecordHeader h =
      ParseRecordHeader(stream.Available().substr(0, head), info.offset);
  if (!h.content_length) {
    stream.Consume(head);
    Resync();
    return Failed{std::move(h.info), platform::kErrPathFileAccess,
                  std::string(kFailBadHeader)};
  }
  const auto length = static_cast<size_t>(*h.content_length);
  const std::string& type = h.info.type;
  if (type == "response" || type == "resource") {
    return ReadPayload(h, head, length);
  }
  return PassBlock(std::move(h.info), head, length, std::nullopt,
                   SkipReasonOf(type));
}

Item Reader::State::PassBlock(RecordInfo info, size_t head, size_t length,
                              std::optional<Failed> failure,
                              std::string_view reason) {
  auto outcome = [&]() -> Item {
    if (failure) return std::move(*failure);
    return Skipped{info, std::string(reason)};
  };
  size_t trailer = 0;
  if (head + length <= kHoldToSkip) {
    const size_t available = stream.Fill(head + length + 4);
    if (available < head + length) return StreamFailure(std::move(info));
    switch (CheckTrailer(stream.Available().substr(head + length), trailer)) {
      case Trailer::kWhole:
        break;
      case Trailer::kCut:
        return StreamFailure(std::move(info));
      case Trailer::kWrong:
        return WrongLength(std::move(info), head);
    }
    stream.Consume(head + length + trailer);
    return Settled(outcome(), info);
  }
  stream.Consume(head);
  if (stream.Skip(length) < length) return StreamFailure(std::move(info));
  stream.Fill(4);
  switch (CheckTrailer(stream.Available().substr(0, 4), trailer)) {
    case Trailer::kWhole:
      break;
    case Trailer::kCut:
      return StreamFailure(std::move(info));
    case Trailer::kWrong:
      Resync();
      return Failed{std::move(info), platform::kErrPathFileAccess,
                    std::string(kFailWrongLength)};
  }
  stream.Consume(trailer);
  return Settled(outcome(), info);
}

Item Reader::State::ReadPayload(RecordHeader& h, size_t head, size_t length) {
  RecordInfo& info = h.info;
  const bool is_response = info.type == "response";
  auto fail = [&](int32_t number, std::string_view description) {
    return Failed{info, number, std::string(description)};
  };

  detail::HttpResponse http;
  std::optional<std::string> content_type = h.content_type;
  if (is_response) {
    if (h.content_type &&
        !EqualsIgnoreAsciiCase(detail::MediaTypeOf(*h.content_type),
                               "application/http")) {
      return PassBlock(std::move(info), head, length, std::nullopt,
                       kSkipNotHttp);
    }
    if (length == 0) {
      return PassBlock(std::move(info), head, 0, std::nullopt, kSkipNoPayload);
    }
    size_t peek = std::min(length, kPeek);
    for (;;) {
      if (stream.Fill(head + peek) < head + peek) {
        return StreamFailure(std::move(info));
      }
      const std::string_view block = stream.Available().substr(head, peek);
      if (detail::HeaderBlockLength(block) != 0 || peek == length ||
          peek >= kMaxHttpHead) {
        break;
      }
      peek = std::min({length, peek * 4, kMaxHttpHead});
    }
    std::optional<detail::HttpResponse> parsed =
        detail::ParseResponseHead(stream.Available().substr(head, peek));
    if (!parsed || (parsed->head_length == peek && peek < length)) {
      return PassBlock(info, head, length, fail(75, kFailBadHttp), {});
    }
    http = std::move(*parsed);
    info.http_status = http.status;
    content_type = http.content_type;
  }

  const int32_t status = http.status;
  const bool redirect = is_response && status >= 300 && status < 400 &&
                        status != 304 && !http.location.empty();
  if (is_response && !redirect &&
      (status < 200 || status == 204 || status == 304)) {
    return PassBlock(std::move(info), head, length, std::nullopt,
                     kSkipNoPayload);
  }
  const bool typed_html =
      content_type && detail::IsHtmlMediaType(*content_type);
  const bool sniff = !content_type;
  if (!typed_html && !sniff && !redirect) {
    return PassBlock(std::move(info), head, length, std::nullopt, kSkipNotHtml);
  }
  const size_t body_at = head + http.head_length;
  size_t body_length = length - http.head_length;
  const bool coded = http.chunked || !http.codings.empty();
  // A plain body without a type is looked at before it is held, so that a
  // long body of another kind is passed over without being read whole.
  if (sniff && !coded && !redirect) {
    // What the peek read of the body (a longer one is still unread).
    const std::string_view start =
        stream.Available().substr(body_at, body_length);
    if (body_length == 0 || !detail::StartsAsHtml(start)) {
      return PassBlock(std::move(info), head, length, std::nullopt,
                       body_length == 0 ? kSkipNoPayload : kSkipNotHtml);
    }
  }
  if (head + length > hold_limit) {
    return PassBlock(info, head, length,
                     fail(platform::kErrOverflow,
                          platform::DescribeError(platform::kErrOverflow)),
                     {});
  }
  if (stream.Fill(head + length + 4) < head + length) {
    return StreamFailure(std::move(info));
  }
  size_t trailer = 0;
  switch (CheckTrailer(stream.Available().substr(head + length), trailer)) {
    case Trailer::kWhole:
      break;
    case Trailer::kCut:
      return StreamFailure(std::move(info));
    case Trailer::kWrong:
      return WrongLength(std::move(info), head);
  }
  const size_t record_length = head + length + trailer;

  Page page;
  page.truncated = std::move(h.truncated);
  const bool cut_allowed = !page.truncated.empty();
  char* const bytes = stream.MutableData();
  size_t body_begin = body_at;
  // One crawl wrote an extra CRLF before every body: it is dropped when the
  // HTTP Content-Length counts the body without it.
  if (body_length >= 2 && bytes[body_begin] == '\r' &&
      bytes[body_begin + 1] == '\n' && !http.chunked && http.content_length &&
      static_cast<size_t>(*http.content_length) == body_length - 2) {
    body_begin += 2;
    body_length -= 2;
  }
  bool decoded = false;
  try {
    if (http.chunked) {
      body_length =
          detail::Dechunk(bytes + body_begin, body_length, cut_allowed);
    }
    for (auto it = http.codings.rbegin(); it != http.codings.rend(); ++it) {
      if (!detail::IsCompression(*it)) continue;
      std::string_view in =
          decoded ? page.body.view()
                  : std::string_view(bytes + body_begin, body_length);
      if (*it == "gzip" || *it == "x-gzip") {
        // The same CRLF before a gzip body; and a body labelled gzip that
        // does not begin as gzip data was stored decoded by its writer.
        if (in.starts_with("\r\n") && IsGzipMagic(in.substr(2))) {
          in.remove_prefix(2);
        }
        if (!IsGzipMagic(in)) continue;
      }
      platform::PageBuffer out =
          detail::DecodeContent(*it, in, limit, cut_allowed);
      page.body = std::move(out);
      decoded = true;
    }
    if (!decoded && body_length > static_cast<size_t>(limit)) {
      throw RuntimeError(platform::kErrOverflow);
    }
  } catch (const RuntimeError& e) {
    if (e.number() == platform::kErrOutOfMemory) throw;
    Failed failed{info, e.number(), e.description()};
    stream.Consume(record_length);
    return Settled(std::move(failed), info);
  }
  const std::string_view body =
      decoded ? page.body.view()
              : std::string_view(bytes + body_begin, body_length);
  const bool html = typed_html || (sniff && detail::StartsAsHtml(body));
  if (!redirect && (body.empty() || !html)) {
    stream.Consume(record_length);
    return Settled(Skipped{info, std::string(body.empty() ? kSkipNoPayload
                                                          : kSkipNotHtml)},
                   info);
  }
  if (!html) {
    page.body = platform::PageBuffer();
    stream.Consume(record_length);
  } else if (!decoded) {
    page.body = stream.TakePage(body_begin, body_length, record_length);
  } else {
    stream.Consume(record_length);
  }
  page.charset = content_type ? detail::CharsetOf(*content_type) : "";
  if (redirect) page.location = http.location;
  page.record = std::move(info);
  RecordInfo copy = page.record;
  return Settled(std::move(page), copy);
}

Reader::Reader(std::unique_ptr<Source> source, int64_t max_body_bytes)
    : state_(std::make_unique<State>(std::move(source), max_body_bytes)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::optional<Item> Reader::Next() { return state_->Next(); }

}  // namespace quenlaris::warc
