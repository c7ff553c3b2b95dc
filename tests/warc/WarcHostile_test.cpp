// Archives that are cut, corrupt or hostile: a bad record ends as Failed,
// every other record comes out as it would from a sound file, and nothing
// waits for bytes that will not come.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <quenlaris/warc/WarcReader.h>
#include "WarcFixtures.h"

namespace quenlaris::warc {
namespace {

using namespace testing;  // NOLINT: the fixtures' builders

// Gives its bytes a few at a time, as a pipe may.
class TrickleSource final : public Source {
 public:
  // Holds a view only, so the bytes must outlive the source.
  explicit TrickleSource(std::string_view bytes) : bytes_(bytes) {}
  // Each call hands over at most next_ bytes, cycling 1, 2, …, 7, 1, so the reader meets many
  // different boundaries inside lines, fields and gzip members.
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min({size, bytes_.size(), next_});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    next_ = next_ % 7 + 1;
    // Returns 0 once the view is empty, which ends the input.
    return n;
  }

 private:
  std::string_view bytes_;
  size_t next_ = 1;
};

// Four records, each of which gives one item: a warcinfo record, a plain HTML response, one whose
// body is gzip-compressed and then chunked, and one with no headers whose body begins "<html>".
std::vector<std::string> SmallArchive() {
  return {
      Record("warcinfo", {}, "software: test\r\n"),
      Response("http://a/",
               Http("HTTP/1.1 200 OK", "Content-Type: text/html\r\n",
                    "<a href=/1>one</a>")),
      Response("http://b/",
               Http("HTTP/1.1 200 OK",
                    "Content-Type: text/html\r\nContent-Encoding: gzip\r\n"
                    "Transfer-Encoding: chunked\r\n",
                    [] {
                      // The chunk size is the compressed length in lower-case hex, followed by the
                      // data, its CRLF and the zero-size last chunk.
                      const std::string z = Gzip("<a href=/2>two</a>");
                      char size[16];
                      std::snprintf(size, sizeof size, "%zx\r\n", z.size());
                      return size + z + "\r\n0\r\n\r\n";
                    }())),
      Response("http://c/", Http("HTTP/1.1 200 OK", "", "<html>three")),
  };
}

std::vector<std::string> Sentences(const std::vector<Item>& items) {
  return DescribeAll(items);
}

// Cut anywhere, an archive gives the items of the records before the cut,
// then at most one Failed, and one exactly when the cut is inside a record.
void CheckEveryCut(const std::string& archive,
                   const std::vector<size_t>& record_ends,
                   std::string_view failure) {
  // The items of the uncut archive are the reference; there must be one per record end so that
  // record i and item i agree.
  const std::vector<std::string> whole = Sentences(ReadAll(archive));
  ASSERT_EQ(whole.size(), record_ends.size());
  // Every length from 0 through the full size is tried, the whole archive included.
  for (size_t cut = 0; cut <= archive.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::vector<std::string> got =
        Sentences(ReadAll(std::string_view(archive).substr(0, cut)));
    // intact counts records ending at or before the cut: with ends 10 and 25 and a cut at 25,
    // upper_bound points past both and gives 2.
    const size_t intact = static_cast<size_t>(
        std::upper_bound(record_ends.begin(), record_ends.end(), cut) -
        record_ends.begin());
    // A cut of zero or at a record end leaves only whole records, so no Failed item is expected.
    const bool at_boundary =
        cut == 0 || std::find(record_ends.begin(), record_ends.end(), cut) !=
                        record_ends.end();
    // In one gzip stream a record may be whole before the cut's member
    // fails; at least the records before the cut come out.
    ASSERT_GE(got.size(), intact + (at_boundary ? 0 : 1));
    // All items before a trailing Failed must match the uncut items one for one.
    const size_t pages = got.size() - (at_boundary ? 0 : 1);
    for (size_t i = 0; i < pages; ++i) EXPECT_EQ(got[i], whole[i]);
    if (!at_boundary) {
      EXPECT_EQ(got.back(), "fail 75 " + std::string(failure));
    }
  }
}

TEST(WarcHostileTest, EveryCutOfAPlainArchive) {
  const std::vector<std::string> records = SmallArchive();
  std::vector<size_t> ends;
  size_t at = 0;
  // Each end is the running sum of record sizes in the joined file.
  for (const std::string& r : records) ends.push_back(at += r.size());
  CheckEveryCut(Joined(records), ends, "truncated record");
}

TEST(WarcHostileTest, EveryCutOfAGzipArchive) {
  const std::vector<std::string> records = SmallArchive();
  std::vector<size_t> ends;
  size_t at = 0;
  // In the per-record gzip file a record ends where its own member ends, so the ends sum the
  // compressed sizes.
  for (const std::string& r : records) ends.push_back(at += Gzip(r).size());
  CheckEveryCut(GzipPerRecord(records), ends, "truncated gzip data");
}

// A single gzip stream has no record ends inside it, so every end is the archive's size: any
// shorter, non-empty cut expects one Failed, and records inflated before it may or may not come
// out, which CheckEveryCut's lower bound allows.
TEST(WarcHostileTest, EveryCutOfAOneStreamArchive) {
  const std::string archive = Gzip(Joined(SmallArchive()));
  CheckEveryCut(
      archive, {archive.size(), archive.size(), archive.size(), archive.size()},
      "truncated gzip data");
}

// Plain, per-record gzip and single-stream gzip forms must give the same items a few bytes per
// call as from memory in one piece.
TEST(WarcHostileTest, ASourceThatGivesFewBytesAtATime) {
  const std::vector<std::string> records = SmallArchive();
  for (const std::string& archive :
       {Joined(records), GzipPerRecord(records), Gzip(Joined(records))}) {
    Reader reader(std::make_unique<TrickleSource>(archive), 1 << 20);
    std::vector<Item> items;
    while (auto item = reader.Next()) items.push_back(std::move(*item));
    EXPECT_EQ(Sentences(items), Sentences(ReadAll(archive)));
  }
}

// kNext follows each bad record, so its page coming out shows the reader has found its place
// again.
const std::string kNext =
    Response("http://next/",
             Http("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", "<p>next"));
const std::string kPage =
    Response("http://page/",
             Http("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", "<p>page"));

TEST(WarcHostileTest, ABadRecordLosesOnlyItself) {
  std::string too_long = kPage;
  // kPage's block is 51 bytes, so its length has two digits and replacing two characters rewrites
  // it whole, declaring 99 or 60; the zero case writes a single digit over both.
  too_long.replace(too_long.find("Content-Length: ") + 16, 2, "99");
  std::string too_short = kPage;
  too_short.replace(too_short.find("Content-Length: ") + 16, 2, "60");
  std::string zero_length = kPage;
  zero_length.replace(zero_length.find("Content-Length: ") + 16, 2, "0");
  std::string no_length = kPage;
  // Renaming the field leaves the record with no Content-Length at all.
  no_length.replace(no_length.find("Content-Length: "), 16, "Content-Size: ");
  const std::string http_only = Http("HTTP/1.1 200 OK", "", "<p>");
  struct Case {
    const char* why;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // One Failed per bad stretch, then the reader resumes at the next WARC version line that starts
  // a line; zero bytes at the end of the file give no item.
  const std::vector<Case> cases = {
      {"garbage between records",
       kPage + "garbage\r\nWARC/1.0 not at a line start\r\n" + kNext,
       {"page http://page/ <p>page", "fail 75 not a WARC record",
        "page http://next/ <p>next"}},
      {"garbage that ends without a line end",
       kPage + "xxWARC/1.x" + kNext,
       {"page http://page/ <p>page", "fail 75 not a WARC record",
        "page http://next/ <p>next"}},
      {"a Content-Length too long",
       too_long + kNext,
       {"fail 75 wrong Content-Length", "page http://next/ <p>next"}},
      {"a Content-Length too short",
       too_short + kNext,
       {"fail 75 wrong Content-Length", "page http://next/ <p>next"}},
      {"a Content-Length of 0 before a whole block",
       zero_length + kNext,
       {"fail 75 wrong Content-Length", "page http://next/ <p>next"}},
      {"no Content-Length",
       no_length + kNext,
       {"fail 75 bad record header", "page http://next/ <p>next"}},
      {"a header that never ends",
       "WARC/1.0\r\n" + std::string(2 << 20, 'h') + "\r\n" + kNext,
       {"fail 75 bad record header", "page http://next/ <p>next"}},
      {"zero bytes that pad the file",
       kPage + std::string(5000, '\0'),
       {"page http://page/ <p>page"}},
      {"an HTTP head that never ends",
       Response("http://h/",
                "HTTP/1.1 200 OK\r\nX: " + std::string(3 << 20, 'h')) +
           kNext,
       {"fail 75 bad HTTP response", "page http://next/ <p>next"}},
      {"a record with no header fields",
       "WARC/1.1\r\n\r\n" + kNext,
       {"fail 75 bad record header", "page http://next/ <p>next"}},
      {"a long record of another kind with a wrong length",
       [] {
         // A 3 MiB resource record declaring two bytes more than its block, so the declared end
         // falls inside the closing CRLF CRLF.
         std::string r = Record("resource", {{"Content-Type", "video/mp4"}},
                                std::string(3 << 20, 'v'));
         const size_t at = r.find("Content-Length: ") + 16;
         // The number is replaced up to the CR that ends the field, whatever its digit count.
         r.replace(at, r.find('\r', at) - at, std::to_string((3 << 20) + 2));
         return r + kNext;
       }(),
       {"fail 75 wrong Content-Length", "page http://next/ <p>next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Sentences(ReadAll(c.bytes)), c.expected);
  }
}

TEST(WarcHostileTest, ABadMemberLosesOnlyItsRecord) {
  // A flipped byte mid-member breaks the compressed data, while a bit flipped six bytes from the
  // end lands in the trailer's CRC-32, which sits just before the four-byte length.
  std::string corrupt = Gzip(kPage);
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string bad_crc = Gzip(kPage);
  bad_crc[bad_crc.size() - 6] ^= 1;
  struct Case {
    const char* why;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // Each broken member costs one Failed and reading resumes at the next member; a member holding
  // two records gives both.
  const std::vector<Case> cases = {
      {"a member that does not inflate",
       Gzip(kPage) + corrupt + Gzip(kNext),
       {"page http://page/ <p>page", "fail 75 corrupt gzip data",
        "page http://next/ <p>next"}},
      {"a member with a wrong checksum",
       bad_crc + Gzip(kNext),
       {"fail 75 corrupt gzip data", "page http://next/ <p>next"}},
      {"bytes between members",
       Gzip(kPage) + "junk junk" + Gzip(kNext),
       {"page http://page/ <p>page", "fail 75 corrupt gzip data",
        "page http://next/ <p>next"}},
      {"a cut member followed by a whole one",
       Gzip(kPage).substr(0, 30) + Gzip(kNext),
       {"fail 75 corrupt gzip data", "page http://next/ <p>next"}},
      {"zero bytes after the last member",
       Gzip(kPage) + std::string(512, '\0'),
       {"page http://page/ <p>page"}},
      {"a member holding two records, then one each",
       Gzip(kPage + kNext) + Gzip(kNext),
       {"page http://page/ <p>page", "page http://next/ <p>next",
        "page http://next/ <p>next"}},
      {"a member that is not a record",
       Gzip("not a record at all\r\n") + Gzip(kNext),
       {"fail 75 not a WARC record", "page http://next/ <p>next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Sentences(ReadAll(c.bytes)), c.expected);
  }
}

TEST(WarcHostileTest, ABombInABodyStopsAtTheLimit) {
  // 64 MiB of '0' compresses to a small body; with a limit of 1 MiB each coding must stop with
  // number 6 instead of inflating it all. The deflate body here carries the zlib wrapper.
  const std::string zeros(64 << 20, '0');
  const std::vector<std::pair<const char*, std::string>> bombs = {
      {"gzip", "gzip"}, {"br", "br"}, {"deflate", "deflate"}};
  for (const auto& [why, coding] : bombs) {
    SCOPED_TRACE(why);
    const std::string body = coding == "gzip" ? Gzip(zeros)
                             : coding == "br" ? Brotli(zeros)
                                              : Zlib(zeros);
    const std::string archive = GzipPerRecord(
        {Response("http://bomb/",
                  Http("HTTP/1.1 200 OK",
                       "Content-Type: text/html\r\nContent-Encoding: " +
                           coding + "\r\n",
                       body)),
         kNext});
    // The bomb's record fails alone and the next member still gives its page.
    EXPECT_EQ(Sentences(ReadAll(archive, 1 << 20)),
              (std::vector<std::string>{"fail 6 Value out of range (overflow)",
                                        "page http://next/ <p>next"}));
  }
}

// A hundred thousand resource records typed text/html, plain and one gzip member each, must each
// count as a page.
TEST(WarcHostileTest, AHundredThousandTinyRecords) {
  const std::string tiny =
      Record("resource", {{"Content-Type", "text/html"}}, "<p>");
  std::string plain_bytes;
  for (int i = 0; i < 100000; ++i) plain_bytes += tiny;
  const std::string& plain = plain_bytes;
  const std::string gzip =
      GzipPerRecord(std::vector<std::string>(100000, tiny));
  for (const std::string* archive : {&plain, &gzip}) {
    Reader reader(MemorySource(*archive), 1 << 20);
    size_t pages = 0;
    while (auto item = reader.Next())
      pages += std::holds_alternative<Page>(*item);
    EXPECT_EQ(pages, 100000u);
  }
}

// Standard input is a pipe: read forward only, as the writer gives it, and
// ended when the writer closes its end, whatever was cut.
TEST(WarcHostileTest, ReadsFromAPipe) {
  // A writer thread feeds a real pipe in 100-byte writes, once with the whole archive and once
  // five bytes short, and closes its end to mark the end of input.
  const std::vector<std::string> records = SmallArchive();
  const std::string whole = GzipPerRecord(records);
  for (const size_t length : {whole.size(), whole.size() - 5}) {
    SCOPED_TRACE(length);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      for (size_t at = 0; at < length; at += 100) {
        const size_t n = std::min<size_t>(100, length - at);
        ASSERT_EQ(::write(fds[1], whole.data() + at, n),
                  static_cast<ssize_t>(n));
      }
      ::close(fds[1]);
    });
    Reader reader(DescriptorSource(fds[0]), 1 << 20);
    std::vector<Item> items;
    while (auto item = reader.Next()) items.push_back(std::move(*item));
    // The writer is joined only after reading, since the reader sees end of file only once the
    // writer has closed its end.
    writer.join();
    ::close(fds[0]);
    std::vector<std::string> expected = DescribeAll(ReadAll(whole));
    // Five bytes short lands inside the last member's eight-byte trailer, so only that record
    // turns into the truncation failure.
    if (length < whole.size()) expected.back() = "fail 75 truncated gzip data";
    EXPECT_EQ(DescribeAll(items), expected);
  }
}

}  // namespace
}  // namespace quenlaris::warc
