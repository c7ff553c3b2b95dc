// CExtractLinks behaviour beyond the page fixtures: file and step failures,
// sinks that fail or assign, by-name calls, the depth rules, runs queued
// twice or nested, and hostile pages. Runs on the test thread's message loop.
#include <quenlaris/linkextract/CExtractLinks.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quenlaris/linkextract/LinkTypes.h>
#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/Collection.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/PageFile.h>
#include <quenlaris/platform/RuntimeError.h>
#include "ExtractHarness.h"
#include "testing/Gzip.h"
#include "testing/HostLinkType.h"
#include "testing/TempDir.h"

namespace quenlaris {
namespace {

namespace fs = std::filesystem;
using platform::Collection;
using platform::MakeRef;
using platform::MessageLoop;
using platform::Ref;
using platform::RuntimeError;
using platform::Utf8ToUtf16;
using platform::Variant;
using testing::ExtractSettings;
using testing::FormatEvents;
using testing::RecordingSink;
using testing::RunExtraction;
using testing::StartExtraction;
using Events = std::vector<std::string>;

const std::string kPageUrl = "http://example.com/dir/page.html";

std::string Link(const std::string& value, int line, int start, int end,
                 const std::string& orig, int depth = 1,
                 const std::string& parent = kPageUrl) {
  return "AddLinkToQueue\thttp://example.com/dir/" + value + "\t" +
         std::to_string(depth) + "\t" + parent + "\t" + std::to_string(line) +
         "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\t" +
         orig;
}

// A directory of its own for each test, removed afterwards.
class ExtractTest : public testing::TempDirTest {
 protected:
  // Drains the loop so that any run still queued ends before the test directory goes away.
  void TearDown() override { MessageLoop::Current().RunUntilIdle(); }

  std::string Page(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // Written in binary so the bytes, and therefore every position a test expects, reach the file
    // unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

// All these failures come out as one Error event with a number and step 82. The cases differ only
// in the number, and an empty file is not a failure.
TEST_F(ExtractTest, PageFileFailuresAreNumberedErrors) {
  const std::string missing = (dir_ / "missing.html").string();
  const std::string locked = Page("locked.html", "<a href=x.htm>");
  ::chmod(locked.c_str(), 0);
  const std::string huge = (dir_ / "huge.html").string();
  {
    // A sparse file just beyond the 32-bit position range: refused unread.
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file, so no data is written. At INT32_MAX + 2 bytes, its last
    // 1-based position no longer fits an int32.
    ASSERT_EQ(::ftruncate(fd, off_t{INT32_MAX} + 2), 0);
    ::close(fd);
  }
  struct Case {
    const char* why;
    std::string path;
    Events events;
    bool needs_permissions;
  } cases[] = {
      {"a missing page is reported and not created",
       missing,
       {"Error\t53\t82"},
       false},
      {"a directory cannot be read", dir_.string(), {"Error\t75\t82"}, false},
      {"no read permission", locked, {"Error\t70\t82"}, true},
      {"an empty file is an empty page",
       Page("empty.html", ""),
       {"Done\tFalse"},
       false},
      {"a page beyond 32-bit positions overflows",
       huge,
       {"Error\t6\t83"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Mode 0 does not stop root, so that case could not fail and is skipped.
    if (c.needs_permissions && ::geteuid() == 0) continue;  // root reads all
    EXPECT_EQ(RunExtraction(c.path, ExtractSettings{}), c.events);
  }
  // Reading a missing page must not create it as a side effect.
  EXPECT_FALSE(fs::exists(missing));
}

using quenlaris::testing::Gzip;

TEST_F(ExtractTest, GzipPageFailuresSayWhatIsWrong) {
  const std::string good = Gzip("<a href=\"x.html\">x</a>\n");
  std::string corrupt = good;
  // The last 8 bytes of a gzip file are the CRC-32 and then the size. Flipping one bit of the
  // first one breaks only the checksum.
  corrupt[corrupt.size() - 8] ^= 1;  // the checksum
  // The number and step stay those of a file that cannot be read; the
  // event's description says why.
  EXPECT_EQ(RunExtraction(Page("cut.gz", good.substr(0, good.size() - 3)),
                          ExtractSettings{}),
            Events{"Error\t75\t83\ttruncated gzip data"});
  EXPECT_EQ(RunExtraction(Page("bad.gz", corrupt), ExtractSettings{}),
            Events{"Error\t75\t83\tcorrupt gzip data"});
  // Bytes after a complete gzip member are not ignored; they make the whole file corrupt.
  EXPECT_EQ(RunExtraction(Page("junk.gz", good + "<html>"), ExtractSettings{}),
            Events{"Error\t75\t83\tcorrupt gzip data"});
  // With the intact file, positions count bytes of the inflated page: the value spans 10 to 15, as
  // in the plain page.
  EXPECT_EQ(RunExtraction(Page("good.gz", good), ExtractSettings{}),
            (Events{Link("x.html", 1, 10, 15, "x.html"), "Done\tTrue"}));
}

// The compressed file is larger than the page, so a limit equal to the page size passes only if
// the limit is applied to the inflated bytes.
TEST_F(ExtractTest, GzipPageLimitCountsTheInflatedPage) {
  // A page that does not compress: its gzip form is longer than itself.
  std::string page = "<a href=\"x.html\">x</a><!--";
  uint32_t x = 7;
  while (page.size() < 5000) {
    // A linear congruential step whose top byte is taken. The bytes are hard to compress and the
    // same on every run.
    x = x * 1664525u + 1013904223u;
    const auto byte = static_cast<char>(x >> 24);
    // Every byte but those that could end the comment.
    page.push_back(byte == '-' || byte == '>' ? ' ' : byte);
  }
  page += "-->";
  const std::string gzip = Gzip(page);
  ASSERT_GT(gzip.size(), page.size());
  const std::string path = Page("p.html.gz", gzip);
  platform::PageFile::SetSizeLimit(static_cast<int64_t>(page.size()));
  const Events within = RunExtraction(path, ExtractSettings{});
  platform::PageFile::SetSizeLimit(static_cast<int64_t>(page.size()) - 1);
  const Events over = RunExtraction(path, ExtractSettings{});
  platform::PageFile::SetSizeLimit(platform::PageFile::kMaxSizeLimit);
  EXPECT_EQ(within,
            (Events{Link("x.html", 1, 10, 15, "x.html"), "Done\tTrue"}));
  EXPECT_EQ(over, Events{"Error\t6\t83"});
}

TEST_F(ExtractTest, PageCharsetAutoKeepsEveryValue) {
  ExtractSettings settings;
  settings.nCodePage = platform::kCodePageAuto;
  struct Case {
    std::string page;
    Events events;
    const char* why;
  };
  const Case cases[] = {
      {"<meta charset=windows-1258><a href=\"a\">1</a>\n"
       "<a href=\"abc.html\">2</a>",
       {Link("a", 1, 37, 37, "a"), Link("abc.html", 2, 55, 62, "abc.html"),
        "Done\tTrue"},
       "a value of one letter, once held back, ended the search"},
      {"<meta charset=windows-1255><a href=\"/\xf9\xec\xe5\xed\">1</a>",
       {"AddLinkToQueue\thttp://example.com/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"
        "\t1\thttp://example.com/dir/page.html\t1\t37\t41\t/\xd7\xa9\xd7\x9c"
        "\xd7\x95\xd7\x9d",
        "Done\tFalse"},
       "the last letter of a Hebrew value"},
      // In the page's UTF-8 form the kanji take three bytes each and the
      // escape sequences none: "<a href=\"" ends at byte 35, the value is
      // "/\xe3\x80\x81x.html" (bytes 36 to 45), the next one 63 to 68.
      {"<meta charset=iso-2022-jp><a href=\"/\x1b$B!\"\x1b(Bx.html\">a</a>\n"
       "<a href=\"b.html\">b</a>",
       {"AddLinkToQueue\thttp://example.com/\xe3\x80\x81x.html\t1\t"
        "http://example.com/dir/page.html\t1\t36\t45\t/\xe3\x80\x81x.html",
        Link("b.html", 2, 63, 68, "b.html"), "Done\tTrue"},
       "a quote byte inside a kanji ended the value"},
      {"<meta charset=hz-gb-2312><a href=\"~{VP~}.html\">a</a>",
       {Link("\xe4\xb8\xad.html", 1, 35, 42, "\xe4\xb8\xad.html"),
        "Done\tFalse"},
       "HZ"},
      {"<meta charset=utf-7><a href+AD0AIg-u.html+ACI->a</a>",
       {Link("u.html", 1, 30, 35, "u.html"), "Done\tFalse"},
       "UTF-7 writing the markup itself in base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RunExtraction(Page("p.html", c.page), settings), c.events);
  }
}

// Runs `page` with `link_types` given as is, and the refresh/first link of
// the page to show where in the run the failure came.
Events RunWithLinkTypes(const std::string& path, Variant link_types) {
  // Calls Extract directly so that link_types reaches the object without conversion. The arguments
  // after it are three zero flags, depth 1, external depth 0, equal current and initial domains,
  // and three more zero flags.
  auto sink = MakeRef<RecordingSink>();
  auto extractor = MakeRef<CExtractLinks>();
  extractor->Events()->Connect(sink);
  extractor->Extract(Utf8ToUtf16(path), Utf8ToUtf16(kPageUrl), link_types, 0, 0,
                     0, 1, 0, u"example.com", u"example.com", 0, 0, 0);
  MessageLoop::Current().RunUntilIdle();
  return FormatEvents(*sink);
}

// The refresh link is reported before the link types are read, so its event proves the failure
// came later. A wrong type gives 13 and an unset or empty value gives 91, both at step 202.
TEST_F(ExtractTest, LinkTypesThatAreNoCollectionFailAtStep202) {
  const std::string path =
      Page("p.html", "<meta name=refresh content='0;URL=r.htm'><a href=x.htm>");
  const std::string refresh = Link("r.htm", 1, 12, 18, "r.htm");
  auto not_a_collection = MakeRef<LinkTypes>();
  struct Case {
    const char* why;
    Variant link_types;
    Events events;
  } cases[] = {
      {"a string", Variant(u"a:href"), {refresh, "Error\t13\t202"}},
      {"an object of another class",
       Variant(not_a_collection),
       {refresh, "Error\t13\t202"}},
      {"a reference not set", Variant::Nothing(), {refresh, "Error\t91\t202"}},
      {"nothing at all", Variant(), {refresh, "Error\t91\t202"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RunWithLinkTypes(path, c.link_types), c.events);
  }
}

TEST_F(ExtractTest, ItemWithoutTagPropertyFailsAtStep205) {
  const std::string path = Page("p.html", "<a href=x.htm>");
  auto link_types = MakeRef<Collection>();
  // An item that is itself a Collection has no sTag property, so the run fails with 438 at step
  // 205 before any link is reported.
  link_types->Add(Variant(MakeRef<Collection>()));
  EXPECT_EQ(RunWithLinkTypes(path, Variant(link_types)),
            (Events{"Error\t438\t205"}));
}

TEST_F(ExtractTest, TagNamesMatchOnlyWhole) {
  // Only "<A\thref=tab.htm>" yields a link. The match ignores case, and a tab ends the name. Its
  // value starts after 34 bytes, at 35, and ends at 41.
  const std::string path = Page(
      "p.html", "< a href=blank.htm><a>< a><A\thref=tab.htm><abbr href=x>");
  auto link_types = MakeRef<Collection>();
  for (const char16_t* tag : {u" a", u"a"}) {
    auto link_type = MakeRef<LinkTypes>();
    link_type->set_sTag(tag);
    link_type->set_sAttribute(u"href");
    link_types->Add(Variant(link_type));
  }
  EXPECT_EQ(RunWithLinkTypes(path, Variant(link_types)),
            (Events{Link("tab.htm", 1, 35, 41, "tab.htm"), "Done\tFalse"}))
      << "a name with a blank matches no tag; a tab ends a name";
}

// Each failure stops the run without Done. 1114112 is 0x110000, one past the last Unicode code
// point. A value failing at step 212 still leaves the earlier link reported, while the refresh
// target fails at step 194 before any link.
TEST_F(ExtractTest, FailuresInsideTheRunCarryTheirStep) {
  struct Case {
    const char* why;
    std::string page;
    int32_t depth;
    Events events;
  } cases[] = {
      {"a character reference out of range while decoding a value",
       "<a href=a.htm><a href='&#1114112;'><a href=b.htm>",
       1,
       {Link("a.htm", 1, 9, 13, "a.htm"), "Error\t5\t212"}},
      {"the same in the refresh target",
       "<meta name=refresh content='0;URL=&#1114112;'><a href=b.htm>",
       1,
       {"Error\t5\t194"}},
      {"the smallest depth cannot be decreased for a link",
       "<a href=a.htm>",
       INT32_MIN,
       {"Error\t6\t228"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ExtractSettings settings;
    settings.nCurrentDepth = c.depth;
    EXPECT_EQ(RunExtraction(Page("p.html", c.page), settings), c.events);
  }
}

// A sink that throws during AddLinkToQueue ends the run with an Error at step 228 and no later
// link. The number comes from the kind of exception.
TEST_F(ExtractTest, ExceptionsFromSinksBecomeErrorEvents) {
  const std::string path = Page("p.html", "<a href=a.htm><a href=b.htm>");
  struct Case {
    const char* why;
    std::function<void()> fail;
    std::string error;
  } cases[] = {
      {"a run-time error keeps its number", [] { throw RuntimeError(70); },
       "Error\t70\t228"},
      {"out of memory is 7", [] { throw std::bad_alloc(); }, "Error\t7\t228"},
      {"anything else is an internal error",
       [] { throw std::logic_error("host bug"); }, "Error\t51\t228"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto sink = MakeRef<RecordingSink>();
    // Captures c by reference; that is sound because the case outlives RunUntilIdle in this
    // iteration.
    sink->reaction = [&](std::u16string_view name, std::span<Variant>) {
      if (name == u"AddLinkToQueue") c.fail();
    };
    StartExtraction(path, ExtractSettings{}, sink);
    MessageLoop::Current().RunUntilIdle();
    EXPECT_EQ(FormatEvents(*sink),
              (Events{Link("a.htm", 1, 9, 13, "a.htm"), c.error}));
  }
}

TEST_F(ExtractTest, HostRemovingLinkTypesDuringTheRunFailsAtStep232) {
  const std::string path = Page("p.html", "<a href=a.htm><a href=b.htm>");
  auto link_types = MakeRef<Collection>();
  auto link_type = MakeRef<LinkTypes>();
  link_type->set_sTag(u"a");
  link_type->set_sAttribute(u"href");
  link_types->Add(Variant(link_type));
  auto sink = MakeRef<RecordingSink>();
  sink->reaction = [&](std::u16string_view name, std::span<Variant>) {
    // The collection is emptied during the first event. The next lookup fails with 9 at step 232,
    // so the run reads the collection again rather than keeping a copy of it.
    if (name == u"AddLinkToQueue") link_types->Remove(1);
  };
  auto extractor = MakeRef<CExtractLinks>();
  extractor->Events()->Connect(sink);
  extractor->Extract(Utf8ToUtf16(path), Utf8ToUtf16(kPageUrl),
                     Variant(link_types), 0, 0, 0, 1, 0, u"example.com",
                     u"example.com", 0, 0, 0);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(FormatEvents(*sink),
            (Events{Link("a.htm", 1, 9, 13, "a.htm"), "Error\t9\t232"}));
}

// Any object with readable sTag and sAttribute serves as a link type.
TEST_F(ExtractTest, LinkTypePropertiesAreReadBeforeEverySearch) {
  const std::string path = Page(
      "p.html", "<a href=1.htm title=t1.htm>\n<a href=2.htm title=t2.htm>");
  auto host_type = MakeRef<testing::HostLinkType>(u"a", u"href");
  auto link_types = MakeRef<Collection>();
  link_types->Add(Variant(host_type));
  auto sink = MakeRef<RecordingSink>();
  sink->reaction = [&](std::u16string_view name, std::span<Variant>) {
    if (name == u"AddLinkToQueue") {
      host_type->PutProperty(u"sAttribute", Variant(u"TITLE"));
    }
  };
  auto extractor = MakeRef<CExtractLinks>();
  extractor->Events()->Connect(sink);
  extractor->Extract(Utf8ToUtf16(path), Utf8ToUtf16(kPageUrl),
                     Variant(link_types), 0, 0, 0, 1, 0, u"example.com",
                     u"example.com", 0, 0, 0);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(FormatEvents(*sink),
            (Events{Link("1.htm", 1, 9, 13, "1.htm"),
                    Link("t2.htm", 2, 49, 54, "t2.htm"), "Done\tTrue"}));
}

// An extractor keeps what it learnt of its link types from page to page; it
// must still find what a fresh one finds after any change between pages.
TEST_F(ExtractTest, AKeptExtractorSeesLinkTypesChangedBetweenPages) {
  const std::string path = Page("p.html",
                                "<a href=a.htm title=t.htm d\xC3\xA4t=u.htm>"
                                "<img src=i.png>");
  const auto run = [&](CExtractLinks& extractor, RecordingSink& sink,
                       Variant link_types) {
    // Clears the shared sink so that each step compares only its own run.
    sink.calls.clear();
    extractor.Extract(Utf8ToUtf16(path), Utf8ToUtf16(kPageUrl),
                      std::move(link_types), 0, 0, 0, 1, 0, u"example.com",
                      u"example.com", 0, 0, 0);
    MessageLoop::Current().RunUntilIdle();
    return FormatEvents(sink);
  };
  const auto record = [](const char16_t* tag, const char16_t* attribute) {
    auto type = MakeRef<LinkTypes>();
    type->set_sTag(tag);
    type->set_sAttribute(attribute);
    return type;
  };
  auto kept_sink = MakeRef<RecordingSink>();
  auto kept = MakeRef<CExtractLinks>();
  kept->Events()->Connect(kept_sink);
  // Set once for the whole sequence; the last step changes it. Each fresh extractor copies the
  // value read back by name, so the two decode the page alike.
  kept->SetPageCodePage(platform::kCodePageUtf8);

  auto a_href = record(u"a", u"href");
  auto collection = MakeRef<Collection>();
  collection->Add(Variant(a_href));
  auto other_collection = MakeRef<Collection>();
  struct Step {
    const char* change;
    std::function<void()> make;
    std::string first_link;
  };
  const std::vector<Step> steps = {
      {"the first page", [] {}, "a.htm"},
      {"a record's attribute changed",
       [&] { a_href->set_sAttribute(u"title"); }, "t.htm"},
      {"a record replaced by another",
       [&] {
         // Same collection object with a different record in it: a check on the collection alone
         // would miss this change.
         collection->Remove(1);
         collection->Add(Variant(record(u"img", u"src")));
       },
       "i.png"},
      {"another collection, holding the changed record",
       [&] {
         other_collection->Add(Variant(a_href));
         // The variable now names another collection. Both extractors receive it, because run
         // takes the current value at each step.
         collection = other_collection;
       },
       "t.htm"},
      {"a name outside ASCII, in UTF-8",
       [&] { a_href->set_sAttribute(u"d\u00e4t"); }, "u.htm"},
      {"the same name in another code page",
       [&] { kept->SetPageCodePage(platform::kCodePageWindows1252); }, ""},
  };
  for (const Step& step : steps) {
    step.make();
    const Events got = run(*kept, *kept_sink, Variant(collection));
    auto fresh_sink = MakeRef<RecordingSink>();
    auto fresh = MakeRef<CExtractLinks>();
    fresh->Events()->Connect(fresh_sink);
    fresh->SetPageCodePage(
        kept->Invoke(u"PageCodePage", platform::InvokeKind::kPropertyGet, {})
            .long_value());
    EXPECT_EQ(got, run(*fresh, *fresh_sink, Variant(collection)))
        << step.change;
    ASSERT_FALSE(got.empty()) << step.change;
    // "AddLinkToQueue" is 14 characters and a tab follows, so the URL begins at index 15.
    EXPECT_EQ(got.front().find("http://example.com/dir/" + step.first_link),
              step.first_link.empty() ? std::string::npos : 15u)
        << step.change << ": " << got.front();
  }
}

TEST_F(ExtractTest, SinkChangesParentUrlAndPositionsByReference) {
  const std::string path = Page("p.html", "<a href=a.htm><a href=b.htm>");
  auto sink = MakeRef<RecordingSink>();
  // The sink records each event's arguments as they arrive, then assigns.
  sink->reaction = [](std::u16string_view name, std::span<Variant> args) {
    if (name != u"AddLinkToQueue") return;
    // The sink writes back into the event arguments. Writing the URL has no effect, while the
    // parent URL is carried to the next event. The line is rewritten by the scanner for each
    // value, as the checks below show.
    args[0] = Variant(u"ignored");
    args[2] = Variant(u"http://changed.example/");
    args[3] = Variant(99);
  };
  StartExtraction(path, ExtractSettings{}, sink);
  MessageLoop::Current().RunUntilIdle();
  ASSERT_EQ(sink->calls.size(), 3u);
  // Each call is recorded before the reaction runs, so the first event still shows the original
  // parent URL.
  EXPECT_EQ(sink->calls[0].args[2].string(), Utf8ToUtf16(kPageUrl));
  EXPECT_EQ(sink->calls[1].args[2].string(), u"http://changed.example/");
  EXPECT_EQ(sink->calls[1].args[0].string(), u"http://example.com/dir/b.htm")
      << "the base was taken before the change";
  EXPECT_EQ(sink->calls[1].args[3].long_value(), 1)
      << "the scanner writes the line of each new value";
}

// A page's link events share one page URL argument: whatever a sink puts
// there (another URL, a number, the same URL again) is what every later link
// of the run carries, and leaving it alone keeps it.
TEST_F(ExtractTest, ParentUrlASinkSetsReachesEveryLaterLink) {
  const std::string path = Page(
      "p.html", "<a href=1.htm><a href=2.htm><a href=3.htm><a href=4.htm>");
  auto sink = MakeRef<RecordingSink>();
  int links = 0;
  sink->reaction = [&](std::u16string_view name, std::span<Variant> args) {
    if (name != u"AddLinkToQueue") return;
    switch (++links) {
      case 1:
        args[2] = Variant(u"http://changed.example/");
        break;
      case 2:
        // The parent URL argument is a string, so the number comes back as the text "42".
        args[2] = Variant(42);  // read back as a String parameter takes it
        break;
      case 3:
        args[2] = Variant(Utf8ToUtf16(kPageUrl));
        break;
      // The fourth link makes no assignment and shows the value set by the third.
      default:
        break;
    }
  };
  StartExtraction(path, ExtractSettings{}, sink);
  MessageLoop::Current().RunUntilIdle();
  std::vector<std::u16string> parents;
  for (const auto& call : sink->calls) {
    if (call.name == u"AddLinkToQueue")
      parents.push_back(call.args[2].string());
  }
  EXPECT_EQ(parents, (std::vector<std::u16string>{
                         Utf8ToUtf16(kPageUrl), u"http://changed.example/",
                         u"42", Utf8ToUtf16(kPageUrl)}));
}

TEST_F(ExtractTest, NestedRunOfTheSameObjectLeavesTheOuterRunIntact) {
  const std::string outer =
      Page("outer.html", "<a href=o1.htm>\n<a href=o2.htm>\n<a href=o3.htm>\n");
  const std::string inner =
      Page("inner.html", "<!--\n\n-->\n<a href=i1.htm><a href=i2.htm>");
  auto sink = MakeRef<RecordingSink>();
  // Assigned once StartExtraction returns and before the loop runs, so the reaction always sees
  // the object.
  Ref<CExtractLinks> extractor;
  bool queued = false;
  sink->reaction = [&](std::u16string_view name, std::span<Variant>) {
    if (name != u"AddLinkToQueue" || queued) return;
    queued = true;
    // Queue this object again; its tick comes due during the run's next
    // yield, so the second run takes place inside the first.
    auto link_types = MakeRef<Collection>();
    auto link_type = MakeRef<LinkTypes>();
    link_type->set_sTag(u"a");
    link_type->set_sAttribute(u"href");
    link_types->Add(Variant(link_type));
    extractor->Extract(Utf8ToUtf16(inner), Utf8ToUtf16(kPageUrl),
                       Variant(link_types), 0, 0, 0, 1, 0, u"example.com",
                       u"example.com", 0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  extractor = StartExtraction(outer, ExtractSettings{}, sink);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(FormatEvents(*sink),
            (Events{Link("o1.htm", 1, 9, 14, "o1.htm"),
                    Link("i1.htm", 4, 19, 24, "i1.htm"),
                    Link("i2.htm", 4, 34, 39, "i2.htm"), "Done\tTrue",
                    Link("o2.htm", 2, 25, 30, "o2.htm"),
                    Link("o3.htm", 3, 41, 46, "o3.htm"), "Done\tTrue"}));
}

TEST(CExtractLinksInvokeTest, MembersByName) {
  auto extractor = MakeRef<CExtractLinks>();
  // Member names match by name without regard to case. The code page starts at 1252.
  EXPECT_EQ(extractor->GetProperty(u"pagecodepage").long_value(), 1252);
  extractor->PutProperty(u"PageCodePage", Variant(65001));
  EXPECT_EQ(extractor->PageCodePage(), 65001);
  try {
    // An unsupported code page is refused with 5, and the value already held stays unchanged.
    extractor->PutProperty(u"PageCodePage", Variant(1250));
    ADD_FAILURE() << "code page 1250 accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 5);
  }
  EXPECT_EQ(extractor->PageCodePage(), 65001);

  // Extract takes 13 arguments; 12 is refused with 450, and an unknown member with 438.
  std::vector<Variant> too_few(12, Variant(0));
  try {
    extractor->CallMethod(u"Extract", too_few);
    ADD_FAILURE() << "Extract with 12 arguments accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 450);
  }
  try {
    extractor->CallMethod(u"NoSuchMember", {});
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 438);
  }
}

TEST_F(ExtractTest, ExtractByNameConvertsItsArguments) {
  const std::string path =
      Page("p.html", "<a href=ftp://example.com/f><a href=plain.htm>");
  auto link_types = MakeRef<Collection>();
  auto link_type = MakeRef<LinkTypes>();
  link_type->set_sTag(u"a");
  link_type->set_sAttribute(u"href");
  link_types->Add(Variant(link_type));
  auto sink = MakeRef<RecordingSink>();
  auto extractor = MakeRef<CExtractLinks>();
  extractor->Events()->Connect(sink);
  std::vector<Variant> args = {Variant(Utf8ToUtf16(path)),
                               Variant(Utf8ToUtf16(kPageUrl)),
                               Variant(link_types),
                               Variant::Boolean(0),
                               Variant::Boolean(0),
                               Variant(0),     // bIncludeFtp 0: FTP stays out
                               Variant(u"2"),  // nCurrentDepth as text
                               Variant(0.0),
                               Variant(u"example.com"),
                               Variant(u"example.com"),
                               Variant::Boolean(0),
                               Variant::Boolean(0),
                               Variant::Boolean(-1)};
  extractor->CallMethod(u"extract", args);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(FormatEvents(*sink),
            (Events{Link("plain.htm", 1, 37, 45, "plain.htm"), "Done\tFalse"}));

  // Text that is not a number fails conversion with 13. The settings of the previous call stay in
  // place, and Start below reruns them.
  args[6] = Variant(u"two");
  try {
    extractor->CallMethod(u"Extract", args);
    ADD_FAILURE() << "a depth of \"two\" accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 13);
  }
  sink->calls.clear();
  extractor->Start();  // runs at once, nothing was queued
  EXPECT_EQ(FormatEvents(*sink),
            (Events{Link("plain.htm", 1, 37, 45, "plain.htm"), "Done\tFalse"}));
}

// Every flag of Extract, as a C++ host and a by-name host pass it: a flag
// is a Boolean, so `true`, 1 or any other non-zero value gives the run that
// True (-1) gives, in the rules that compare with True (bIncludeFtp) as in
// those that test for non-zero, and the object's field holds True.
TEST_F(ExtractTest, EveryFlagTakesAnyNonZeroValueAsTrue) {
  // One link that each flag decides on.
  const std::string path = Page("flags.html",
                                "<a href=\"mark.htm#top\">\n"
                                "<a href=\"query.htm?x=1\">\n"
                                "<a href=\"ftp://example.com/f.txt\">\n"
                                "<a href=\"http://shop.example.com/sub.htm\">\n"
                                "<a href=\"http://other.test/ext.htm\">\n"
                                "<a href=\"in.htm\">\n");
  struct Flag {
    const char* name;
    // A pointer to member lets one loop set each flag in turn in the same settings.
    int16_t ExtractSettings::*field;
    size_t argument;  // its position among Extract's arguments
  } flags[] = {
      {"bStripBookmarks", &ExtractSettings::bStripBookmarks, 3},
      {"bStripArgs", &ExtractSettings::bStripArgs, 4},
      {"bIncludeFtp", &ExtractSettings::bIncludeFtp, 5},
      {"bIgnoreDomainPrefix", &ExtractSettings::bIgnoreDomainPrefix, 10},
      {"bSpiderExtDomains", &ExtractSettings::bSpiderExtDomains, 11},
      {"bLimitDepth", &ExtractSettings::bLimitDepth, 12},
  };
  ExtractSettings base;
  // A non-zero external depth makes the bSpiderExtDomains run visibly different.
  base.nExtDomainDepth = 2;
  auto link_types = MakeRef<Collection>();
  auto link_type = MakeRef<LinkTypes>();
  link_type->set_sTag(u"a");
  link_type->set_sAttribute(u"href");
  link_types->Add(Variant(link_type));
  // The arguments of Extract by name, each flag a Long as a script passes it.
  const auto by_name = [&](const ExtractSettings& s) {
    return std::vector<Variant>{Variant(Utf8ToUtf16(path)),
                                Variant(Utf8ToUtf16(s.url)),
                                Variant(link_types),
                                Variant(int32_t{s.bStripBookmarks}),
                                Variant(int32_t{s.bStripArgs}),
                                Variant(int32_t{s.bIncludeFtp}),
                                Variant(s.nCurrentDepth),
                                Variant(s.nExtDomainDepth),
                                Variant(Utf8ToUtf16(s.sCurrentDomain)),
                                Variant(Utf8ToUtf16(s.sInitialDomain)),
                                Variant(int32_t{s.bIgnoreDomainPrefix}),
                                Variant(int32_t{s.bSpiderExtDomains}),
                                Variant(int32_t{s.bLimitDepth})};
  };
  for (const Flag& flag : flags) {
    SCOPED_TRACE(flag.name);
    ExtractSettings s = base;
    s.*flag.field = platform::kTrue;
    const Events on = RunExtraction(path, s);
    s.*flag.field = platform::kFalse;
    const Events off = RunExtraction(path, s);
    // Without a difference between the two runs, the value checks below would prove nothing about
    // this flag.
    ASSERT_NE(on, off) << "the page does not show the flag";
    // 256 and -32768 are non-zero with a zero low byte, so they must still give the True run. 2
    // and 1 must act like -1.
    for (const int16_t value : {int16_t{1}, int16_t{-1}, int16_t{0}, int16_t{2},
                                int16_t{256}, int16_t{-32768}}) {
      SCOPED_TRACE(value);
      const Events& expected = value != 0 ? on : off;
      s.*flag.field = value;
      auto sink = MakeRef<RecordingSink>();
      Ref<CExtractLinks> extractor = StartExtraction(path, s, sink);
      MessageLoop::Current().RunUntilIdle();
      EXPECT_EQ(FormatEvents(*sink), expected) << "C++ call";
      // A run on the fields as they stand: the field holds True or False.
      sink->calls.clear();
      // Start reruns the fields stored by the last Extract. A match shows that the stored field
      // now gives the same run as True.
      extractor->Start();
      EXPECT_EQ(FormatEvents(*sink), expected) << "the object's field";

      sink->calls.clear();
      std::vector<Variant> args = by_name(s);
      extractor->CallMethod(u"Extract", args);
      MessageLoop::Current().RunUntilIdle();
      EXPECT_EQ(FormatEvents(*sink), expected) << "by name, as a Long";
      sink->calls.clear();
      // Only this flag's argument is replaced, now with a Boolean holding the same 16-bit value.
      args[flag.argument] = Variant::Boolean(value);
      extractor->CallMethod(u"Extract", args);
      MessageLoop::Current().RunUntilIdle();
      EXPECT_EQ(FormatEvents(*sink), expected) << "by name, as a Boolean";
    }
  }

  // C++ `true` for every flag at once is the run of -1 for every flag.
  ExtractSettings all_true = base;
  for (const Flag& flag : flags) all_true.*flag.field = platform::kTrue;
  auto sink = MakeRef<RecordingSink>();
  auto extractor = MakeRef<CExtractLinks>();
  extractor->Events()->Connect(sink);
  // Passes C++ true for every flag at once, which must equal the run with every flag set to -1.
  extractor->Extract(Utf8ToUtf16(path), Utf8ToUtf16(base.url),
                     Variant(link_types), true, true, true, base.nCurrentDepth,
                     base.nExtDomainDepth, Utf8ToUtf16(base.sCurrentDomain),
                     Utf8ToUtf16(base.sInitialDomain), true, true, true);
  MessageLoop::Current().RunUntilIdle();
  EXPECT_EQ(FormatEvents(*sink), RunExtraction(path, all_true));
}

TEST_F(ExtractTest, DepthAndDomainRules) {
  const std::string path = Page("links.html",
                                "<a href=http://example.com/same>\n"
                                "<a href=http://www.example.com/www>\n"
                                "<a href=http://shop.example.com/sub>\n"
                                "<a href=http://other.example.org/ext>\n"
                                "<a href=http://example.com:8080/port>\n");
  // The external depth is 3 in every case, so the ":3" entries mark links placed at the external
  // depth. The example.com:8080 link counts as another site.
  struct Case {
    const char* why;
    std::string current;
    int16_t ignore_prefix, spider, limit;
    int32_t depth;
    std::vector<std::string> queued;  // "last path segment:depth"
  } cases[] = {
      {"page off the starting site: base depth everywhere",
       "other.test",
       0,
       0,
       0,
       1,
       {"same:0", "www:0", "sub:0", "ext:0", "port:0"}},
      {"off site with depth 0: everything negative",
       "other.test",
       0,
       -1,
       0,
       0,
       {}},
      {"on site, no spidering, no limit: own depth, others dropped (the port "
       "makes another site)",
       "example.com",
       0,
       0,
       0,
       1,
       {"same:1", "www:1"}},
      {"on site with spidering and limit: base inside, ext depth outside",
       "example.com",
       0,
       -1,
       -1,
       1,
       {"same:0", "www:0", "sub:3", "ext:3", "port:3"}},
      {"sub-domains count as the site with the prefix option",
       "example.com",
       -1,
       0,
       0,
       0,
       {"same:0", "www:0", "sub:0"}},
      {"limit at depth 0: links inside go negative",
       "example.com",
       0,
       0,
       -1,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ExtractSettings s;
    s.sCurrentDomain = c.current;
    s.bIgnoreDomainPrefix = c.ignore_prefix;
    s.bSpiderExtDomains = c.spider;
    s.bLimitDepth = c.limit;
    s.nCurrentDepth = c.depth;
    s.nExtDomainDepth = 3;
    auto sink = MakeRef<RecordingSink>();
    StartExtraction(path, s, sink);
    MessageLoop::Current().RunUntilIdle();
    std::vector<std::string> queued;
    for (const auto& call : sink->calls) {
      if (call.name != u"AddLinkToQueue") continue;
      const std::string url = platform::Utf16ToUtf8(call.args[0].string());
      queued.push_back(url.substr(url.rfind('/') + 1) + ":" +
                       std::to_string(call.args[1].long_value()));
    }
    EXPECT_EQ(queued, c.queued);
    ASSERT_FALSE(sink->calls.empty());
    EXPECT_EQ(sink->calls.back().name, u"Done");
  }
}

TEST_F(ExtractTest, HostilePagesEndWithDone) {
  // One megabyte of '"' characters, used by two cases to test runs of unmatched quotes.
  const std::string big(1 << 20, '"');
  struct Case {
    const char* why;
    std::string page;
    size_t links;
  } cases[] = {
      {"\"<a\" again and again, never closed",
       [] {
         std::string p;
         for (int i = 0; i < 200000; ++i) p += "<a";
         return p;
       }(),
       0},
      {"\"<a \" again and again: one open tag of bare attributes",
       [] {
         std::string p;
         for (int i = 0; i < 200000; ++i) p += "<a ";
         return p + "href=x.htm";
       }(),
       1},
      {"a megabyte of quotes inside one tag", "<a href=x.htm " + big + ">", 1},
      {"a long value followed by a megabyte of quotes",
       "<a href=" + std::string(1 << 20, 'v') + big + ">", 1},
      {"one long line of links",
       [] {
         std::string p;
         for (int i = 0; i < 20000; ++i)
           p += "<a href=l" + std::to_string(i) + ">";
         return p;
       }(),
       20000},
      {"NUL bytes around and inside",
       [] {
         const char kPage[] =
             "\0<a href=\"a\0b.htm\">\0<a\0href=c.htm><a href=d.htm\0>";
         // sizeof minus 1 drops only the terminator, so the embedded NUL bytes stay in the page.
         return std::string(kPage, sizeof(kPage) - 1);
       }(),
       2},
      {"an unterminated comment hides the rest",
       "<a href=x.htm><!-- <a href=y.htm>", 1},
      {"an unterminated double quote hides the tag's end",
       "<a title=\"x href=y.htm> <a href=z.htm>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Events events = RunExtraction(Page("hostile.html", c.page), {});
    ASSERT_FALSE(events.empty());
    // Every hostile page must still end in Done and report exactly its expected number of links,
    // with no other events.
    EXPECT_EQ(events.back().substr(0, 5), "Done\t");
    EXPECT_EQ(events.size(), c.links + 1);
  }
}

}  // namespace
}  // namespace quenlaris
