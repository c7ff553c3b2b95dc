// The HTTP layer of a response record, and the header syntax it shares with
// the record itself: header blocks, the status line, the media type and
// charset of a Content-Type, the codings of a body and their removal
// (de-chunking, gzip, deflate, br), and whether a payload starts as HTML.
// Stateless functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/PageFile.h>

namespace quenlaris::warc::detail {

// The length of the header block at the start of `bytes`, up to and with
// its blank line (CRLF or a bare LF); 0 when `bytes` holds no blank line.
[[nodiscard]] size_t HeaderBlockLength(std::string_view bytes);

// Calls `field(name, value)` for each "Name: value" line of `lines` (a
// header block without its first line), value trimmed. A line that begins
// with a space or a tab continues the field before it (joined with one
// space); a line without a colon is passed over.
template <class Field>
void ForEachHeaderField(std::string_view lines, Field&& field);

// A Content-Length value: decimal digits only, at most 18 of them; nullopt
// otherwise.
[[nodiscard]] std::optional<int64_t> ParseContentLength(std::string_view text);

// `text` without the spaces and tabs around it.
[[nodiscard]] std::string_view TrimBlanks(std::string_view text);

// The media type of a Content-Type value, without its parameters, trimmed
// (case kept).
[[nodiscard]] std::string_view MediaTypeOf(std::string_view content_type);
// The charset parameter of a Content-Type value, quotes removed; empty when
// there is none.
[[nodiscard]] std::string CharsetOf(std::string_view content_type);
// Whether a Content-Type names HTML: text/html or application/xhtml+xml,
// in any case.
[[nodiscard]] bool IsHtmlMediaType(std::string_view content_type);
// Whether a payload starts as an HTML document does: after white space and
// a UTF-8 byte-order mark, "<!doctype html", "<html", "<head", "<body",
// "<script", "<title", "<!--" or another of the tags a browser takes for
// HTML, in any case, followed by a space or ">".
[[nodiscard]] bool StartsAsHtml(std::string_view payload);

// What the head of an HTTP response says about its body.
struct HttpResponse {
  int32_t status = 0;
  // The bytes of the status line and the headers, with the blank line.
  size_t head_length = 0;
  std::optional<std::string> content_type;
  // The codings in the order the sender applied them, lower case:
  // Content-Encoding's, then Transfer-Encoding's; "chunked" and "identity"
  // are not listed.
  std::vector<std::string> codings;
  bool chunked = false;
  std::optional<int64_t> content_length;
  std::string location;
};

// Parses the status line and headers at the start of `block`. A head that
// ends without a blank line takes the whole block (a response without a
// body). nullopt when the block does not begin with an HTTP status line.
// Headers renamed by crawlers that stored the body decoded
// (X-Crawler-Content-Encoding, X-Crawler-Transfer-Encoding) mean that the
// plain ones, if any, have already been applied.
[[nodiscard]] std::optional<HttpResponse> ParseResponseHead(
    std::string_view block);

// Removes chunked framing from `body` in place; returns the length of what
// the chunks hold. Chunk extensions and trailers are passed over; a body
// that does not begin with a chunk size was stored de-chunked and is kept
// as it is. When the chunks are cut short, what they hold up to there is
// kept if `cut_allowed`, else RuntimeError 75 (kBrokenChunked) is thrown.
[[nodiscard]] size_t Dechunk(char* body, size_t size, bool cut_allowed);

// Whether a body under `coding` needs decoding: false for a token that
// names no compression (servers send "utf-8", "none", ...), which browsers
// pass over; true for gzip, x-gzip, deflate, br, and the compressions that
// DecodeContent refuses (compress, x-compress, zstd).
[[nodiscard]] bool IsCompression(std::string_view coding);

// The body that `coding` (gzip, x-gzip, deflate as zlib or raw data, br)
// removes from `encoded`. Throws RuntimeError 6 when it would be longer
// than `limit` (having held at most `limit` + 1 bytes of it), 75
// (kBrokenEncoding) when it does not decode (or is cut short and
// `cut_allowed` is false), 75 (kUnsupportedEncoding) for another coding, 7
// when memory runs out.
[[nodiscard]] platform::PageBuffer DecodeContent(std::string_view coding,
                                                 std::string_view encoded,
                                                 int64_t limit,
                                                 bool cut_allowed);

inline constexpr std::string_view kBrokenChunked = "broken chunked body";
inline constexpr std::string_view kBrokenEncoding = "broken Content-Encoding";
inline constexpr std::string_view kUnsupportedEncoding =
    "unsupported Content-Encoding";

template <class Field>
void ForEachHeaderField(std::string_view lines, Field&& field) {
  std::string folded;
  std::string_view name;
  std::string_view value;
  bool have = false;
  bool is_folded = false;
  auto flush = [&] {
    if (have) field(name, is_folded ? std::string_view(folded) : value);
    have = false;
    is_folded = false;
  };
  while (!lines.empty()) {
    const size_t eol = lines.find('\n');
    std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view()
                                          : lines.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!have) continue;
      if (!is_folded) {
        folded.assign(value);
        is_folded = true;
      }
      const std::string_view more = TrimBlanks(line);
      if (!more.empty()) {
        if (!folded.empty()) folded.push_back(' ');
        folded.append(more);
      }
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    name = TrimBlanks(line.substr(0, colon));
    value = TrimBlanks(line.substr(colon + 1));
    have = true;
  }
  flush();
}

}  // namespace quenlaris::warc::detail
