// Pages in reused memory: what the reader hands out stays whole whatever
// becomes of the memory of the pages before it.
#include "warc/PagePool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <quenlaris/warc/WarcReader.h>
#include "WarcFixtures.h"

namespace quenlaris::warc {
namespace {

using detail::PagePool;
using namespace testing;  // NOLINT: the fixtures' builders

constexpr size_t kMiB = 1024 * 1024;

TEST(PagePoolTest, MemoryHandedBackServesTheNextPage) {
  auto pool = PagePool::Make(4 * kMiB, 8 * kMiB);
  const char* first = nullptr;
  {
    platform::PageBuffer page = pool->Copy(std::string(100, 'a'));
    first = page.data();
    EXPECT_EQ(page.view(), std::string(100, 'a'));
  }
  EXPECT_GT(pool->kept(), 0u);
  {
    platform::PageBuffer again = pool->Copy(std::string(200, 'z'));
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(again.view(), std::string(200, 'z'));
  }
  // A longer page grows the same block; a shorter one after it sees only
  // its own bytes.
  platform::PageBuffer longer = pool->Copy(std::string(3 * kMiB, 'b'));
  EXPECT_EQ(longer.view(), std::string(3 * kMiB, 'b'));
  EXPECT_EQ(pool->kept(), 0u);
  longer = platform::PageBuffer();
  platform::PageBuffer shorter = pool->Copy("cd");
  EXPECT_EQ(shorter.view(), "cd");
  EXPECT_EQ(pool->Copy("").view(), "");
}

TEST(PagePoolTest, KeepsNoMoreThanItsBounds) {
  auto pool = PagePool::Make(1 * kMiB, 2 * kMiB);
  {
    // Over the largest kept block: given back to the system.
    platform::PageBuffer big = pool->Copy(std::string(kMiB + 1, 'x'));
  }
  EXPECT_EQ(pool->kept(), 0u);
  {
    std::vector<platform::PageBuffer> pages;
    for (int i = 0; i < 5; ++i) {
      pages.push_back(pool->Copy(std::string(kMiB / 2 + 1, 'y')));
    }
  }
  EXPECT_LE(pool->kept(), 2 * kMiB);
  EXPECT_GT(pool->kept(), 0u);
}

TEST(PagePoolTest, PagesOutliveTheirPoolAndEndOnOtherThreads) {
  std::vector<platform::PageBuffer> pages;
  {
    auto pool = PagePool::Make(4 * kMiB, 8 * kMiB);
    for (int i = 0; i < 16; ++i) {
      pages.push_back(pool->Copy(std::string(1000 + i, char('a' + i))));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pages, t] {
      for (size_t i = t; i < pages.size(); i += 4) {
        EXPECT_EQ(pages[i].view(), std::string(1000 + i, char('a' + i)));
        pages[i] = platform::PageBuffer();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Bodies of many sizes, each page dropped before the next is read (as a run
// on one thread does) or all held (as runs on several threads may): every
// body comes out whole, including those longer than one read of the file,
// one that takes over the read-ahead, and short ones after long ones.
TEST(PagePoolTest, ReaderPagesInReusedMemoryStayWhole) {
  const std::vector<size_t> sizes = {40,          300 * 1024,   5,
                                     1200 * 1024, 70,           9 * kMiB,
                                     17,          2 * kMiB + 3, 256 * 1024};
  std::vector<std::string> records;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string body = "<html>" + std::string(sizes[i], char('a' + i));
    records.push_back(
        Response("http://p/" + std::to_string(i),
                 Http("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", body)));
    bodies.push_back(std::move(body));
  }
  for (const std::string& archive : {Joined(records), GzipPerRecord(records)}) {
    for (const bool hold : {false, true}) {
      SCOPED_TRACE(std::string(archive.size() == Joined(records).size()
                                   ? "plain"
                                   : "gzip") +
                   (hold ? ", pages held" : ", pages dropped"));
      Reader reader(MemorySource(archive), 1 << 30);
      std::vector<Item> held;
      size_t n = 0;
      while (auto item = reader.Next()) {
        ASSERT_LT(n, bodies.size());
        const auto* page = std::get_if<Page>(&*item);
        ASSERT_NE(page, nullptr) << Describe(*item);
        EXPECT_TRUE(page->body.view() == bodies[n]) << "page " << n;
        ++n;
        if (hold) held.push_back(std::move(*item));
      }
      EXPECT_EQ(n, bodies.size());
      for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(std::get<Page>(held[i]).body.view() == bodies[i]);
      }
    }
  }
}

}  // namespace
}  // namespace quenlaris::warc
