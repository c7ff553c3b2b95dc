// The one scan for all link types against each pair's own series of
// searches: the scan alone (also when it stops at its memory bound), and
// whole runs whose link types the host changes while they run. Runs on the
// test thread's loop.
#include "linkextract/LinkScan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/RuntimeError.h>
#include "ExtractHarness.h"
#include "linkextract/PageScan.h"
#include "testing/HostLinkType.h"
#include "testing/TempDir.h"
#include "testing/TestObjects.h"

namespace quenlaris {
namespace {

namespace fs = std::filesystem;
using detail::FoundValue;
using detail::LinkScan;
using detail::PairNames;
using platform::Collection;
using platform::MakeRef;
using platform::MessageLoop;
using platform::Ref;
using platform::Variant;
using testing::LinkTypesOf;
using testing::RecordingSink;
using Pair = testing::LinkPair;
using Change = testing::LinkTypeChange;

// One pair's series as the run's own search makes it, step by step: find
// "<" and the tag from the search position, cut the tag at its end, take
// the first non-empty value of the attribute; the next search starts behind
// the tag. From the 1-based position `from`.
std::vector<FoundValue> Series(std::string_view page, std::string_view tag,
                               std::string_view attribute, uint32_t from = 1) {
  std::vector<FoundValue> found;
  size_t pos = from;
  while (pos != 0) {
    const size_t lt = detail::FindTagOpen(page, tag, pos - 1);
    if (lt == detail::kNotFound) break;
    const size_t gt = detail::FindTagClose(page, lt);
    const std::string_view text = gt == detail::kNotFound
                                      ? page.substr(lt + 1)
                                      : page.substr(lt + 1, gt - lt - 1);
    pos = gt == detail::kNotFound ? 0 : gt + 2;
    const std::string_view name = text.substr(0, text.find_first_of(" \t\r\n"));
    if (text.empty() || !platform::EqualsIgnoreAsciiCase(name, tag)) continue;
    int32_t nPos =
        name.size() < text.size() ? static_cast<int32_t>(name.size()) + 1 : 0;
    int32_t step = 0;
    while (nPos != 0) {
      const std::string_view piece = detail::NextAttribute(text, nPos, step);
      const size_t equals = piece.find('=');
      if (equals == std::string_view::npos ||
          !platform::EqualsIgnoreAsciiCase(
              detail::TrimBlanks(piece.substr(0, equals)), attribute)) {
        continue;
      }
      const std::string_view value =
          detail::TrimBlanksAndQuotes(piece.substr(equals + 1));
      if (value.empty()) continue;
      found.push_back({static_cast<uint32_t>(value.data() - page.data()),
                       static_cast<uint32_t>(value.size()),
                       static_cast<uint32_t>(pos)});
      break;
    }
  }
  return found;
}

// Pieces that make tags of several names meet, nest inside quoted values,
// stay open, and sit in comments and scripts.
const char* const kPieces[] = {"<a href=x.htm>",
                               "<A HREF='y z.htm'>",
                               "<a",
                               " href=",
                               "href",
                               "<img src=i.png>",
                               "<area href=\"m.htm\">",
                               "<abbr href=no.htm>",
                               "<a title=\"<img src=in.png>\" href=after.htm>",
                               "<iframe src=f.htm>",
                               "<frame src=g.htm >",
                               "<link href=s.css>",
                               "'",
                               "\"",
                               ">",
                               "<",
                               "=",
                               " ",
                               "\n",
                               "<!--",
                               "-->",
                               "<script>",
                               "</script>",
                               "&amp;",
                               "x.htm",
                               "<a nowrap href=b.htm>",
                               "<a href=\"\" href=c.htm>",
                               "<img src=\"",
                               "<a title='>' href=q.htm>",
                               "<A\tHREF=t.htm>",
                               "< href=e.htm>",
                               "?q#f"};

std::string GeneratedPage(std::mt19937& random, size_t pieces) {
  std::string page;
  for (size_t i = 0; i < pieces; ++i) {
    page += kPieces[random() % std::size(kPieces)];
  }
  return page;
}

// Tags that share a first letter or a prefix, a pair given twice in other
// cases, an empty tag name, a name with a blank, an attribute of a tag that
// another pair also reads.
const std::vector<Pair> kPairs = {
    {u"a", u"href"},     {u"img", u"src"},   {u"area", u"href"},
    {u"iframe", u"src"}, {u"frame", u"src"}, {u"link", u"href"},
    {u"A", u"HREF"},     {u"a", u"title"},   {u"", u"href"},
    {u"a b", u"href"},   {u"abbr", u"href"}};

std::vector<std::optional<PairNames>> NamesOf(const std::vector<Pair>& pairs) {
  std::vector<std::optional<PairNames>> names;
  for (const Pair& pair : pairs) {
    names.push_back(PairNames{detail::EncodeForPage(pair.tag, 1252),
                              detail::EncodeForPage(pair.attribute, 1252)});
  }
  return names;
}

TEST(LinkScanTest, FindsWhatEachPairsOwnSeriesFinds) {
  std::mt19937 random(12);
  const auto names = NamesOf(kPairs);
  for (int round = 0; round < 400; ++round) {
    const std::string page = GeneratedPage(random, 1 + random() % 60);
    SCOPED_TRACE(page);
    LinkScan scan;
    scan.Run(page, names);
    for (size_t i = 0; i < kPairs.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(scan.Scanned(i));
      const std::vector<FoundValue> want =
          Series(page, *names[i]->tag, *names[i]->attribute);
      EXPECT_EQ(
          std::vector<FoundValue>(scan.Values(i).begin(), scan.Values(i).end()),
          want);
      EXPECT_EQ(scan.ResumeAfterValues(i), 0u);
    }
  }
}

TEST(LinkScanTest, StoppedAtItsBoundTheSeriesGoOnWhereItStopped) {
  std::mt19937 random(34);
  const auto names = NamesOf(kPairs);
  for (int round = 0; round < 200; ++round) {
    const std::string page = GeneratedPage(random, 20 + random() % 60);
    SCOPED_TRACE(page);
    for (const size_t bound : {0u, 11u, 13u, 20u, 40u}) {
      SCOPED_TRACE(bound);
      LinkScan scan;
      scan.Run(page, names, bound);
      for (size_t i = 0; i < kPairs.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<FoundValue> got(scan.Values(i).begin(),
                                    scan.Values(i).end());
        if (const uint32_t resume = scan.ResumeAfterValues(i); resume != 0) {
          for (const FoundValue& more :
               Series(page, *names[i]->tag, *names[i]->attribute, resume)) {
            got.push_back(more);
          }
        }
        EXPECT_EQ(got, Series(page, *names[i]->tag, *names[i]->attribute));
      }
    }
  }
}

// A scan kept from page to page (as an extractor keeps it) finds on each
// page what a new one finds: after pages with other pairs, and after a page
// where it stopped at its bound.
TEST(LinkScanTest, AKeptScanFindsOnEveryPageWhatTheSeriesFind) {
  std::mt19937 random(56);
  const auto all = NamesOf(kPairs);
  const auto some = NamesOf({{u"img", u"src"}, {u"a", u"href"}});
  LinkScan kept;
  for (int round = 0; round < 300; ++round) {
    const std::string page = GeneratedPage(random, 1 + random() % 60);
    const auto& names = random() % 4 == 0 ? some : all;
    const size_t bound =
        random() % 3 == 0 ? random() % 20 : LinkScan::kMaxValues;
    SCOPED_TRACE(page);
    SCOPED_TRACE(bound);
    kept.Run(page, names, bound);
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(kept.Scanned(i));
      std::vector<FoundValue> got(kept.Values(i).begin(), kept.Values(i).end());
      if (const uint32_t resume = kept.ResumeAfterValues(i); resume != 0) {
        for (const FoundValue& more :
             Series(page, *names[i]->tag, *names[i]->attribute, resume)) {
          got.push_back(more);
        }
      }
      EXPECT_EQ(got, Series(page, *names[i]->tag, *names[i]->attribute));
    }
  }
}

TEST(LinkScanTest, PairsLeftOutOrUnwritableInThePage) {
  const std::string page = "<a href=x.htm>< href=y.htm>";
  std::vector<std::optional<PairNames>> names = {
      std::nullopt, PairNames{std::nullopt, "href"},
      PairNames{"a", std::nullopt}, PairNames{"", "href"}};
  LinkScan scan;
  scan.Run(page, names);
  EXPECT_FALSE(scan.Scanned(0));
  EXPECT_TRUE(scan.Values(1).empty());
  EXPECT_TRUE(scan.Values(2).empty());
  // An empty tag name opens at every "<"; only a tag whose text begins with
  // a blank is one of that name.
  ASSERT_EQ(scan.Values(3).size(), 1u);
  EXPECT_EQ(page.substr(scan.Values(3)[0].offset, scan.Values(3)[0].length),
            "y.htm");
}

class OnePassRunTest : public testing::TempDirTest {
 protected:
  void TearDown() override { MessageLoop::Current().RunUntilIdle(); }

  // The events of one run over `page` with `pairs`, the host applying
  // `changes` as the run goes.
  std::vector<std::string> Run(const std::string& page,
                               const std::vector<Pair>& pairs,
                               const std::vector<Change>& changes, bool host) {
    const fs::path path = dir_ / "page.html";
    std::ofstream(path, std::ios::binary) << page;
    Ref<Collection> types = LinkTypesOf(pairs, host);
    auto sink = MakeRef<RecordingSink>();
    sink->reaction = testing::ChangingLinkTypes(types, changes, host);
    auto extractor = MakeRef<CExtractLinks>();
    extractor->Events()->Connect(sink);
    extractor->Extract(platform::Utf8ToUtf16(path.string()),
                       u"http://example.com/dir/p.html", Variant(types), 0, 0,
                       0, 2, 1, u"example.com", u"example.com", 0, -1, 0);
    MessageLoop::Current().RunUntilIdle();
    return testing::FormatEvents(*sink);
  }
};

TEST_F(OnePassRunTest, SameEventsAsSearchingEachPair) {
  std::mt19937 random(56);
  const std::u16string kTexts[] = {u"a",   u"img",  u"A",     u"area", u"",
                                   u"src", u"href", u"title", u"link"};
  for (int round = 0; round < 300; ++round) {
    const std::string page = GeneratedPage(random, 1 + random() % 80);
    std::vector<Pair> pairs;
    for (size_t n = random() % 8; n > 0; --n) {
      pairs.push_back(kPairs[random() % kPairs.size()]);
    }
    // Every third round runs untouched; the others change the link types
    // once or twice on the way.
    std::vector<Change> changes;
    for (int n = round % 3 == 0 ? 0 : 1 + static_cast<int>(random() % 2); n > 0;
         --n) {
      Change change;
      change.after = 1 + static_cast<int>(random() % 6);
      change.kind = static_cast<Change::Kind>(random() % 5);
      change.item = 1 + static_cast<int32_t>(random() % 4);
      change.text = kTexts[random() % std::size(kTexts)];
      change.on_yield = random() % 2 == 0;
      changes.push_back(change);
    }
    SCOPED_TRACE(page);
    SCOPED_TRACE(round);
    EXPECT_EQ(Run(page, pairs, changes, false),
              Run(page, pairs, changes, true));
  }
}

TEST_F(OnePassRunTest, AChangedPairGoesOnFromWhereItsSeriesStands) {
  const std::string page =
      "<a href=1.htm><img src=2.png><a href=3.htm><img src=4.png>"
      "<a href=5.htm>";
  const std::vector<Pair> pairs = {{u"a", u"href"}, {u"img", u"src"}};
  // After the first link the first pair becomes img/src: its series goes on
  // behind the first A tag and finds both images; the second pair is
  // img/src as before.
  const std::vector<Change> changes = {
      {1, Change::kTag, 1, u"img", false},
      {1, Change::kAttribute, 1, u"src", false}};
  const std::vector<std::string> events = Run(page, pairs, changes, false);
  EXPECT_EQ(events, Run(page, pairs, changes, true));
  std::vector<std::string> values;
  for (const std::string& event : events) {
    values.push_back(event.substr(event.rfind('\t') + 1));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"1.htm", "2.png", "4.png",
                                              "2.png", "4.png", "False"}));
}

}  // namespace
}  // namespace quenlaris
