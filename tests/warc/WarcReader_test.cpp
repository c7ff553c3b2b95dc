// Record shapes read by the reader, in each of the three containers.
#include <quenlaris/warc/WarcReader.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <quenlaris/platform/RuntimeError.h>
#include "WarcFixtures.h"
#include "platform/PageGzip.h"

namespace quenlaris::warc {
namespace {

using namespace testing;  // NOLINT: the fixtures' builders

// Every shape that should yield a page uses this body, so a decoder that drops, adds or reorders
// even one byte shows up as a mismatch in the page's Describe() text.
const std::string kHtml = "<!DOCTYPE html><a href=\"/x\">x</a>\n";

// One record built by the fixtures, paired with the one-line description the reader's first item
// must produce for it.
struct Shape {
  // Used only in the SCOPED_TRACE label, so a failing case can be told apart from the others in
  // the loop.
  const char* why;
  std::string record;
  // The form is "page <target URI> <body>", "skip <reason>" or "fail <error number> <message>". An
  // empty string marks the one case whose result is checked by hand in the test.
  std::string expected;  // Describe() of the record's item
};

// Each call builds the records afresh, and the test loop calls it once per container.
std::vector<Shape> Shapes() {
  // The charset parameter shows that only the media type before the semicolon decides whether a
  // body counts as HTML.
  const std::string html_head = "Content-Type: text/html; charset=utf-8\r\n";
  // kHtml is 34 bytes: chunks of 5, 0x14 and 9.
  const std::string chunked =
      "5;ext=1\r\n" + kHtml.substr(0, 5) + "\r\n14\r\n" + kHtml.substr(5, 20) +
      "\r\n9 \r\n" + kHtml.substr(25) + "\r\n0\r\nX-Trailer: y\r\n\r\n";
  // The list runs from ordinary pages through transfer and content codings, sniffing and status
  // codes, to record types that are skipped and bodies that fail. Cases after a failure still pass
  // because the reader keeps going to the sentinel.
  return {
      {"a plain HTML response",
       Response("http://a/", Http("HTTP/1.1 200 OK", html_head, kHtml)),
       "page http://a/ " + kHtml},
      {"WARC/1.0 with the target URI in angle brackets",
       Response("<http://a/b>", Http("HTTP/1.0 200 OK", html_head, kHtml), {},
                "WARC/1.0"),
       "page http://a/b " + kHtml},
      {"a chunked body with an extension and a trailer",
       Response("http://c/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Transfer-Encoding: chunked\r\n", chunked)),
       "page http://c/ " + kHtml},
      {"a gzip body under text/html",
       Response("http://g/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Content-Encoding: gzip\r\n", Gzip(kHtml))),
       "page http://g/ " + kHtml},
      {"x-gzip is gzip",
       Response("http://g/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Content-Encoding: x-gzip\r\n", Gzip(kHtml))),
       "page http://g/ " + kHtml},
      {"deflate as the zlib format",
       Response("http://d/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Content-Encoding: deflate\r\n", Zlib(kHtml))),
       "page http://d/ " + kHtml},
      {"deflate as bare deflate data",
       Response("http://d/", Http("HTTP/1.1 200 OK",
                                  html_head + "Content-Encoding: deflate\r\n",
                                  RawDeflate(kHtml))),
       "page http://d/ " + kHtml},
      {"br",
       Response("http://b/",
                Http("HTTP/1.1 200 OK", html_head + "Content-Encoding: br\r\n",
                     Brotli(kHtml))),
       "page http://b/ " + kHtml},
      {"stacked codings are removed last first",
       Response("http://s/", Http("HTTP/1.1 200 OK",
                                  html_head + "Content-Encoding: gzip, br\r\n",
                                  Brotli(Gzip(kHtml)))),
       "page http://s/ " + kHtml},
      {"gzip inside chunks",
       Response("http://s/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Content-Encoding: gzip\r\n"
                                 "Transfer-Encoding: chunked\r\n",
                     [] {
                       // The whole gzip stream goes in one chunk. Its size is printed in hex
                       // without padding, as chunk-size lines require, and a zero chunk with an
                       // empty trailer follows it.
                       const std::string z = Gzip(kHtml);
                       // Sixteen characters hold the hex digits of any 64-bit size_t plus the
                       // terminating NUL.
                       char size[16];
                       std::snprintf(size, sizeof size, "%zx", z.size());
                       return std::string(size) + "\r\n" + z + "\r\n0\r\n\r\n";
                     }())),
       "page http://s/ " + kHtml},
      {"renamed headers: the body was stored decoded",
       Response("http://x/",
                Http("HTTP/1.1 200 OK",
                     html_head + "X-Crawler-Content-Encoding: gzip\r\n"
                                 "X-Crawler-Transfer-Encoding: chunked\r\n"
                                 "X-Crawler-Content-Length: 20\r\n",
                     kHtml)),
       "page http://x/ " + kHtml},
      {"renamed headers win over plain ones left beside them",
       Response("http://x/",
                Http("HTTP/1.1 200 OK",
                     html_head + "X-Crawler-Content-Encoding: br\r\n"
                                 "Content-Encoding: br\r\n",
                     kHtml)),
       "page http://x/ " + kHtml},
      {"a body labelled gzip that is not gzip data is taken as it is",
       Response("http://n/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Content-Encoding: gzip\r\n", kHtml)),
       "page http://n/ " + kHtml},
      {"a body labelled chunked that is not chunked is taken as it is",
       Response("http://n/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Transfer-Encoding: chunked\r\n", kHtml)),
       "page http://n/ " + kHtml},
      {"no Content-Type and a body that starts as HTML",
       Response("http://t/", Http("HTTP/1.1 200 OK", "",
                                  "\xEF\xBB\xBF \r\n<HTML><a href=x>")),
       "page http://t/ \xEF\xBB\xBF \r\n<HTML><a href=x>"},
      {"no Content-Type and a gzip body that starts as HTML",
       Response("http://t/",
                Http("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n",
                     Gzip("<body>x"))),
       "page http://t/ <body>x"},
      {"no Content-Type and a body that is not HTML",
       Response("http://t/", Http("HTTP/1.1 200 OK", "", "<abbr>{}</abbr>")),
       "skip not HTML"},
      {"xhtml",
       Response("http://x/",
                Http("HTTP/1.1 200 OK",
                     "Content-Type: Application/XHTML+XML\r\n", kHtml)),
       "page http://x/ " + kHtml},
      {"another type",
       Response("http://p/",
                Http("HTTP/1.1 200 OK", "Content-Type: text/plain\r\n", kHtml)),
       "skip not HTML"},
      {"204",
       Response("http://e/", Http("HTTP/1.1 204 No Content", html_head, "")),
       "skip no payload"},
      {"304",
       Response("http://e/", Http("HTTP/1.1 304 Not Modified", html_head, "")),
       "skip no payload"},
      {"an empty HTML body",
       Response("http://e/", Http("HTTP/1.1 200 OK", html_head, "")),
       "skip no payload"},
      {"a redirect without a body is a page: its Location is a link",
       Response("http://r/",
                Http("HTTP/1.1 301 Moved",
                     "Location: /new\r\nContent-Length: 0\r\n", "")),
       "page http://r/ "},
      {"a redirect with a body of another type keeps no body",
       Response(
           "http://r/",
           Http("HTTP/1.1 302 Found",
                "Location: /new\r\nContent-Type: text/plain\r\n", "moved")),
       "page http://r/ "},
      {"folded and odd header lines",
       Response("http://f/",
                Http("HTTP/1.1 200 OK",
                     "Content-Type:\r\n text/html\r\nno colon here\r\n"
                     "X-Empty:\r\n",
                     kHtml)),
       "page http://f/ " + kHtml},
      {"bare LF line ends in the HTTP head",
       Response("http://l/",
                "HTTP/1.1 200 OK\nContent-Type: text/html\n\n" + kHtml),
       "page http://l/ " + kHtml},
      {"an extra CRLF before the body, not counted by Content-Length",
       Response("http://c/", Http("HTTP/1.1 200 OK",
                                  html_head + "Content-Length: " +
                                      std::to_string(kHtml.size()) + "\r\n",
                                  "\r\n" + kHtml)),
       "page http://c/ " + kHtml},
      {"an extra CRLF before a gzip body",
       Response("http://c/", Http("HTTP/1.1 200 OK",
                                  html_head + "Content-Encoding: gzip\r\n",
                                  "\r\n" + Gzip(kHtml))),
       "page http://c/ " + kHtml},
      {"a cut record keeps what its gzip body holds",
       Response(
           "http://cut/",
           Http("HTTP/1.1 200 OK", html_head + "Content-Encoding: gzip\r\n",
                [] {
                  // The 5000 filler bytes make the compressed stream long enough that cutting its
                  // tail still leaves inflatable data covering all of kHtml.
                  const std::string z = Gzip(kHtml + std::string(5000, 'x'));
                  // Dropping 12 bytes removes the 8-byte gzip trailer (CRC32 and length) plus 4
                  // bytes of deflate data. The stream can never finish, and only a prefix of the
                  // page comes back, with the record's WARC-Truncated value.
                  return z.substr(0, z.size() - 12);
                }()),
           {{"WARC-Truncated", "length"}}),
       ""},  // checked below: a prefix of the page
      {"revisit",
       Record("revisit", {{"WARC-Target-URI", "http://v/"}},
              Http("HTTP/1.1 200 OK", html_head, "")),
       "skip revisit record"},
      {"warcinfo", Record("warcinfo", {}, "software: x\r\n"),
       "skip warcinfo record"},
      {"request", Record("request", {}, "GET / HTTP/1.1\r\n\r\n"),
       "skip request record"},
      {"metadata", Record("metadata", {}, "a: b\r\n"), "skip metadata record"},
      {"conversion", Record("conversion", {}, "text"),
       "skip conversion record"},
      {"continuation", Record("continuation", {}, "more"),
       "skip continuation record"},
      {"an unknown type", Record("future", {}, "x"),
       "skip unknown record type"},
      {"a response that is not HTTP",
       Record("response", {{"Content-Type", "text/dns"}},
              "20240101 a.example A 1.2.3.4"),
       "skip not an HTTP response"},
      {"a resource of type HTML",
       Record("resource",
              {{"WARC-Target-URI", "file:///r.html"},
               {"Content-Type", "text/html"}},
              kHtml),
       "page file:///r.html " + kHtml},
      {"a resource of another type",
       Record("resource", {{"Content-Type", "image/png"}}, "\x89PNG"),
       "skip not HTML"},
      {"a zero-length response", Record("response", {}, ""), "skip no payload"},
      {"a coding that names no compression is passed over, as browsers do",
       Response("http://u/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Content-Encoding: UTF-8\r\n", kHtml)),
       "page http://u/ " + kHtml},
      {"a compression not known",
       Response("http://u/",
                Http("HTTP/1.1 200 OK",
                     html_head + "Content-Encoding: compress\r\n", "x")),
       "fail 75 unsupported Content-Encoding"},
      {"gzip data that does not inflate",
       Response("http://u/", Http("HTTP/1.1 200 OK",
                                  html_head + "Content-Encoding: gzip\r\n",
                                  "\x1F\x8B\x08\x00garbage garbage")),
       "fail 75 broken Content-Encoding"},
      {"br data that does not decode",
       Response("http://u/",
                Http("HTTP/1.1 200 OK", html_head + "Content-Encoding: br\r\n",
                     "not brotli at all")),
       "fail 75 broken Content-Encoding"},
      {"chunks cut short",
       Response("http://u/", Http("HTTP/1.1 200 OK",
                                  html_head + "Transfer-Encoding: chunked\r\n",
                                  "10\r\nshort")),
       "fail 75 broken chunked body"},
      {"a chunk not followed by a line end",
       Response("http://u/", Http("HTTP/1.1 200 OK",
                                  html_head + "Transfer-Encoding: chunked\r\n",
                                  "3\r\nabcdef\r\n0\r\n\r\n")),
       "fail 75 broken chunked body"},
      {"a status line that is not HTTP",
       Response("http://u/", "HTCPCP/1.0 418 I'm a teapot\r\n\r\n<html>"),
       "fail 75 bad HTTP response"},
  };
}

// Appended after every record under test, so each case also proves the reader stays in step and
// reads the next record whole, even after a skip or a failed body.
const std::string kSentinel =
    Response("http://next/",
             Http("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", "<p>next"));

// The three ways the tests lay records out in a file: the records joined as they are, each record
// in its own gzip member, or the joined records inside one gzip stream.
enum class Container { kPlain, kGzipPerRecord, kOneStream };

// The records go in the order given, and the reader must return items in that same order.
std::string Pack(Container c, const std::vector<std::string>& records) {
  switch (c) {
    case Container::kPlain:
      return Joined(records);
    case Container::kGzipPerRecord:
      return GzipPerRecord(records);
    case Container::kOneStream:
      return Gzip(Joined(records));
  }
  // Reached only by a value outside the three enumerators, and gives an empty archive.
  return {};
}

// Runs every shape in every container, so each body decoding is checked both on raw bytes and
// behind each kind of outer gzip layer.
TEST(WarcReaderTest, RecordShapesInEveryContainer) {
  for (const Container c :
       {Container::kPlain, Container::kGzipPerRecord, Container::kOneStream}) {
    for (const Shape& shape : Shapes()) {
      SCOPED_TRACE(std::string(shape.why) + " / container " +
                   std::to_string(static_cast<int>(c)));
      // Exactly two items are expected, one for the shape and one for the sentinel, because every
      // record yields one item whether it becomes a page, a skip or a failure.
      const std::vector<Item> items =
          ReadAll(Pack(c, {shape.record, kSentinel}));
      ASSERT_EQ(items.size(), 2u)
          << ::testing::PrintToString(DescribeAll(items));
      // Only the cut-gzip shape has an empty expectation. Its body length depends on how much of
      // the cut stream inflates, so the test checks the truncation value and the prefix instead of
      // an exact string.
      if (shape.expected.empty()) {
        const auto* page = std::get_if<Page>(&items[0]);
        ASSERT_NE(page, nullptr) << Describe(items[0]);
        EXPECT_EQ(page->truncated, "length");
        // A body that merely starts with kHtml would also pass the next check if it were empty
        // only when kHtml is empty, so non-emptiness is asserted on its own.
        EXPECT_FALSE(page->body.view().empty());
        EXPECT_TRUE(page->body.view().starts_with(kHtml));
      } else {
        EXPECT_EQ(Describe(items[0]), shape.expected);
      }
      EXPECT_EQ(Describe(items[1]), "page http://next/ <p>next");
    }
  }
}

// Checks the parsed fields of two records read from a plain file, not only their Describe() text.
TEST(WarcReaderTest, RecordFieldsAsWritten) {
  const std::string archive =
      Response(
          "<http://a/>",
          Http("HTTP/1.1 404 Not Found",
               "Content-Type: text/html; charset=\"ISO-8859-1\"\r\n", kHtml),
          {}, "WARC/1.0") +
      Response("http://b/",
               Http("HTTP/1.1 301 Moved", "Location:  http://c/ \r\n", ""));
  const std::vector<Item> items = ReadAll(archive);
  ASSERT_EQ(items.size(), 2u);
  // std::get throws if the first item is not a Page, so a skip or a failure here ends the test
  // with an error.
  const Page& a = std::get<Page>(items[0]);
  EXPECT_EQ(a.record.type, "response");
  EXPECT_EQ(a.record.record_id, "<urn:uuid:<http://a/>>");
  // The angle brackets of the WARC/1.0 form are stripped from the target URI. The record ID above
  // keeps the exact text the fixture wrote.
  EXPECT_EQ(a.record.target_uri, "http://a/");
  EXPECT_EQ(a.record.date, "2024-01-02T03:04:05Z");
  EXPECT_EQ(a.record.http_status, 404);
  EXPECT_EQ(a.record.offset, 0);
  // The quotes around the charset parameter are removed.
  EXPECT_EQ(a.charset, "ISO-8859-1");
  // A 404 carries no Location header, so the field stays empty.
  EXPECT_EQ(a.location, "");
  EXPECT_EQ(a.truncated, "");
  const Page& b = std::get<Page>(items[1]);
  EXPECT_EQ(b.record.http_status, 301);
  EXPECT_EQ(b.location, "http://c/");
  // The first record was written as WARC/1.0, so the first "WARC/1.1" in the archive is the
  // version line of the second record, where that record starts.
  EXPECT_EQ(b.record.offset, static_cast<int64_t>(archive.find("WARC/1.1")));
}

// The offset of a record is where a reader seeks to find it again: the
// record itself in a plain file, its member in a .warc.gz, its place in the
// inflated data when the file is one gzip stream.
TEST(WarcReaderTest, OffsetsFindTheRecordAgain) {
  // Skipped records and pages alternate, so offsets are checked for both kinds of item. Every
  // record type here yields exactly one item.
  const std::vector<std::string> records = {
      Record("warcinfo", {}, "x: y\r\n"), kSentinel,
      Record("request", {}, "GET / HTTP/1.1\r\n\r\n"), kSentinel};
  for (const Container c :
       {Container::kPlain, Container::kGzipPerRecord, Container::kOneStream}) {
    SCOPED_TRACE(static_cast<int>(c));
    const std::string archive = Pack(c, records);
    const std::vector<Item> items = ReadAll(archive);
    ASSERT_EQ(items.size(), records.size());
    // Running sums of the record sizes before record i, uncompressed and as separate gzip members.
    // Record 0 is at 0 in both.
    int64_t plain_at = 0;
    int64_t gzip_at = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const int64_t offset = InfoOf(items[i]).offset;
      if (c == Container::kGzipPerRecord) {
        EXPECT_EQ(offset, gzip_at);
        // The member found there holds the record alone.
        EXPECT_EQ(DescribeAll(ReadAll(std::string_view(archive).substr(
                      static_cast<size_t>(offset))))[0],
                  Describe(items[i]));
        // This assumes each member in the archive is exactly Gzip() of its record, the size the
        // fixtures' per-record packing produces.
        gzip_at += static_cast<int64_t>(Gzip(records[i]).size());
      } else {
        // In a plain file the offset is the byte position of the record. In one gzip stream it is
        // the position in the inflated data, so both use the uncompressed running sum.
        EXPECT_EQ(offset, plain_at);
      }
      plain_at += static_cast<int64_t>(records[i].size());
    }
  }
}

// Each body decodes to "<p>" plus 10000 bytes, 10003 in all, and the second argument of ReadAll is
// the limit on decoded body size.
TEST(WarcReaderTest, BodyOverTheLimitFailsWithError6) {
  const std::string big(10000, 'a');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"plain",
       Http("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", "<p>" + big)},
      {"gzip", Http("HTTP/1.1 200 OK",
                    "Content-Type: text/html\r\nContent-Encoding: gzip\r\n",
                    Gzip("<p>" + big))},
      {"br", Http("HTTP/1.1 200 OK",
                  "Content-Type: text/html\r\nContent-Encoding: br\r\n",
                  Brotli("<p>" + big))},
      {"chunked",
       Http("HTTP/1.1 200 OK",
            "Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n",
            "2713\r\n<p>" + big + "\r\n0\r\n\r\n")},
  };
  for (const auto& [why, http] : cases) {
    SCOPED_TRACE(why);
    // A limit equal to the decoded size is allowed, so the limit is inclusive.
    const auto at_limit =
        ReadAll(Response("http://a/", http) + kSentinel, 10003);
    ASSERT_EQ(at_limit.size(), 2u);
    EXPECT_EQ(std::get<Page>(at_limit[0]).body.size(), 10003u);
    // One byte less fails that record only. The failure still carries the record's target URI, and
    // the sentinel after it is read normally.
    const auto over = ReadAll(Response("http://a/", http) + kSentinel, 10002);
    ASSERT_EQ(over.size(), 2u);
    const auto& failed = std::get<Failed>(over[0]);
    EXPECT_EQ(failed.error_number, 6);
    EXPECT_EQ(failed.record.target_uri, "http://a/");
    EXPECT_EQ(Describe(over[1]), "page http://next/ <p>next");
  }
}

// Empty input and input holding only blank line ends both give no items, not a failed one.
TEST(WarcReaderTest, EmptyInputHasNoRecords) {
  EXPECT_TRUE(ReadAll("").empty());
  EXPECT_TRUE(ReadAll("\r\n\r\n").empty());
}

}  // namespace
}  // namespace quenlaris::warc

namespace quenlaris::warc {
namespace {

using testing::Describe;
using testing::DescribeAll;
using testing::ReadAll;

// Reads the whole file as binary. If it cannot be opened, a failure is recorded and the test goes
// on rather than stopping.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// An archive GNU wget 1.21 wrote (`wget -r --warc-file=site` over
// examples/site served on 127.0.0.1): its records are WARC/1.0 with target
// URIs in angle brackets, a request before each response, 404 pages, and
// its arguments and log as resources and metadata at the end. Every page it
// saved to data/wget/mirror comes out once, byte for byte.
TEST(WarcReaderTest, ReadsAnArchiveWgetWrote) {
  // QUENLARIS_SOURCE_DIR is a string literal, joined here at compile time with the relative path.
  const std::string dir = QUENLARIS_SOURCE_DIR "/tests/warc/data/wget/";
  const std::string archive = ReadFile(dir + "site.warc.gz");
  const std::vector<Item> items = ReadAll(archive);
  std::map<std::string, std::string> saved;
  std::map<std::string, int> skipped;
  // Every item must be a page or a skip. A failed item is reported as a test failure with its
  // description.
  for (const Item& item : items) {
    if (const auto* page = std::get_if<Page>(&item)) {
      EXPECT_TRUE(page->record.target_uri.starts_with("http://127.0.0.1:"))
          << page->record.target_uri;
      EXPECT_FALSE(page->record.record_id.empty());
      EXPECT_FALSE(page->record.date.empty());
      if (page->record.http_status == 200) {
        std::string path = page->record.target_uri.substr(
            page->record.target_uri.find('/', 7) + 1);
        // A directory URL maps to its index.html, the way the mirror on disk names it. "news/"
        // becomes "news/index.html".
        if (path.empty() || path.ends_with('/')) path += "index.html";
        // emplace fails on a repeated path, so a page that appears twice with status 200 is
        // reported.
        EXPECT_TRUE(saved.emplace(path, page->body.view()).second) << path;
      } else {
        EXPECT_EQ(page->record.http_status, 404);
      }
    } else if (const auto* skip = std::get_if<Skipped>(&item)) {
      ++skipped[skip->reason];
    } else {
      ADD_FAILURE() << Describe(item);
    }
  }
  const char* kMirror[] = {"about.html", "index.html", "news/index.html",
                           "old.html"};
  // Exactly the four mirrored files, no more: each 200 page must match one of them.
  ASSERT_EQ(saved.size(), std::size(kMirror));
  for (const char* file : kMirror) {
    // Compares byte for byte against what wget saved, so any decoding difference in the reader
    // shows up here.
    EXPECT_EQ(saved[file], ReadFile(dir + "mirror/" + file)) << file;
  }
  EXPECT_EQ(skipped["warcinfo record"], 1);
  // One request record per response in the archive, 200s and 404s together.
  EXPECT_EQ(skipped["request record"], 9);
  EXPECT_EQ(skipped["metadata record"], 1);
  EXPECT_EQ(skipped["not HTML"], 2);  // its arguments and log, as text

  // Inflated to an uncompressed file, the same records in the same order.
  const std::string plain(platform::InflateGzipPage(archive, 1 << 30).view());
  // Compares descriptions only, since record offsets in the inflated data differ from member
  // offsets in the .warc.gz.
  EXPECT_EQ(DescribeAll(ReadAll(plain)), DescribeAll(items));
}

}  // namespace
}  // namespace quenlaris::warc
