// The HTTP layer of response records: status lines, header fields, codings,
// de-chunking, and whether a payload starts as HTML.
#include "warc/HttpPayload.h"

#include <gtest/gtest.h>

#include <string>

#include <quenlaris/platform/RuntimeError.h>
#include "WarcFixtures.h"

namespace quenlaris::warc::detail {
namespace {

// Checks the HTTP layer of stored responses, mostly through tables of rows whose names are passed
// to SCOPED_TRACE so a failing row can be told apart. A header block is parsed into a status, the
// first Content-Type, a lower-cased list of codings, a chunked flag, a location and a declared
// length, and CharsetOf then reads the charset parameter from that content type. StartsAsHtml
// judges only a payload's first bytes. Dechunk rewrites a chunked body in place and reports a
// broken one as RuntimeError number 75. DecodeContent undoes gzip, raw deflate or brotli under a
// byte limit, optionally keeping what a cut stream gave.
TEST(ParseResponseHeadTest, StatusLines) {
  struct Row {
    const char* why;
    std::string block;
    int32_t status;  // 0: not an HTTP response
  };
  // The status must be exactly three digits after a protocol token that may lack a minor version
  // or be lower case, with any number of spaces between the parts; a request line, or anything
  // before the status line (even a blank line), gives no head.
  const Row rows[] = {
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/2 without a minor version", "HTTP/2 404\r\n\r\n", 404},
      {"no reason phrase, bare LF", "HTTP/1.0 301\n\n", 301},
      {"several spaces", "HTTP/1.1   503  Busy\r\n\r\n", 503},
      {"lower-case protocol name", "http/1.1 200 OK\r\n\r\n", 200},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", 0},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", 0},
      {"no status", "HTTP/1.1\r\n\r\n", 0},
      {"a request line", "GET / HTTP/1.1\r\n\r\n", 0},
      {"a leading blank line", "\r\nHTTP/1.1 200 OK\r\n\r\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto head = ParseResponseHead(row.block);
    // A null head compares as status 0, so accepted and rejected blocks share one check.
    EXPECT_EQ(head ? head->status : 0, row.status);
  }
}

// One block exercises repeated, folded and decorated fields: the first Content-Type wins and its
// continuation line is joined after a single space.
TEST(ParseResponseHeadTest, FieldsAndCodings) {
  const std::string block =
      "HTTP/1.1 302 Found\r\n"
      "content-TYPE: text/html;\r\n charset=\"utf-8\"\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Encoding: gzip\r\n"
      "Content-Encoding: identity, BR;q=1\r\n"
      "Transfer-Encoding: deflate, chunked\r\n"
      "Location: /next \r\n"
      "Content-Length: 12\r\n"
      "\r\n"
      "body";
  const auto head = ParseResponseHead(block);
  ASSERT_TRUE(head);
  // head_length runs through the blank line, so only the four bytes of "body" lie past it.
  EXPECT_EQ(head->head_length, block.size() - 4);
  EXPECT_EQ(head->content_type, "text/html; charset=\"utf-8\"");
  EXPECT_EQ(CharsetOf(*head->content_type), "utf-8");
  // Codings keep header order across both Content-Encoding lines and then Transfer-Encoding;
  // identity and chunked are left out, and "BR;q=1" is lowered with its parameter dropped.
  EXPECT_EQ(head->codings, (std::vector<std::string>{"gzip", "br", "deflate"}));
  EXPECT_TRUE(head->chunked);
  // Trailing space is trimmed from the value.
  EXPECT_EQ(head->location, "/next");
  // The declared length is reported as written, not checked against the four bytes that follow.
  EXPECT_EQ(head->content_length, 12);

  // Renamed headers: the body was stored decoded, whatever else is said.
  const auto renamed = ParseResponseHead(
      "HTTP/1.1 200 OK\r\nX-Crawler-Content-Encoding: gzip\r\n"
      "Content-Encoding: gzip\r\nX-Crawler-Transfer-Encoding: chunked\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(renamed);
  // Each renamed copy clears its own signal: the coding list through Content-Encoding and the
  // chunked flag through Transfer-Encoding.
  EXPECT_TRUE(renamed->codings.empty());
  EXPECT_FALSE(renamed->chunked);

  // A head without its blank line is all head.
  const auto open = ParseResponseHead("HTTP/1.1 200 OK\r\nA: b");
  ASSERT_TRUE(open);
  // 21 is the whole input: the 17-byte status line with its CRLF plus the four bytes of the
  // unfinished field.
  EXPECT_EQ(open->head_length, 21u);
}

// The parameter name matches in any case, spaces may surround the equals sign, double or single
// quotes are stripped, and a name that merely starts with charset gives an empty result.
TEST(CharsetOfTest, Parameters) {
  struct Row {
    const char* content_type;
    const char* charset;
  };
  const Row rows[] = {
      {"text/html", ""},
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset='koi8-r'", "koi8-r"},
      {"text/html; q=1; CHARSET = \"Shift_JIS\" ; x=y", "Shift_JIS"},
      {"text/html; charsets=x", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content_type);
    EXPECT_EQ(CharsetOf(row.content_type), row.charset);
  }
}

// A byte-order mark and leading whitespace are skipped and tag names match in any case, but a
// known name must be followed by another character, so "<abbr>", a bare "<html", an XML
// declaration and text before the tag all fail.
TEST(StartsAsHtmlTest, Prefixes) {
  struct Row {
    const char* payload;
    bool html;
  };
  const Row rows[] = {
      {"<!DOCTYPE html>", true},
      {"\xEF\xBB\xBF\r\n\t <html lang=en>", true},
      {"<HEAD>", true},
      {"<body\n", true},
      {"<a href=x>", true},
      {"<!-- c -->", true},
      {"<p>", true},
      {"<abbr>", false},
      {"<?xml version=\"1.0\"?>", false},
      {"<html", false},  // nothing after the name: not known to be a tag
      {"{\"json\": 1}", false},
      {"", false},
      {"hello <html>", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(StartsAsHtml(row.payload), row.html);
  }
}

TEST(DechunkTest, Bodies) {
  struct Row {
    const char* why;
    std::string body;
    bool cut_allowed;
    std::string expected;  // "!" for a broken body
  };
  // Extensions and trailers are dropped; a size line may use upper-case hex, bare LF, or trailing
  // spaces; blank lines before the first size are skipped; and a body with no size line passes
  // through unchanged.
  const Row rows[] = {
      {"two chunks and the last", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       "abcde"},
      {"extensions and a trailer", "3;a=b\r\nabc\r\n0;x\r\nT: v\r\n\r\n", false,
       "abc"},
      {"upper-case hex, bare LF", "A\nabcdefghij\n0\n\n", false, "abcdefghij"},
      {"spaces after the size", "3  \r\nabc\r\n0\r\n\r\n", false, "abc"},
      {"leading blank lines", "\r\n3\r\nabc\r\n0\r\n\r\n", false, "abc"},
      {"no last chunk after a whole one", "3\r\nabc\r\n", false, "abc"},
      {"not chunked at all", "<html>", false, "<html>"},
      {"a cut chunk", "5\r\nab", false, "!"},
      {"a cut chunk in a cut record", "5\r\nab", true, "ab"},
      {"a cut size line", "3\r\nabc\r\n1", false, "!"},
      {"a chunk longer than its size", "3\r\nabcd\r\n0\r\n\r\n", false, "!"},
      {"a size line that is not hex", "3\r\nabc\r\nzz\r\n", false, "!"},
      {"a size too large", "fffffffffffffffff\r\n", false, "!"},
      {"empty", "", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::string body = row.body;
    try {
      // Dechunk writes the decoded bytes over the front of the buffer and returns their count,
      // which the resize keeps; with cut_allowed a chunk cut short keeps what arrived, so
      // "5\r\nab" yields "ab".
      body.resize(Dechunk(body.data(), body.size(), row.cut_allowed));
      EXPECT_EQ(body, row.expected);
    } catch (const platform::RuntimeError& e) {
      EXPECT_EQ(row.expected, "!");
      EXPECT_EQ(e.number(), 75);
      EXPECT_EQ(e.description(), kBrokenChunked);
    }
  }
}

// 5000 bytes of 'x' must decode exactly at a limit of 5000, and one byte less must throw number 6.
TEST(DecodeContentTest, LimitAndCuts) {
  const std::string text(5000, 'x');
  for (const std::string coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    const std::string encoded = coding == "gzip" ? warc::testing::Gzip(text)
                                : coding == "deflate"
                                    ? warc::testing::RawDeflate(text)
                                    : warc::testing::Brotli(text);
    EXPECT_EQ(DecodeContent(coding, encoded, 5000, false).view(), text);
    EXPECT_THROW(
        {
          try {
            (void)DecodeContent(coding, encoded, 4999, false);
          } catch (const platform::RuntimeError& e) {
            EXPECT_EQ(e.number(), 6);
            // Rethrowing lets EXPECT_THROW see the exception after its number has been checked.
            throw;
          }
        },
        platform::RuntimeError);
    // Dropping the last three bytes cuts the stream: strict decoding throws, and with cuts allowed
    // the result is a prefix of the text.
    const std::string cut = encoded.substr(0, encoded.size() - 3);
    EXPECT_THROW((void)DecodeContent(coding, cut, 5000, false),
                 platform::RuntimeError);
    EXPECT_TRUE(
        text.starts_with(DecodeContent(coding, cut, 5000, true).view()));
  }
}

}  // namespace
}  // namespace quenlaris::warc::detail
