// The HTTP layer of response records. Any thread.
#include "warc/HttpPayload.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>
#include "platform/ZlibLibrary.h"
#include "warc/DecoderLibraries.h"
#include "warc/GrowingBuffer.h"

namespace quenlaris::warc::detail {
namespace {

using platform::EqualsIgnoreAsciiCase;
using platform::RuntimeError;
using platform::StartsWithIgnoreAsciiCase;

// Every malformed encoding or framing is reported as kErrPathFileAccess with the given description
// as its message.
[[noreturn]] void ThrowBroken(std::string_view description) {
  throw RuntimeError(platform::kErrPathFileAccess, std::string(description));
}

bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The value of one hex digit in either case, or -1 for any other byte; Dechunk stops reading a
// chunk size at the first -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the codings listed in `value` ("gzip, br") to `codings`, lower
// case and without parameters; "identity" is no coding. "chunked" sets
// `chunked` instead when `chunked` is given.
void AddCodings(std::string_view value, std::vector<std::string>& codings,
                bool* chunked) {
  // Splits on commas. ParseResponseHead ends every header value with a comma, so the last token is
  // empty and skipped. E.g. "GZip;q=1, identity, br," yields "gzip" then "br".
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view()
                                            : value.substr(comma + 1);
    token = TrimBlanks(token.substr(0, token.find(';')));
    if (token.empty() || EqualsIgnoreAsciiCase(token, "identity")) continue;
    if (chunked != nullptr && EqualsIgnoreAsciiCase(token, "chunked")) {
      *chunked = true;
      continue;
    }
    std::string lower(token);
    platform::LowerAsciiInPlace(lower);
    codings.push_back(std::move(lower));
  }
}

// The output of a decoder: grows as it fills, never beyond `cap` bytes.
class DecodedBody {
 public:
  // The first reservation is the expected size but at least 64 KiB and never above the cap: 10 KiB
  // of input asks 40 KiB, raised to 64 KiB, while a cap of 1001 keeps it at 1001 bytes before
  // Reserve rounds it up to a page.
  explicit DecodedBody(size_t cap, size_t first) : cap_(cap) {
    out_.Reserve(std::min(cap_, std::max<size_t>(first, 64 * 1024)));
  }
  // Room for more output; throws 6 when the body already fills the cap.
  void MakeRoom() {
    // Since the cap is the limit plus one, output that has reached the cap is already too long.
    // Otherwise capacity doubles, clamped to the cap, only once the written bytes fill it.
    if (used_ >= cap_) throw RuntimeError(platform::kErrOverflow);
    if (used_ < out_.capacity()) return;
    out_.Reserve(std::min(cap_, out_.capacity() * 2));
  }
  [[nodiscard]] char* next() const { return out_.data() + used_; }
  [[nodiscard]] size_t room() const {
    // Capacity is page-rounded and may pass the cap, so room is measured against the smaller of
    // the two; decoders thus never write beyond the cap.
    return std::min(out_.capacity(), cap_) - used_;
  }
  void Wrote(size_t n) { used_ += n; }
  [[nodiscard]] platform::PageBuffer Finish() {
    // The cap is one byte past the limit: a body that reaches it is over.
    if (used_ >= cap_) throw RuntimeError(platform::kErrOverflow);
    out_.set_size(used_);
    return out_.ToPage();
  }

 private:
  GrowingBuffer out_;
  size_t cap_;
  size_t used_ = 0;
};

// A zlib header: compression method 8, window field at most 7, and the two bytes read as a
// big-endian number divisible by 31. E.g. 0x78 0x9C is 30876, which is 31 times 996.
bool IsZlibHeader(std::string_view data) {
  if (data.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(data[0]);
  const auto flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

platform::PageBuffer Inflate(std::string_view in, int window_bits, bool gzip,
                             size_t cap, bool cut_allowed) {
  // Wrapping the z_stream in an object whose destructor ends it releases zlib's state on every
  // exit, including the throws below.
  struct Stream {
    z_stream zs{};
    ~Stream() { platform::Zlib().end(&zs); }
  };
  auto stream = std::make_unique<Stream>();
  z_stream& zs = stream->zs;
  // The window_bits value picks the framing as zlib defines it: 16 + MAX_WBITS reads a gzip
  // wrapper, MAX_WBITS a zlib one, and -MAX_WBITS bare deflate.
  const int init = platform::Zlib().Init2(&zs, window_bits);
  if (init == Z_MEM_ERROR) throw RuntimeError(platform::kErrOutOfMemory);
  if (init != Z_OK) ThrowBroken(kBrokenEncoding);
  // Four times the input is only a first guess at the output size; DecodedBody grows it as needed.
  DecodedBody out(cap, in.size() * 4);
  size_t at = 0;
  for (;;) {
    out.MakeRoom();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
    // avail_in and avail_out are uInt, so each pass hands zlib at most UINT_MAX bytes of input and
    // room; a larger body is fed over several passes, with at tracking how much input has been
    // consumed.
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - at, UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(out.next());
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.room(), UINT_MAX));
    const uInt in_given = zs.avail_in;
    const uInt out_given = zs.avail_out;
    const int status = platform::Zlib().inflate(&zs, Z_NO_FLUSH);
    at += in_given - zs.avail_in;
    out.Wrote(out_given - zs.avail_out);
    if (status == Z_STREAM_END) {
      // Another member may follow, as in gzip files joined together; bytes
      // after the data that begin none are passed over, as browsers do.
      if (gzip && in.size() - at >= 2 &&
          static_cast<unsigned char>(in[at]) == 0x1F &&
          static_cast<unsigned char>(in[at + 1]) == 0x8B) {
        // Reset keeps the window settings from Init2, so the next member is read as gzip too.
        if (platform::Zlib().reset(&zs) != Z_OK) {
          ThrowBroken(kBrokenEncoding);
        }
        continue;
      }
      break;
    }
    if (status == Z_MEM_ERROR) throw RuntimeError(platform::kErrOutOfMemory);
    if (status != Z_OK && status != Z_BUF_ERROR) ThrowBroken(kBrokenEncoding);
    // Z_BUF_ERROR is fatal only when neither side moved. MakeRoom has ensured room, so a stall
    // with all input used means the data stops mid-stream, kept when cut_allowed; a stall with
    // input left is a broken stream.
    if (in_given == zs.avail_in && out_given == zs.avail_out) {
      // No progress with room to write: the data ends inside the stream.
      if (at == in.size() && cut_allowed) break;
      ThrowBroken(kBrokenEncoding);
    }
  }
  // Finish throws kErrOverflow if the output reached the cap.
  return out.Finish();
}

platform::PageBuffer DecodeBrotli(std::string_view in, size_t cap,
                                  bool cut_allowed) {
  // Destroys the decoder on every exit, including throws from MakeRoom or ThrowBroken.
  struct Free {
    void operator()(BrotliDecoderState* s) const { Brotli().destroy(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> state(
      Brotli().create(nullptr, nullptr, nullptr));
  if (!state) throw RuntimeError(platform::kErrOutOfMemory);
  DecodedBody out(cap, in.size() * 4);
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  for (;;) {
    out.MakeRoom();
    auto* next_out = reinterpret_cast<uint8_t*>(out.next());
    size_t avail_out = out.room();
    const size_t out_given = avail_out;
    // Brotli advances next_in and avail_in itself, so no input offset is kept here; only the
    // output written this pass is counted.
    const BrotliDecoderResult result = Brotli().decompress_stream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.Wrote(out_given - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    // NEEDS_MORE_OUTPUT goes back to MakeRoom, which grows the buffer or throws at the cap;
    // NEEDS_MORE_INPUT means every input byte was used mid-stream, a cut body accepted only when
    // cut_allowed; any other result is broken.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && cut_allowed) break;
    ThrowBroken(kBrokenEncoding);
  }
  return out.Finish();
}

}  // namespace

std::optional<int64_t> ParseContentLength(std::string_view text) {
  // Eighteen digits at most: the value then fits, and no file is longer.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  // Eighteen nines stay below INT64_MAX, so n * 10 cannot overflow. A sign, a blank or any other
  // non-digit rejects the whole text.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Scans line by line for the first empty line, LF or CRLF, and returns the length through its
// newline, where the body starts; 0 means no empty line. E.g. "A: b\r\n\r\nX" gives 8.
size_t HeaderBlockLength(std::string_view bytes) {
  size_t at = 0;
  for (;;) {
    const size_t eol = bytes.find('\n', at);
    if (eol == std::string_view::npos) return 0;
    if (eol == at || (eol == at + 1 && bytes[at] == '\r')) return eol + 1;
    at = eol + 1;
  }
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view MediaTypeOf(std::string_view content_type) {
  return TrimBlanks(content_type.substr(0, content_type.find(';')));
}

std::string CharsetOf(std::string_view content_type) {
  // Each pass takes one ';'-separated parameter after the media type; semi stays an offset into
  // the whole string so the next search starts past this parameter.
  size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    const size_t next = rest.find(';');
    std::string_view param = TrimBlanks(rest.substr(0, next));
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos ||
        !EqualsIgnoreAsciiCase(TrimBlanks(param.substr(0, eq)), "charset")) {
      continue;
    }
    std::string_view value = TrimBlanks(param.substr(eq + 1));
    // The first charset parameter, its name in any case, wins; one pair of matching quotes is
    // stripped and the value's case kept. E.g. "text/html; Charset=\"utf-8\"" gives utf-8, and no
    // charset gives an empty string.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(TrimBlanks(value));
  }
  return {};
}

bool IsHtmlMediaType(std::string_view content_type) {
  const std::string_view type = MediaTypeOf(content_type);
  return EqualsIgnoreAsciiCase(type, "text/html") ||
         EqualsIgnoreAsciiCase(type, "application/xhtml+xml");
}

bool StartsAsHtml(std::string_view payload) {
  // Strips a UTF-8 byte order mark, then leading HTML whitespace, so the tags below are matched
  // where a browser would see them.
  if (payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  while (!payload.empty() && IsHtmlSpace(payload.front())) {
    payload.remove_prefix(1);
  }
  if (payload.starts_with("<!--")) return true;
  // The tags a browser's sniffing takes for HTML, each to be followed by a
  // space or ">" (so that "<a" does not take "<abbr>" or "<?xml").
  static constexpr std::array<std::string_view, 18> kTags = {"<!doctype html",
                                                             "<html",
                                                             "<head",
                                                             "<script",
                                                             "<iframe",
                                                             "<h1",
                                                             "<div",
                                                             "<font",
                                                             "<table",
                                                             "<a",
                                                             "<style",
                                                             "<title",
                                                             "<b",
                                                             "<body",
                                                             "<br",
                                                             "<p",
                                                             "<meta",
                                                             "<link"};
  for (const std::string_view tag : kTags) {
    // The payload must be longer than the tag so the following character exists; a payload ending
    // right after "<html" is therefore not taken as HTML.
    if (payload.size() > tag.size() &&
        StartsWithIgnoreAsciiCase(payload, tag) &&
        (IsHtmlSpace(payload[tag.size()]) || payload[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

std::optional<HttpResponse> ParseResponseHead(std::string_view block) {
  HttpResponse response;
  size_t head = HeaderBlockLength(block);
  // Without an empty line the whole block is taken as the head, so a response cut inside its
  // headers still parses.
  if (head == 0) head = block.size();
  response.head_length = head;
  const std::string_view text = block.substr(0, head);
  const size_t eol = text.find('\n');
  std::string_view status_line = text.substr(0, eol);
  if (!status_line.empty() && status_line.back() == '\r') {
    status_line.remove_suffix(1);
  }
  if (!StartsWithIgnoreAsciiCase(status_line, "HTTP/")) return std::nullopt;
  // The status code is the three characters after the run of blanks that ends the version. E.g.
  // "HTTP/1.1 200 OK" gives 200; "HTTP/1.1 20" and "HTTP/1.1 2000" are rejected.
  size_t at = status_line.find_first_of(" \t");
  if (at == std::string_view::npos) return std::nullopt;
  while (at < status_line.size() &&
         (status_line[at] == ' ' || status_line[at] == '\t')) {
    ++at;
  }
  if (status_line.size() - at < 3) return std::nullopt;
  int32_t status = 0;
  for (size_t i = at; i < at + 3; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status_line.size() > at + 3 && status_line[at + 3] != ' ' &&
      status_line[at + 3] != '\t') {
    return std::nullopt;
  }
  // Any three digits from 100 to 999 are kept; 000 to 099 are rejected.
  if (status < 100) return std::nullopt;
  response.status = status;

  std::string content_encoding;
  std::string transfer_encoding;
  bool content_decoded = false;
  bool transfer_decoded = false;
  const std::string_view lines =
      eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  // Only the first non-empty Content-Type and Location and the first parsable Content-Length are
  // kept. Encoding fields accumulate across repeats, each value closed with a comma so AddCodings
  // reads one list in field order.
  ForEachHeaderField(lines, [&](std::string_view name, std::string_view value) {
    if (EqualsIgnoreAsciiCase(name, "content-type")) {
      if (!response.content_type && !value.empty()) {
        response.content_type = std::string(value);
      }
    } else if (EqualsIgnoreAsciiCase(name, "content-encoding")) {
      content_encoding.append(value).push_back(',');
    } else if (EqualsIgnoreAsciiCase(name, "transfer-encoding")) {
      transfer_encoding.append(value).push_back(',');
    } else if (EqualsIgnoreAsciiCase(name, "x-crawler-content-encoding")) {
      content_decoded = true;
    } else if (EqualsIgnoreAsciiCase(name, "x-crawler-transfer-encoding")) {
      transfer_decoded = true;
    } else if (EqualsIgnoreAsciiCase(name, "content-length")) {
      if (!response.content_length) {
        response.content_length = ParseContentLength(value);
      }
    } else if (EqualsIgnoreAsciiCase(name, "location")) {
      if (response.location.empty()) response.location = std::string(value);
    }
  });
  // A body stored decoded keeps its original headers under renamed names;
  // the plain ones, if a writer left them too, are not applied again.
  if (!content_decoded) AddCodings(content_encoding, response.codings, nullptr);
  if (!transfer_decoded) {
    AddCodings(transfer_encoding, response.codings, &response.chunked);
  }
  return response;
}

// Decodes in place: chunk data is moved toward the front with memmove, which allows the overlap,
// and the result is the body's new length. E.g. "5\r\nhello\r\n0\r\n\r\n" (15 bytes) leaves
// "hello" and returns 5.
size_t Dechunk(char* body, size_t size, bool cut_allowed) {
  size_t in = 0;
  size_t out = 0;
  // Blank lines before the first chunk size are passed over: one crawl
  // wrote an extra CRLF before every body.
  while (in < size && (body[in] == '\r' || body[in] == '\n')) ++in;
  bool first = true;
  // A body that ends inside a chunk or its size line keeps what was decoded so far when
  // cut_allowed; otherwise it is broken.
  auto cut = [&]() -> size_t {
    if (!cut_allowed) ThrowBroken(kBrokenChunked);
    return out;
  };
  for (;;) {
    // The data may end after a whole chunk without the last, empty one:
    // nothing of the body is missing then.
    if (in >= size) return first ? 0 : out;
    size_t chunk = 0;
    size_t digits = 0;
    int v = 0;
    while (in < size && (v = HexValue(body[in])) >= 0) {
      // At most fifteen hex digits keep chunk below 2^60, so it cannot overflow a 64-bit size_t; a
      // sixteenth digit is broken framing.
      if (digits == 15) ThrowBroken(kBrokenChunked);
      chunk = chunk * 16 + static_cast<size_t>(v);
      ++digits;
      ++in;
    }
    if (digits == 0) {
      // Not chunked at all: a writer stored the body de-chunked and kept the
      // header.
      if (first) return size;
      ThrowBroken(kBrokenChunked);
    }
    // Spaces, then chunk extensions (";name=value"), to the end of the line.
    while (in < size && (body[in] == ' ' || body[in] == '\t')) ++in;
    // Any other byte after the size means this was no size line: on the first chunk the body is
    // taken as already de-chunked and kept whole; later it is broken framing.
    if (in < size && body[in] != ';' && body[in] != '\r' && body[in] != '\n') {
      if (first) return size;
      ThrowBroken(kBrokenChunked);
    }
    // Chunk extensions are skipped by jumping to the line's newline.
    const char* eol =
        static_cast<const char*>(std::memchr(body + in, '\n', size - in));
    if (eol == nullptr) return cut();
    in = static_cast<size_t>(eol - body) + 1;
    first = false;
    // The last chunk; the trailer fields after it are not part of the body.
    if (chunk == 0) return out;
    // A chunk longer than the remaining data is cut: the part present is kept before cut decides
    // whether that is allowed.
    if (chunk > size - in) {
      const size_t n = size - in;
      std::memmove(body + out, body + in, n);
      out += n;
      return cut();
    }
    std::memmove(body + out, body + in, chunk);
    out += chunk;
    in += chunk;
    // The line break after chunk data may be CRLF or a bare LF, or absent at the very end of the
    // data; any other byte there is broken framing.
    if (in < size && body[in] == '\r') ++in;
    if (in < size && body[in] == '\n') {
      ++in;
    } else if (in < size) {
      ThrowBroken(kBrokenChunked);
    }
  }
}

bool IsCompression(std::string_view coding) {
  // Matches the exact lower-case names AddCodings stores; compress, x-compress and zstd count here
  // although DecodeContent throws kUnsupportedEncoding for them.
  return coding == "gzip" || coding == "x-gzip" || coding == "deflate" ||
         coding == "br" || coding == "compress" || coding == "x-compress" ||
         coding == "zstd";
}

platform::PageBuffer DecodeContent(std::string_view coding,
                                   std::string_view encoded, int64_t limit,
                                   bool cut_allowed) {
  // The cap is the limit plus one, so a body of exactly limit bytes passes and one byte more is
  // caught; a negative limit becomes 0, a cap of 1, which lets only an empty body through.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
  if (coding == "gzip" || coding == "x-gzip") {
    return Inflate(encoded, 16 + MAX_WBITS, true, cap, cut_allowed);
  }
  if (coding == "deflate") {
    // Servers send both the zlib format the name stands for and bare
    // deflate data; the zlib header tells them apart.
    return Inflate(encoded, IsZlibHeader(encoded) ? MAX_WBITS : -MAX_WBITS,
                   false, cap, cut_allowed);
  }
  if (coding == "br") return DecodeBrotli(encoded, cap, cut_allowed);
  // Any other coding, including compress and zstd, throws kUnsupportedEncoding.
  ThrowBroken(kUnsupportedEncoding);
}

}  // namespace quenlaris::warc::detail
