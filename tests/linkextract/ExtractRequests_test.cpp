// CExtractLinks requests and the values they lead to: each Extract call's
// arguments go with its own deferred start, a relative BASE is resolved
// against the page URL, and character references beyond 16 bits decode to
// surrogate pairs in link values and refresh targets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/startup/MStartAsync.h>
#include "ExtractHarness.h"
#include "testing/TempDir.h"

namespace quenlaris {
namespace {

namespace fs = std::filesystem;
using platform::Collection;
using platform::MakeRef;
using platform::MessageLoop;
using platform::Ref;
using platform::Utf8ToUtf16;
using platform::Variant;
using testing::ExtractSettings;
using testing::FormatEvents;
using testing::RecordingSink;
using testing::RunExtraction;
using testing::StartExtraction;
using Events = std::vector<std::string>;

class ExtractRequestsTest : public testing::TempDirTest {
 protected:
  void TearDown() override { MessageLoop::Current().RunUntilIdle(); }

  std::string Page(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

Ref<Collection> AnchorLinks() {
  auto link_types = MakeRef<Collection>();
  auto link_type = MakeRef<LinkTypes>();
  link_type->set_sTag(u"a");
  link_type->set_sAttribute(u"href");
  link_types->Add(Variant(link_type));
  return link_types;
}

std::string Link(const std::string& url, int depth, const std::string& parent,
                 int line, int start, int end, const std::string& orig) {
  return "AddLinkToQueue\t" + url + "\t" + std::to_string(depth) + "\t" +
         parent + "\t" + std::to_string(line) + "\t" + std::to_string(start) +
         "\t" + std::to_string(end) + "\t" + orig;
}

TEST_F(ExtractRequestsTest, TwoExtractsBeforeTheTickRunEachWithItsOwnSettings) {
  const std::string first = Page("first.html", "<a href=first.htm?q=1>");
  const std::string second = Page("second.html", "<a href=second.htm?q=2>");
  auto sink = MakeRef<RecordingSink>();
  auto extractor = MakeRef<CExtractLinks>();
  extractor->Events()->Connect(sink);
  // Different page, URL, depth, domains and strip setting per call.
  extractor->Extract(Utf8ToUtf16(first), u"http://one.test/a/p.html",
                     Variant(AnchorLinks()), 0, 0, 0, 3, 0, u"one.test",
                     u"one.test", 0, 0, 0);
  extractor->Extract(Utf8ToUtf16(second), u"http://two.test/b/p.html",
                     Variant(AnchorLinks()), 0, -1, 0, 1, 0, u"two.test",
                     u"two.test", 0, 0, -1);
  ASSERT_NE(MStartAsync::StartQueue(), nullptr);
  EXPECT_EQ(MStartAsync::StartQueue()->Count(), 2)
      << "the object is queued once per call";
  EXPECT_TRUE(sink->calls.empty()) << "Extract returns before the run";
  MessageLoop::Current().RunUntilIdle();
  const std::string first_link =
      Link("http://one.test/a/first.htm?q=1", 3, "http://one.test/a/p.html", 1,
           9, 21, "first.htm?q=1");
  const std::string second_link =
      Link("http://two.test/b/second.htm", 0, "http://two.test/b/p.html", 1, 9,
           22, "second.htm?q=2");
  // The tick starts the first call; when the queue's timer comes due again
  // during that run's yield (a slow machine), the second run starts nested
  // there and reports first. Either way each call runs once, with its own
  // page and settings.
  const Events in_order{first_link, "Done\tFalse", second_link, "Done\tFalse"};
  const Events nested{second_link, "Done\tFalse", first_link, "Done\tFalse"};
  const Events events = FormatEvents(*sink);
  EXPECT_TRUE(events == in_order || events == nested)
      << ::testing::PrintToString(events);

  // The fields hold the last call's arguments: a start with nothing pending
  // runs with them.
  sink->calls.clear();
  extractor->Start();
  EXPECT_EQ(FormatEvents(*sink), (Events{second_link, "Done\tFalse"}));
}

TEST_F(ExtractRequestsTest, ExtractDuringARunGoesWithItsOwnStart) {
  const std::string outer =
      Page("outer.html", "<a href=o1.htm><a href=o2.htm>");
  const std::string inner = Page("inner.html", "<a href=i1.htm>");
  auto sink = MakeRef<RecordingSink>();
  Ref<CExtractLinks> extractor;
  bool queued = false;
  sink->reaction = [&](std::u16string_view name, std::span<Variant>) {
    if (name != u"AddLinkToQueue" || queued) return;
    queued = true;
    extractor->Extract(Utf8ToUtf16(inner), u"http://other.test/x/y.html",
                       Variant(AnchorLinks()), 0, 0, 0, 5, 0, u"other.test",
                       u"other.test", 0, 0, 0);
  };
  extractor = StartExtraction(outer, ExtractSettings{}, sink);
  MessageLoop::Current().RunUntilIdle();
  const std::string page = "http://example.com/dir/page.html";
  const Events events = FormatEvents(*sink);
  // Whether the second run nests in the first or follows it, the first run
  // keeps its own URL and depth after the call, and the second has its own.
  const std::string o2 =
      Link("http://example.com/dir/o2.htm", 1, page, 1, 24, 29, "o2.htm");
  const std::string i1 = Link("http://other.test/x/i1.htm", 5,
                              "http://other.test/x/y.html", 1, 9, 14, "i1.htm");
  EXPECT_NE(std::find(events.begin(), events.end(), o2), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), i1), events.end());
  EXPECT_EQ(std::count(events.begin(), events.end(), "Done\tFalse"), 2);
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(ExtractRequestsTest, RelativeBaseResolvesAgainstThePageUrl) {
  struct Case {
    const char* base;
    const char* link;
  } cases[] = {
      {".", "http://example.com/wiki/img/x.png"},
      {"./", "http://example.com/wiki/img/x.png"},
      {" ./sub/\n", "http://example.com/wiki/sub/img/x.png"},
      {"../rel/", "http://example.com/rel/img/x.png"},
      {"..", "http://example.com/img/x.png"},
      {"/shop/", "http://example.com/shop/img/x.png"},
      // Without a scheme and not a path: a host name, as before.
      {"example.com/other/", "http://example.com/other/img/x.png"},
      {"www.example.com", "http://www.example.com/img/x.png"},
  };
  ExtractSettings settings;
  settings.url = "http://example.com/wiki/Page.html";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const std::string page =
        Page("base.html", std::string("<base href=\"") + c.base +
                              "\">\n<a href=\"img/x.png\">");
    const Events events = RunExtraction(page, settings);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].substr(0, events[0].find('\t', 15)),
              std::string("AddLinkToQueue\t") + c.link);
    EXPECT_EQ(events[1], "Done\tTrue");
  }
}

TEST_F(ExtractRequestsTest, CharactersBeyondSixteenBitsKeepTheRunGoing) {
  const std::string parent = "http://example.com/dir/page.html";
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600 in UTF-8
  const std::string path =
      Page("smile.html",
           "<meta http-equiv=refresh content=\"0; URL=r-&#x1F600;.html\">\n"
           "<a href=\"smile-&#128512;.html\">\n"
           "<a href=\"max-&#x10FFFF;.html\">\n"
           "<a href=\"after.html\">");
  const Events events = RunExtraction(path, ExtractSettings{});
  EXPECT_EQ(events,
            (Events{Link("http://example.com/dir/r-" + smile + ".html", 1,
                         parent, 1, 18, 24, "r-&#x1F600;.html"),
                    Link("http://example.com/dir/smile-" + smile + ".html", 1,
                         parent, 2, 70, 89, "smile-&#128512;.html"),
                    Link("http://example.com/dir/max-\xF4\x8F\xBF\xBF.html", 1,
                         parent, 3, 102, 120, "max-&#x10FFFF;.html"),
                    Link("http://example.com/dir/after.html", 1, parent, 4, 133,
                         142, "after.html"),
                    "Done\tTrue"}));

  // Beyond the last code point, and beyond 32 bits, the run still ends.
  EXPECT_EQ(RunExtraction(Page("beyond.html",
                               "<a href=\"x-&#x110000;.html\"><a href=y.html>"),
                          ExtractSettings{}),
            (Events{"Error\t5\t212"}));
  EXPECT_EQ(RunExtraction(Page("overflow.html",
                               "<a href=\"x-&#5000000000;.html\"><a href=y>"),
                          ExtractSettings{}),
            (Events{"Error\t6\t212"}));
}

}  // namespace
}  // namespace quenlaris
