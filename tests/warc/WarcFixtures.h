// Archives made in the tests: records, HTTP responses, and the codings a
// body or a file may carry, built from plain text so that each case shows
// its bytes. Links zlib and the brotli encoder (test dependencies).
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quenlaris/warc/WarcReader.h>
#include "testing/Gzip.h"

namespace quenlaris::warc::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One record: the version line, `fields` in order, Content-Length, the
// block and the CRLF CRLF that ends it.
inline std::string Record(std::string_view type, const Fields& fields,
                          std::string_view block,
                          std::string_view version = "WARC/1.1") {
  std::string r(version);
  r += "\r\nWARC-Type: ";
  r += type;
  r += "\r\n";
  for (const auto& [name, value] : fields) r += name + ": " + value + "\r\n";
  r += "Content-Length: " + std::to_string(block.size()) + "\r\n\r\n";
  r += block;
  r += "\r\n\r\n";
  return r;
}

// A response record for `uri` holding `http` (status line, headers, body).
inline std::string Response(std::string_view uri, std::string_view http,
                            const Fields& more = {},
                            std::string_view version = "WARC/1.1") {
  Fields fields = {{"WARC-Record-ID", "<urn:uuid:" + std::string(uri) + ">"},
                   {"WARC-Target-URI", std::string(uri)},
                   {"WARC-Date", "2024-01-02T03:04:05Z"},
                   {"Content-Type", "application/http; msgtype=response"}};
  fields.insert(fields.end(), more.begin(), more.end());
  return Record("response", fields, http, version);
}

// An HTTP response: status line, headers (CRLF each), blank line, body.
inline std::string Http(std::string_view status_line, std::string_view headers,
                        std::string_view body) {
  std::string h(status_line);
  h += "\r\n";
  h += headers;
  h += "\r\n";
  h += body;
  return h;
}

// `text` compressed: gzip (one member), zlib, raw deflate, or brotli.
inline std::string Gzip(std::string_view text) {
  return quenlaris::testing::Gzip(text);
}
inline std::string Zlib(std::string_view text) {
  return quenlaris::testing::Deflate(text, MAX_WBITS);
}
inline std::string RawDeflate(std::string_view text) {
  return quenlaris::testing::Deflate(text, -MAX_WBITS);
}
inline std::string Brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
      reinterpret_cast<const uint8_t*>(text.data()), &size,
      reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// `records` as a .warc.gz with one member per record.
inline std::string GzipPerRecord(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) out += Gzip(r);
  return out;
}
inline std::string Joined(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) out += r;
  return out;
}

// Every item a reader gives for `bytes`.
inline std::vector<Item> ReadAll(std::string_view bytes,
                                 int64_t limit = 1 << 30) {
  Reader reader(MemorySource(bytes), limit);
  std::vector<Item> items;
  while (auto item = reader.Next()) items.push_back(std::move(*item));
  return items;
}

// A short text per item, for comparing a whole archive at a glance:
// "page <uri> <body>", "skip <reason>", "fail <number> <description>".
inline std::string Describe(const Item& item) {
  if (const auto* p = std::get_if<Page>(&item)) {
    return "page " + p->record.target_uri + " " + std::string(p->body.view());
  }
  if (const auto* s = std::get_if<Skipped>(&item)) return "skip " + s->reason;
  const auto& f = std::get<Failed>(item);
  return "fail " + std::to_string(f.error_number) + " " + f.description;
}
inline std::vector<std::string> DescribeAll(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& item : items) out.push_back(Describe(item));
  return out;
}

inline const RecordInfo& InfoOf(const Item& item) {
  return std::visit([](const auto& i) -> const RecordInfo& { return i.record; },
                    item);
}

}  // namespace quenlaris::warc::testing
