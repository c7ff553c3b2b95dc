// Page sources: a page handed over in memory runs as the same bytes read from
// a file do; the transport layer's charset takes its place among the
// encoding sources; a redirect target is one more link through the filter.
// Runs on the test thread's message loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/linkextract/CExtractLinks.h>
#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/MessageLoop.h>
#include <quenlaris/platform/PageFile.h>
#include "ExtractHarness.h"
#include "testing/Gzip.h"
#include "testing/TempDir.h"

namespace quenlaris {
namespace {

namespace fs = std::filesystem;
using platform::MakeRef;
using platform::PageBuffer;
using platform::Utf16ToUtf8;
using platform::Variant;
using testing::ExtractSettings;
using testing::RecordingSink;
using testing::StartExtraction;
using Events = std::vector<std::string>;
using std::string_view_literals::operator""sv;

// Every event with every argument (Empty as nothing, an object as "object"),
// so that two runs compare argument for argument, arity included.
Events AllArguments(const RecordingSink& sink) {
  Events lines;
  for (const auto& call : sink.calls) {
    std::string line = Utf16ToUtf8(call.name);
    for (const Variant& arg : call.args) {
      line += '\t';
      if (arg.IsEmpty()) continue;
      if (arg.IsObject()) {
        line += "object";
      } else if (arg.IsString()) {
        line += testing::Escape(arg.string());
      } else {
        line += std::to_string(arg.ToLong());
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Runs one extraction of `source` with `options` and the crawler options on.
Events RunPage(PageSource source, const ExtractSettings& settings,
               const CExtractLinks::LinkOptions& options = {}) {
  auto sink = MakeRef<RecordingSink>();
  auto extractor = StartExtraction(std::move(source), settings, sink);
  extractor->SetOptions(options);
  platform::MessageLoop::Current().RunUntilIdle();
  return AllArguments(*sink);
}

PageSource Memory(const std::string& bytes) {
  return PageSource::Memory(PageBuffer::Adopt(std::string(bytes)));
}

class PageSourceTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    platform::PageFile::SetSizeLimit(platform::PageFile::kMaxSizeLimit);
  }
  std::string File(const std::string& bytes) {
    const fs::path path = dir_ / ("page" + std::to_string(++count_));
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  int count_ = 0;
};

TEST_F(PageSourceTest, MemoryPageRunsAsTheSameBytesFromAFile) {
  const std::string html =
      "<html><head><base href=\"http://example.com/b/\">\r\n"
      "<meta http-equiv=\"refresh\" content=\"0; url=next.html\">\r\n"
      "<style>body{background:url(bg.png)}</style></head>\r\n"
      "<!-- <a href=\"hidden.html\"> -->\r\n"
      "<a href=\"one.html?q=1#top\" rel=\"nofollow\">1</a>\r\n"
      "<img srcset=\"a.png 1x, b.png 2x\" src=\"c.png\">\r\n"
      "<a href=\"mailto:x@example.com\">m</a><a href=\"http://else.org/\">e</a>"
      "<a href=\"one.html?q=1#top\">again</a></html>";
  // U+00E9 and U+4E2D in the link, UTF-16LE with its byte-order mark.
  const std::string utf16(
      "\xFF\xFE<\0a\0 "
      "\0h\0r\0e\0f\0=\0\"\0\xE9\0-\0\x2D\x4E.\0h\0t\0m\0l\0\"\0>\0"sv);
  struct Case {
    const char* why;
    std::string bytes;
    int32_t code_page;
    std::string last;  // how the run ends
    int64_t limit = platform::PageFile::kMaxSizeLimit;
  } cases[] = {
      {"an HTML page", html, 1252, "Done\tobject\t0\t"},
      {"the same page, its encoding sniffed", html, 0, "Done\tobject\t0\t"},
      {"a gzip page", testing::Gzip(html), 0, "Done\tobject\t0\t"},
      {"a UTF-16 page", utf16, 0, "Done\tobject\t0\t"},
      {"a page in a legacy encoding",
       "<meta charset=\"koi8-r\"><a href=\"\xC1.html\">", 0,
       "Done\tobject\t0\t"},
      {"an empty page", "", 1252, "Done\tobject\t0\t"},
      {"truncated gzip data", testing::Gzip(html).substr(0, 30), 1252,
       "Error\t75\t83\ttruncated gzip data"},
      {"a page over the size limit", html, 1252, "Error\t6\t83", 100},
      {"a gzip page that inflates over it", testing::Gzip(html), 1252,
       "Error\t6\t83", 100},
  };
  CExtractLinks::LinkOptions options;
  options.explain = options.normalize = options.unique = true;
  options.report_rel = options.skip_nofollow = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ExtractSettings settings;
    settings.links = {{"a", "href"}, {"img", "srcset"}};
    settings.nCodePage = c.code_page;
    settings.bResources = true;
    platform::PageFile::SetSizeLimit(c.limit);
    const Events from_file =
        RunPage(PageSource::File(platform::Utf8ToUtf16(File(c.bytes))),
                settings, options);
    const Events from_memory = RunPage(Memory(c.bytes), settings, options);
    EXPECT_EQ(from_memory, from_file);
    ASSERT_FALSE(from_file.empty());
    EXPECT_EQ(from_file.back(), c.last);
    // Every page that was read gives links, the redirect none.
    EXPECT_EQ(from_file.size() > 1,
              c.last.starts_with("Done") && !c.bytes.empty());
  }
}

// The value of the only link of a page, as the run decoded it.
std::string OnlyValue(const Events& events) {
  EXPECT_EQ(events.size(), 2U);
  if (events.size() != 2) return {};
  const std::string& link = events[0];
  return link.substr(link.rfind('\t') + 1);
}

TEST_F(PageSourceTest, TransportCharsetBetweenByteOrderMarkAndPrescan) {
  // E0 is U+0430 in windows-1251 and U+00E0 in windows-1252; D0 B0 is U+0430
  // in UTF-8.
  const std::string meta_utf8 = "<meta charset=\"utf-8\"><a href=\"\xE0\">";
  const std::string meta_1251 =
      "<meta charset=\"windows-1251\"><a href=\"\xE0\">";
  const std::string utf16le("<\0a\0 \0h\0r\0e\0f\0=\0\x30\x04>\0"sv);
  struct Case {
    const char* why;
    std::string bytes;
    std::string transport;
    int32_t code_page;
    std::string value;
  } cases[] = {
      {"a byte-order mark beats the transport layer",
       "\xEF\xBB\xBF<a href=\"\xD0\xB0\">", "windows-1251", 0, "\xD0\xB0"},
      {"the transport layer beats the meta tag", meta_utf8, "windows-1251", 0,
       "\xD0\xB0"},
      {"a label in any case, with blanks", meta_utf8, " CP1251 ", 0,
       "\xD0\xB0"},
      {"an unknown label falls to the meta tag", meta_1251, "no-such-charset",
       0, "\xD0\xB0"},
      {"an empty label falls to the meta tag", meta_1251, "", 0, "\xD0\xB0"},
      {"UTF-16 named by the transport layer alone", utf16le, "utf-16le", 0,
       "\xD0\xB0"},
      {"without auto the label changes nothing", meta_utf8, "windows-1251",
       1252, "\xC3\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ExtractSettings settings;
    settings.nCodePage = c.code_page;
    EXPECT_EQ(OnlyValue(RunPage(
                  Memory(c.bytes).WithTransportCharset(c.transport), settings)),
              c.value);
  }
}

const std::string kRedirectPage =
    "<base href=\"http://example.com/base/\">\n<a href=\"body.html\">b</a>";

TEST_F(PageSourceTest, RedirectIsTheFirstLinkOfThePage) {
  ExtractSettings settings;
  // Resolved against the page URL, not the body's base; at the page's own
  // depth, with line and positions 0 and the kind "redirect"; every other
  // event keeps the form it has without a redirect.
  EXPECT_EQ(
      RunPage(Memory(kRedirectPage).WithRedirect(u"moved.html"), settings),
      (Events{"AddLinkToQueue\thttp://example.com/dir/moved.html\t1\t"
              "http://example.com/dir/page.html\t0\t0\t0\tmoved.html\t\t\t\t"
              "redirect",
              "AddLinkToQueue\thttp://example.com/base/body.html\t1\t"
              "http://example.com/dir/page.html\t2\t49\t57\tbody.html",
              "Done\tobject\t-1"}));
  // A file page may carry one as well.
  EXPECT_EQ(
      RunPage(
          PageSource::File(platform::Utf8ToUtf16(File(""))).WithRedirect(u"/x"),
          settings)
          .front(),
      "AddLinkToQueue\thttp://example.com/x\t1\t"
      "http://example.com/dir/page.html\t0\t0\t0\t/x\t\t\t\tredirect");
}

TEST_F(PageSourceTest, RedirectGoesThroughTheFilterAndOptions) {
  CExtractLinks::LinkOptions explain;
  explain.explain = true;
  CExtractLinks::LinkOptions unique = explain;
  unique.unique = true;
  unique.normalize = true;
  struct Case {
    const char* why;
    std::u16string location;
    ExtractSettings settings;
    CExtractLinks::LinkOptions options;
    std::string first;  // the redirect's event
  } cases[] = {
      {"args and bookmarks stripped",
       u"http://example.com/a?q=1#f",
       {.bStripBookmarks = -1, .bStripArgs = -1},
       {},
       "AddLinkToQueue\thttp://example.com/a\t1\t"
       "http://example.com/dir/page.html\t0\t0\t0\t"
       "http://example.com/a?q=1#f\t\t\t\tredirect"},
      {"refused for its domain",
       u"http://elsewhere.org/",
       {},
       explain,
       "LinkRejected\tdomain\thttp://elsewhere.org/\thttp://elsewhere.org/\t0\t"
       "0\t0\t\t\t\tredirect\thost"},
      {"off the site, at the external domains' depth",
       u"http://elsewhere.org/",
       {.nExtDomainDepth = 3, .bSpiderExtDomains = -1},
       {},
       "AddLinkToQueue\thttp://elsewhere.org/\t3\t"
       "http://example.com/dir/page.html\t0\t0\t0\thttp://elsewhere.org/\t\t\t"
       "\tredirect"},
      {"at the page's depth where a body link is refused for depth",
       u"next.html",
       {.nCurrentDepth = 0, .bLimitDepth = -1},
       explain,
       "AddLinkToQueue\thttp://example.com/dir/next.html\t0\t"
       "http://example.com/dir/page.html\t0\t0\t0\tnext.html\t\t\t\tredirect"},
      {"a scheme that cannot be fetched",
       u"mailto:x@example.com",
       {},
       explain,
       "LinkRejected\tmailto\tmailto:x@example.com\t\t0\t0\t0\t\t\t\tredirect"},
      {"an empty target",
       u"",
       {},
       explain,
       "LinkRejected\tempty\t\t\t0\t0\t0\t\t\t\tredirect"},
      {"normalized, and queued before the body's links",
       u"/base/BODY.html/../body.html",
       {},
       unique,
       "AddLinkToQueue\thttp://example.com/base/BODY.html/../body.html\t1\t"
       "http://example.com/dir/page.html\t0\t0\t0\t"
       "/base/BODY.html/../body.html\thttp://example.com/base/body.html\t\t\t"
       "redirect"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Events events = RunPage(
        Memory(kRedirectPage).WithRedirect(c.location), c.settings, c.options);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), c.first);
  }
  // The body's link, the same as the redirect once normalized, is a
  // duplicate; the page's events after the redirect have their usual form.
  const Events events = RunPage(
      Memory(kRedirectPage).WithRedirect(u"/base/BODY.html/../body.html"),
      ExtractSettings{}, unique);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1],
            "LinkRejected\tduplicate\tbody.html\t"
            "http://example.com/base/body.html\t2\t49\t57\t"
            "http://example.com/base/body.html\t\t");
}

}  // namespace
}  // namespace quenlaris
