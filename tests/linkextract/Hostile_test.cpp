// Hostile pages at full size: each ends with Done or a numbered Error, reads
// nothing it must not, and reports what it finds. Bounded by construction:
// every page is linear work for the run. Runs on the test thread's loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include "ExtractHarness.h"
#include "testing/TempDir.h"

namespace quenlaris {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::ExtractSettings;
using testing::RunExtraction;
using Events = std::vector<std::string>;

constexpr size_t kMiB = 1 << 20;

class HostilePageTest : public testing::TempDirTest {
 protected:
  void TearDown() override { platform::MessageLoop::Current().RunUntilIdle(); }
  std::string Page(const std::string& bytes) {
    const fs::path path = dir_ / "page.html";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The events of a run, the last one checked to be Done.
  Events RunToDone(const std::string& bytes, const ExtractSettings& s = {}) {
    Events events = RunExtraction(Page(bytes), s);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) {
      EXPECT_EQ(events.back().substr(0, 5), "Done\t") << events.back();
    }
    return events;
  }
  // Field `index` (0-based, tab-separated) of an event line.
  static std::string Field(const std::string& event, int index) {
    size_t begin = 0;
    for (int i = 0; i < index; ++i) begin = event.find('\t', begin) + 1;
    return event.substr(begin, event.find('\t', begin) - begin);
  }
};

TEST_F(HostilePageTest, PageBeyondThePositionRangeFailsAtStep83Unread) {
  // A sparse file: 2 GiB and a little more on paper, nothing on disk.
  const fs::path path = dir_ / "huge.html";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (int64_t{1} << 31) + 10), 0);
  ::close(fd);
  EXPECT_EQ(RunExtraction(path.string(), {}), (Events{"Error\t6\t83"}));
}

TEST_F(HostilePageTest, FiftyMegabytesOfUnclosedTags) {
  std::string page;
  page.reserve(50 * kMiB);
  while (page.size() < 50 * kMiB) page += "<a";
  EXPECT_EQ(RunToDone(page).size(), 1u);
}

TEST_F(HostilePageTest, TenMegabytesOfQuotesInsideOneTag) {
  // An even count pairs up and hides nothing; an odd one leaves the tag
  // open to the end of the page. The value before them is found either way.
  for (size_t count : {10 * kMiB, 10 * kMiB + 1}) {
    SCOPED_TRACE(count);
    Events events = RunToDone("<a href=x.htm " + std::string(count, '"') + ">");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(Field(events[0], 1), "http://example.com/dir/x.htm");
  }
}

TEST_F(HostilePageTest, MegabyteLinksOfDotSegments) {
  std::string parents;
  while (parents.size() < kMiB) parents += "../";
  std::string currents;
  while (currents.size() < kMiB) currents += "./";
  for (const std::string* value : {&parents, &currents}) {
    Events events = RunToDone("<a href=\"" + *value + "x\">");
    ASSERT_EQ(events.size(), 2u);
    const std::string url = Field(events[0], 1);
    EXPECT_EQ(url.rfind("http://example.com/", 0), 0u) << url.substr(0, 80);
    EXPECT_EQ(url.back(), 'x');
    // Cleaning stops after its thousandth search: the rest stays.
    EXPECT_GT(url.size(), value->size() / 2);
    EXPECT_EQ(Field(events[0], 7).size(), value->size() + 1);
  }
}

TEST_F(HostilePageTest, HundredThousandCharacterReferencesInOneValue) {
  std::string value;
  for (int i = 0; i < 100000; ++i) value += "&#65;";
  Events events = RunToDone("<a href=\"" + value + "\">");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Field(events[0], 1),
            "http://example.com/dir/" + std::string(100000, 'A'));
  EXPECT_EQ(Field(events[0], 7), value);
}

TEST_F(HostilePageTest, NulBytesAndInvalidUtf8WithTheUtf8CodePage) {
  ExtractSettings s;
  s.nCodePage = 65001;
  const char kPage[] =
      "\0<a href=\"caf\xc3\xa9\0\xff\xfe\xc3(.htm\">\xed\xa0\x80"
      "<a href=\xf4\x90\x80\x80x.htm>";
  Events events = RunToDone(std::string(kPage, sizeof(kPage) - 1), s);
  ASSERT_EQ(events.size(), 3u);
  // Valid sequences decode; every other byte decodes as in Windows-1252.
  EXPECT_EQ(Field(events[0], 7),
            platform::Utf16ToUtf8(u"caf\u00e9\u0000\u00ff\u00fe\u00c3(.htm"sv));
  EXPECT_EQ(Field(events[0], 5), "11");  // byte positions all the same
  EXPECT_EQ(Field(events[0], 6), "24");
  EXPECT_EQ(Field(events[1], 7),
            platform::Utf16ToUtf8(u"\u00f4\u0090\u20ac\u20acx.htm"));
}

TEST_F(HostilePageTest, OneTwentyMegabyteLine) {
  std::string page = "<a href=first.htm>";
  page.reserve(20 * kMiB + 64);
  while (page.size() < 20 * kMiB) page += "<b class=\"c\">text</b> <i>x</i> ";
  page += "<a href=last.htm>";
  Events events = RunToDone(page);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Field(events[1], 1), "http://example.com/dir/last.htm");
  EXPECT_EQ(Field(events[1], 4), "1");
  EXPECT_EQ(Field(events[1], 6), std::to_string(page.size() - 1));
}

TEST_F(HostilePageTest, MegabyteBaseHref) {
  const std::string dir(kMiB, 'd');
  Events events = RunToDone("<base href=\"http://example.com/" + dir +
                            "/\"><a href=y.htm>");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Field(events[0], 1), "http://example.com/" + dir + "/y.htm");
}

TEST_F(HostilePageTest, ResourcesOfHugeStyleBlocksSrcsetsAndTags) {
  ExtractSettings s;
  s.bResources = true;
  s.links = {{"img", "srcset"}};
  std::string style = "<style>";
  while (style.size() < 20 * kMiB) style += "a{background:url(\"";  // unclosed
  EXPECT_EQ(RunToDone(style, s).size(), 1u);
  // A srcset of commas, read by the link type: no candidate in it.
  EXPECT_EQ(RunToDone("<img srcset=\"" + std::string(20 * kMiB, ',') + "\">", s)
                .size(),
            1u);
  std::string tags;
  while (tags.size() < 20 * kMiB) tags += "<script src=\"<p style=url(";
  EXPECT_EQ(RunToDone(tags, s).size(), 1u);
  // Many resources: each on its own line, the last one's line counted.
  std::string many;
  size_t rules = 0;
  for (; many.size() < 4 * kMiB; ++rules) {
    many += "<p style='background:url(x.png)'>\n";
  }
  const Events events = RunToDone(many, s);
  ASSERT_EQ(events.size(), rules + 1);
  EXPECT_EQ(Field(events[rules - 1], 4), std::to_string(rules));
}

}  // namespace
}  // namespace quenlaris
