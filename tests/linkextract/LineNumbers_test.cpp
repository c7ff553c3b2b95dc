// Line numbers of links after long runs of line feeds: the line index counts
// whole blocks of the page word by word, so runs that fill a block, span
// block boundaries or start at any byte alignment must still be counted
// exactly, in the text as read and inside blanked blocks alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <quenlaris/platform/MessageLoop.h>
#include "ExtractHarness.h"
#include "linkextract/PageScan.h"
#include "testing/TempDir.h"

namespace quenlaris {
namespace {

namespace fs = std::filesystem;

std::string Feeds(size_t count) { return std::string(count, '\n'); }

int32_t PlainLine(std::string_view page, size_t offset) {
  return static_cast<int32_t>(
      1 + std::count(page.begin(), page.begin() + offset, '\n'));
}

TEST(LineIndexTest, CountsLongRunsOfLineFeedsAtEveryAlignment) {
  for (size_t run : {255u, 256u, 257u, 511u, 512u, 513u, 2040u, 2048u, 5000u}) {
    for (size_t pad = 0; pad < 64; ++pad) {
      const std::string page = std::string(pad, 'x') + Feeds(run) + "<a>";
      detail::LineIndex index;
      index.Build(page);
      const detail::HiddenLineFeeds hidden(page.size());
      for (size_t at : {pad + run / 2, pad + run, page.size()}) {
        ASSERT_EQ(index.LineAt(page, hidden, at), PlainLine(page, at))
            << "run " << run << " after " << pad << " bytes, offset " << at;
      }
    }
  }
}

class LinkLineTest : public testing::TempDirTest {
 protected:
  void TearDown() override { platform::MessageLoop::Current().RunUntilIdle(); }
  // The nLinkLine of the only link of `bytes`, or -1.
  int32_t LinkLine(const std::string& bytes) {
    const fs::path path = dir_ / "page.html";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const std::vector<std::string> events =
        testing::RunExtraction(path.string(), testing::ExtractSettings{});
    if (events.size() != 2 || events[0].rfind("AddLinkToQueue\t", 0) != 0) {
      ADD_FAILURE() << "expected one link and Done, got " << events.size()
                    << " events";
      return -1;
    }
    // AddLinkToQueue, sURL, nDepth, sParentURL, nLinkLine, ...
    size_t field = 0;
    for (int i = 0; i < 4; ++i) field = events[0].find('\t', field) + 1;
    return std::stoi(events[0].substr(field));
  }
};

TEST_F(LinkLineTest, LinkAfterLongRunsOfLineFeeds) {
  const std::string link = "<a href=\"x.html\">";
  struct Case {
    std::string before;
    int32_t line;
  } cases[] = {
      {Feeds(256), 257},
      {"<html>\n" + Feeds(2040), 2042},
      {Feeds(255), 256},
      {Feeds(257), 258},
      {"abc" + Feeds(256) + "abc" + Feeds(256), 513},
      {Feeds(10000), 10001},
      {std::string(300, '\r') + Feeds(512), 513},
      // Line feeds hidden by blanking count as lines of the file.
      {"<!--" + Feeds(256) + "-->", 257},
      {"<script>" + Feeds(1000) + "</script>\n", 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PlainLine(c.before, c.before.size()));
    EXPECT_EQ(LinkLine(c.before + link), c.line);
  }
}

}  // namespace
}  // namespace quenlaris
