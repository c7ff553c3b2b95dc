#include <quenlaris/platform/PageFile.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/RuntimeError.h>
#include "platform/PageGzip.h"
#include "testing/Gzip.h"
#include "testing/TempDir.h"

namespace quenlaris::platform {
namespace {

using quenlaris::testing::Gzip;

// A page whose gzip form is larger than the page itself: a link, then
// bytes that do not compress.
std::string IncompressiblePage(size_t size) {
  std::string page = "<a href=\"a.html\">a</a><!--";
  uint32_t x = 12345;
  while (page.size() < size) {
    x = x * 1664525u + 1013904223u;
    page.push_back(static_cast<char>(x >> 24));
  }
  return page;
}

class PageFileTest : public ::testing::Test {
 protected:
  void TearDown() override { PageFile::SetSizeLimit(PageFile::kMaxSizeLimit); }
  void Write(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  static int ErrorOf(const std::u16string& path) {
    try {
      (void)PageFile::Open(path).ReadAll();
    } catch (const RuntimeError& e) {
      return e.number();
    }
    return 0;
  }
  // ReadPage of `bytes` from a regular file (`fifo` false) or a FIFO with
  // a writer: the page, or "error N".
  std::string ReadPageOf(const std::string& bytes, bool fifo) {
    const std::string path = dir_ + (fifo ? "/page.fifo" : "/page.html.gz");
    ::unlink(path.c_str());
    std::thread writer;
    int holder = -1;
    if (fifo) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      holder = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      const int out = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      EXPECT_GE(out, 0);
      EXPECT_EQ(::fcntl(out, F_SETFL, 0), 0);
      writer = std::thread([out, &bytes] {
        size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n =
              ::write(out, bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(out);
      });
    } else {
      Write(path, bytes);
    }
    std::string result;
    try {
      result = std::string(PageFile::Open(FileNameToUtf16(path)).ReadPage());
    } catch (const RuntimeError& e) {
      result = "error " + std::to_string(e.number());
    }
    if (fifo) {
      // A refused page leaves the writer blocked: the rest is drained.
      EXPECT_EQ(::fcntl(holder, F_SETFL, 0), 0);
      char sink[4096];
      while (::read(holder, sink, sizeof(sink)) > 0) {
      }
      writer.join();
      ::close(holder);
    }
    return result;
  }

  quenlaris::testing::TempDir temp_{"pagefile"};
  const std::string dir_ = temp_.path().string();
};

TEST_F(PageFileTest, NameWithBytesThatAreNotUtf8) {
  const std::string name = dir_ + "/lat\xe9.html";
  Write(name, "page");
  EXPECT_EQ(PageFile::Open(FileNameToUtf16(name)).ReadAll().view(), "page");
  // A surrogate that stands for no byte names no file.
  EXPECT_EQ(ErrorOf(FileNameToUtf16(dir_) + u"/\xD800.html"),
            kErrPathFileAccess);
}

TEST_F(PageFileTest, FifoIsReadToItsEndAndNeverWaitsForAWriter) {
  const std::string fifo = dir_ + "/page.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer: empty at once.
  EXPECT_EQ(PageFile::Open(FileNameToUtf16(fifo)).ReadAll().view(), "");

  // A writer that is there before the page is opened: hold a reader end
  // so that the writer's end opens without waiting.
  int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  int out = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::fcntl(out, F_SETFL, 0), 0);
  const std::string page(300 * 1024, 'p');  // more than a pipe holds
  std::thread writer([&] {
    size_t done = 0;
    while (done < page.size()) {
      ssize_t n = ::write(out, page.data() + done, page.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(out);
  });
  const PageBuffer bytes = PageFile::Open(FileNameToUtf16(fifo)).ReadAll();
  writer.join();
  ::close(holder);
  EXPECT_EQ(bytes.size(), page.size());
}

TEST_F(PageFileTest, SizeLimit) {
  const std::string name = dir_ + "/p.html";
  Write(name, std::string(1000, 'a'));
  PageFile::SetSizeLimit(1000);
  EXPECT_EQ(PageFile::Open(FileNameToUtf16(name)).ReadAll().size(), 1000u);
  PageFile::SetSizeLimit(999);
  EXPECT_EQ(ErrorOf(FileNameToUtf16(name)), kErrOverflow);
  // An endless device ends with the same error at the limit.
  PageFile::SetSizeLimit(1 << 20);
  EXPECT_EQ(ErrorOf(u"/dev/zero"), kErrOverflow);
  PageFile::SetSizeLimit(-5);
  EXPECT_EQ(PageFile::SizeLimit(), 0);
  PageFile::SetSizeLimit(int64_t{1} << 40);
  EXPECT_EQ(PageFile::SizeLimit(), PageFile::kMaxSizeLimit);
}

TEST_F(PageFileTest, ReadPageLimitCountsOnlyTheInflatedPage) {
  // Pages whose gzip form is larger than the limit that the page itself
  // is within: read whole, read in pieces, and read from a FIFO.
  struct Case {
    size_t size;
    bool fifo;
    const char* why;
  };
  const Case cases[] = {
      {3000, false, "a small file, read whole"},
      {PageFile::kGzipPiece + PageFile::kGzipPiece / 2, false,
       "a file larger than one piece, read in pieces"},
      {3000, true, "a FIFO"},
      {PageFile::kGzipPiece * 2, true, "a FIFO of more than one piece"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string page = IncompressiblePage(c.size);
    const std::string gzip = Gzip(page);
    ASSERT_GT(gzip.size(), page.size());
    PageFile::SetSizeLimit(static_cast<int64_t>(page.size()));
    EXPECT_EQ(ReadPageOf(gzip, c.fifo), page);
    PageFile::SetSizeLimit(static_cast<int64_t>(page.size()) - 1);
    EXPECT_EQ(ReadPageOf(gzip, c.fifo), "error 6");
    // The same bytes not compressed are held to the limit as they are.
    PageFile::SetSizeLimit(static_cast<int64_t>(page.size()));
    EXPECT_EQ(ReadPageOf(page, c.fifo), page);
    PageFile::SetSizeLimit(static_cast<int64_t>(page.size()) - 1);
    EXPECT_EQ(ReadPageOf(page, c.fifo), "error 6");
  }
  PageFile::SetSizeLimit(0);
  EXPECT_EQ(ReadPageOf(Gzip(""), false), "") << "an empty page within 0";
  EXPECT_EQ(ReadPageOf(Gzip(""), true), "");
  EXPECT_EQ(ReadPageOf("\x1f", true), "error 6");
}

TEST_F(PageFileTest, ReadPageSaysWhyGzipDataFails) {
  const std::string gzip = Gzip(IncompressiblePage(PageFile::kGzipPiece * 2));
  std::string corrupt = gzip;
  corrupt[corrupt.size() - 8] ^= 1;  // the checksum
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a file");
    const std::string path = dir_ + "/bad.gz";
    for (const auto& [bytes, description] :
         {std::pair{gzip.substr(0, gzip.size() - 1), kTruncatedGzip},
          std::pair{gzip.substr(0, 100), kTruncatedGzip},
          std::pair{corrupt, kCorruptGzip}}) {
      EXPECT_EQ(ReadPageOf(bytes, fifo), "error 75");
      if (fifo) continue;
      Write(path, bytes);
      try {
        (void)PageFile::Open(FileNameToUtf16(path)).ReadPage();
        ADD_FAILURE() << "no error";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(e.description(), description);
      }
    }
  }
}

TEST_F(PageFileTest, FileReportingSizeZeroIsReadToItsEnd) {
  EXPECT_NE(PageFile::Open(u"/proc/self/status").ReadAll().view().find("Name:"),
            std::string::npos);
}

// A recycled buffer serves the thread's next pages: each reads exactly its
// own bytes, whatever the earlier page left in the memory.
TEST_F(PageFileTest, RecycledBufferHoldsOnlyTheNextPage) {
  const std::string big = dir_ + "/big.html";
  const std::string small = dir_ + "/small.html";
  const std::string bigger = dir_ + "/bigger.html";
  Write(big, std::string(5000, 'b'));
  Write(small, "<a href=x>");
  Write(bigger, std::string(9000, 'c'));
  PageFile::KeepSpareOnThisThread(true);
  PageBuffer first = PageFile::Open(FileNameToUtf16(big)).ReadAll();
  first.span()[0] = 'X';  // a run blanks its page in place
  const char* memory = first.data();
  PageFile::Recycle(std::move(first));
  PageBuffer second = PageFile::Open(FileNameToUtf16(small)).ReadAll();
  EXPECT_EQ(second.view(), "<a href=x>");
  EXPECT_EQ(second.data(), memory);
  // While the spare is taken, another read gets a buffer of its own.
  PageBuffer nested = PageFile::Open(FileNameToUtf16(small)).ReadAll();
  EXPECT_EQ(nested.view(), "<a href=x>");
  EXPECT_NE(nested.data(), memory);
  // Of two buffers handed back one is kept.
  PageFile::Recycle(std::move(nested));
  PageFile::Recycle(std::move(second));
  const PageBuffer third = PageFile::Open(FileNameToUtf16(bigger)).ReadAll();
  EXPECT_EQ(third.view(), std::string(9000, 'c'));

  // A thread that keeps no spare frees each page.
  PageFile::KeepSpareOnThisThread(false);
  PageBuffer fourth = PageFile::Open(FileNameToUtf16(big)).ReadAll();
  EXPECT_EQ(fourth.capacity(), 5000u);
  PageFile::Recycle(std::move(fourth));
  const PageBuffer fifth = PageFile::Open(FileNameToUtf16(small)).ReadAll();
  EXPECT_EQ(fifth.capacity(), 10u);
  EXPECT_EQ(fifth.view(), "<a href=x>");
}

}  // namespace
}  // namespace quenlaris::platform
