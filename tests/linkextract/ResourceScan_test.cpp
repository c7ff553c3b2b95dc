// Tests of the srcset, CSS and resource-tag readers, each a table of texts
// and the URLs read from them.
#include "linkextract/ResourceScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linkextract/PageScan.h"

namespace quenlaris::detail {
namespace {

// Maps each span back to the bytes of text it covers, so the tables can list expected URLs as
// plain strings; an offset past the end makes substr throw std::out_of_range, which fails the test
// instead of reading out of bounds.
std::vector<std::string> Texts(std::string_view text,
                               const std::vector<ByteSpan>& spans) {
  std::vector<std::string> out;
  for (const ByteSpan& span : spans) {
    out.emplace_back(text.substr(span.offset, span.length));
  }
  return out;
}

using Urls = std::vector<std::string>;

// Only the URL of each candidate is reported, never its descriptors. A candidate with invalid
// descriptors yields nothing while later candidates still parse, so "a.jpg 1x 2x, b.jpg" gives
// only b.jpg. A comma ends a URL only when it trails it, so inside "a.jpg?x=1,2" it stays part of
// the URL.
TEST(ParseSrcsetTest, CandidatesAsBrowsersReadThem) {
  struct Case {
    std::string value;
    Urls urls;
    const char* why;
  } cases[] = {
      {"a.jpg", {"a.jpg"}, "one URL, no descriptor"},
      {"a.jpg 1x, b.jpg 2x", {"a.jpg", "b.jpg"}, "densities"},
      {"a.jpg 100w,b.jpg 200w",
       {"a.jpg", "b.jpg"},
       "widths, no blank after comma"},
      {"a.jpg?x=1,2 1x, b.jpg 2x",
       {"a.jpg?x=1,2", "b.jpg"},
       "comma inside a URL"},
      {"data:image/png;base64,AAA= 1x, b.jpg 2x",
       {"data:image/png;base64,AAA=", "b.jpg"},
       "data URL with its comma"},
      {"a.jpg, b.jpg", {"a.jpg", "b.jpg"}, "a trailing comma ends a URL"},
      {"a.jpg,,, b.jpg,,", {"a.jpg", "b.jpg"}, "several trailing commas"},
      {"  ,, a.jpg  100w ,b.jpg 200w,  ",
       {"a.jpg", "b.jpg"},
       "blanks and empty candidates"},
      {"a.jpg\n1x,\tb.jpg\r\n2x",
       {"a.jpg", "b.jpg"},
       "line breaks and tabs are blanks"},
      {"", {}, "empty"},
      {" , ,,\t", {}, "only separators"},
      {"a.jpg 1.5x, b.jpg .5x, c.jpg 1e1x",
       {"a.jpg", "b.jpg", "c.jpg"},
       "floating densities"},
      {"a.jpg 100w 50h", {"a.jpg"}, "height beside a width"},
      {"a.jpg 1x 2x, b.jpg", {"b.jpg"}, "two densities drop the candidate"},
      {"a.jpg 100w 1x, b.jpg", {"b.jpg"}, "width and density"},
      {"a.jpg 0w, b.jpg", {"b.jpg"}, "zero width"},
      {"a.jpg -1x, b.jpg", {"b.jpg"}, "negative density"},
      {"a.jpg 1.x, b.jpg", {"b.jpg"}, "a fraction needs digits"},
      {"a.jpg 50h, b.jpg", {"b.jpg"}, "height without width"},
      {"a.jpg 1X, b.jpg", {"b.jpg"}, "descriptor letters are lower case"},
      {"a.jpg big, b.jpg", {"b.jpg"}, "unknown descriptor"},
      {"a.jpg 1x (x, y), b.jpg 2x",
       {"b.jpg"},
       "a comma in parentheses stays in the descriptor"},
      {"a.jpg 1x", {"a.jpg"}, "no comma at the end"},
      {"a.jpg, 1x",
       {"a.jpg", "1x"},
       "after a trailing comma a descriptor is a URL"},
  };
  // A fresh span vector per case keeps one case's results out of the next.
  for (const Case& c : cases) {
    std::vector<ByteSpan> spans;
    ParseSrcset(c.value, spans);
    EXPECT_EQ(Texts(c.value, spans), c.urls) << c.why << ": " << c.value;
  }
}

// Offsets count from the start of the value as passed, leading blank included: in " a,b 1x ,c" the
// URL a,b starts at 1 with length 3, 1x is its descriptor, and c sits at 9 with length 1.
TEST(ParseSrcsetTest, SpansAreOffsetsInTheValue) {
  std::vector<ByteSpan> spans;
  ParseSrcset(" a,b 1x ,c", spans);
  EXPECT_EQ(spans, (std::vector<ByteSpan>{{1, 3}, {9, 1}}));
}

// in_attribute marks text from a style attribute, where &quot; and &#39; act as quotes and @import
// is not read; in a style sheet the same references stay part of an unquoted URL. Spans leave out
// quotes and surrounding blanks, and escapes stay as written for UnescapeCss, as the
// escaped-parenthesis case shows.
TEST(FindCssUrlsTest, UrlTokensAndImports) {
  struct Case {
    std::string css;
    bool in_attribute;
    Urls urls;
    const char* why;
  } cases[] = {
      {"a{background:url(x.png)}", false, {"x.png"}, "unquoted"},
      {R"c(url("a b.png") url('q.png'))c",
       false,
       {"a b.png", "q.png"},
       "quoted"},
      {"url(  y.png  )", false, {"y.png"}, "blanks around an unquoted URL"},
      {"URL(z.png) Url(w.png)", false, {"z.png", "w.png"}, "any case"},
      {"myurl(no.png) x-url(no.png) url(yes.png)",
       false,
       {"yes.png"},
       "part of a longer name"},
      {"/* url(c.png) */ url(d.png)", false, {"d.png"}, "comment"},
      {"/* url(c.png) ", false, {}, "unclosed comment"},
      {R"c(a:after{content:"url(e.png)"} b{background:url(f.png)})c",
       false,
       {"f.png"},
       "string"},
      {R"c(url(a"b.png) url(g.png))c",
       false,
       {"g.png"},
       "quote in an unquoted URL"},
      {"url(a b.png) url(g.png)", false, {"g.png"}, "inner blank"},
      {"url(a(b.png) url(g.png)", false, {"g.png"}, "parenthesis"},
      {R"c(url(a\)b.png))c", false, {R"c(a\)b.png)c"}, "escaped parenthesis"},
      {"url(caf\\e9 .png) url(\\31\r\nx)",
       false,
       {"caf\\e9 .png", "\\31\r\nx"},
       "a blank after a hex escape belongs to it"},
      {R"c(url("") url() url(h.png)c",
       false,
       {"h.png"},
       "empty URL; unclosed at the end"},
      {R"c(url("open)c", false, {}, "unclosed string"},
      {R"c(@import "i.css"; @import 'j.css'; @import url(k.css); @IMPORT "l.css";)c",
       false,
       {"i.css", "j.css", "k.css", "l.css"},
       "imports"},
      {R"c(@import/* c */ "m.css"; @importx "n.css";)c",
       false,
       {"m.css"},
       "import forms"},
      {R"c(@import "i.css"; x{background:url(k.png)})c",
       true,
       {"k.png"},
       "no imports in attributes"},
      {"background:url(&quot;s.png&quot;)",
       true,
       {"s.png"},
       "quotes as references"},
      {"background:url(&#39;t.png&#39; )",
       true,
       {"t.png"},
       "numeric quote reference"},
      {"background:url(&quot;s.png&quot;)",
       false,
       {"&quot;s.png&quot;"},
       "no references in CSS"},
      {"background:url(&quot;open)", true, {}, "unclosed reference quote"},
  };
  for (const Case& c : cases) {
    std::vector<ByteSpan> spans;
    FindCssUrls(c.css, c.in_attribute, spans);
    EXPECT_EQ(Texts(c.css, spans), c.urls) << c.why << ": " << c.css;
  }
}

// A backslash and up to six hex digits name a code point, and one blank after them belongs to the
// escape: "\31 23.png" gives the digit 1, then 23, so 123.png. Zero and values above 10FFFF become
// U+FFFD, an escaped line feed vanishes, and a lone backslash at the end is kept.
TEST(UnescapeCssTest, Escapes) {
  struct Case {
    std::u16string text, unescaped;
  } cases[] = {
      {u"plain.png", u"plain.png"},
      {u"a\\)b.png", u"a)b.png"},
      {u"\\31 23.png", u"123.png"},
      {u"caf\\e9 .png", u"caf\u00e9.png"},
      {u"caf\\0000e9.png", u"caf\u00e9.png"},
      {u"\\1F600.png", u"\U0001F600.png"},
      {u"\\0 x", u"\uFFFDx"},
      {u"\\110000", u"\uFFFD"},
      {u"a\\\nb", u"ab"},
      {u"end\\", u"end\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeCss(c.text), c.unescaped);
  }
}

// All resources of a page, tag by tag, as "kind text".
std::vector<std::string> ScanAll(const std::string& page,
                                 const std::string& original = {}) {
  std::vector<std::string> out;
  std::vector<FoundResource> found;
  // With no original the page is its own source; otherwise page may be a blanked copy that drives
  // the scan, while the reported text is cut from original at the same offsets.
  const std::string_view source = original.empty() ? page : original;
  size_t from = 0;
  // ScanResources returns where the next call resumes, or npos when the page is done; found is
  // cleared each round so every batch is appended once.
  while (from != std::string_view::npos) {
    found.clear();
    from = ScanResources(page, source, from, found);
    for (const FoundResource& r : found) {
      const std::u16string_view kind = ResourceKindName(r.kind);
      // The kind name is copied unit by unit into a narrow string, which keeps ASCII names intact.
      out.push_back(std::string(kind.begin(), kind.end()) + " " +
                    std::string(source.substr(r.offset, r.length)));
    }
  }
  return out;
}

// Results follow tag order and, within a tag, attribute order: a srcset candidate keeps its inner
// comma (i,2.png), a style element yields both its @import and its url() as css, a style attribute
// without url() yields nothing, and the plain img src is not among the expected resources.
TEST(ScanResourcesTest, KindsInPageOrder) {
  const std::string page =
      "<body background=bg.jpg style=\"background:url('s.png')\">"
      "<script src=\"app.js\" async></script>"
      "<img src=i.png srcset=\"i1.png 1x, i,2.png 2x\">"
      "<picture><source srcset='p.webp 100w'></picture>"
      "<object data=movie.swf></object><embed src=e.swf>"
      "<video poster=\"poster.jpg\" src=v.mp4></video>"
      "<style media=all>@import 'x.css'; a{background:url(a.png)}</style>"
      "<div style=\"color:red\"><p style=\"background:url(p.png)\">";
  EXPECT_EQ(ScanAll(page),
            (Urls{"background bg.jpg", "style-attribute s.png", "script app.js",
                  "srcset i1.png", "srcset i,2.png", "srcset p.webp",
                  "object movie.swf", "embed e.swf", "poster poster.jpg",
                  "css x.css", "css a.png", "style-attribute p.png"}));
}

// The first non-empty value of a repeated name counts, tag names must match whole, end tags and
// declarations yield nothing, markup inside a quoted value is no tag, and a style element's
// content is read as CSS up to its end tag or the end of the page.
TEST(ScanResourcesTest, TagsAreReadAsTheLinkScannerReadsThem) {
  struct Case {
    std::string page;
    Urls found;
    const char* why;
  } cases[] = {
      {"<img srcset=a.png srcset=b.png>",
       {"srcset a.png"},
       "first value of a name"},
      {"<img srcset=\"\" srcset=b.png>",
       {"srcset b.png"},
       "empty value passed over"},
      {"<embed hidden src=e.swf>", {"embed e.swf"}, "bare attribute"},
      {"<embedded src=e.swf><imgx srcset=a.png>", {}, "longer tag names"},
      {"<img alt=\"<embed src=no.swf>\" srcset=a.png>",
       {"srcset a.png"},
       "quoted markup"},
      {"</script src=no.js><!doctype src=no.js>",
       {},
       "end tags and declarations"},
      {"<SCRIPT SRC=A.JS>", {"script A.JS"}, "upper case"},
      {"<embed src=\"open",
       {"embed open"},
       "unclosed value: the tag runs to the end"},
      {"<style>a{background:url(a.png)}<img srcset=no.png></style><img "
       "srcset=b.png>",
       {"css a.png", "srcset b.png"},
       "markup inside a style element is CSS"},
      {"<style>url(a.png)", {"css a.png"}, "style element to the end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanAll(c.page), c.found) << c.why << ": " << c.page;
  }
}

// An input's src counts only when its first non-empty type is image, in any case and wherever the
// type stands; the src is still reported at its own place, before a later style attribute. A form
// yields its first non-empty action.
TEST(ScanResourcesTest, FormTargetsAndImageButtons) {
  struct Case {
    std::string page;
    Urls found;
    const char* why;
  } cases[] = {
      {"<form method=post action=\"/search\">",
       {"form /search"},
       "form action"},
      {"<FORM ACTION=Go.php>", {"form Go.php"}, "upper case"},
      {"<form action=\"\" action=b.php>",
       {"form b.php"},
       "empty value passed over"},
      {"<form>", {}, "no action"},
      {"<input type=image src=go.png>", {"input-image go.png"}, "image button"},
      {"<input src=go.png alt=Go type=\"IMAGE\">",
       {"input-image go.png"},
       "type after src, any case"},
      {"<input src=go.png style=\"background:url(s.png)\" type=image>",
       {"input-image go.png", "style-attribute s.png"},
       "the src keeps its place before a later style"},
      {"<input type=text src=no.png style=\"background:url(s.png)\">",
       {"style-attribute s.png"},
       "not an image button: only its style"},
      {"<input src=no.png>", {}, "no type is a text field"},
      {"<input type=\"\" type=image src=go.png>",
       {"input-image go.png"},
       "empty type passed over"},
      {"<input type=imagex src=no.png><input type=submit src=no.png>",
       {},
       "other types"},
      {"<inputs type=image src=no.png><forms action=no.php>",
       {},
       "longer tag names"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanAll(c.page), c.found) << c.why << ": " << c.page;
  }
}

TEST(ScanResourcesTest, StyleElementIsReadInThePageAsRead) {
  // Old pages wrap their CSS in a comment; blanking hid it from the
  // scanner's copy.
  const std::string original =
      "<style><!-- a{background:url(o.png)} --></style>";
  // In page the comment is blanked, which hides the rule from the scan; o.png is found only
  // because ScanAll reads the CSS text from original.
  std::string page = original;
  HiddenLineFeeds hidden(page.size());
  BlankOutBlocks(page, "<!--", "-->", false, hidden);
  EXPECT_EQ(ScanAll(page, original), Urls{"css o.png"});
}

// Only the start tag survives: the script text and its end tag become the same number of spaces,
// and what follows is untouched. A start tag with no closing > or with a quoted value running past
// the end marker is blanked whole, so kept is empty there.
TEST(BlankOutScriptTextsTest, KeepsTheStartTagAndBlanksTheText) {
  struct Case {
    std::string kept, blanked, after;
  } cases[] = {
      {"<script src=a.js>", "x('<a href=f>')</script>", "b"},
      {"<SCRIPT>", "x</SCRIPT>", ""},
      // A start tag whose quoted value runs past the end marker is blanked
      // whole, as without the option.
      {"", "<script src=\"a</script>", "<a href=x>"},
      {"<script src=a.js>", "open", ""},
      {"", "<script src=a.js", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.kept + c.blanked + c.after;
    HiddenLineFeeds hidden(text.size());
    // Each case holds a single script start, and the call is expected to return 1 for it.
    EXPECT_EQ(BlankOutScriptTexts(text, hidden), 1) << text;
    EXPECT_EQ(text, c.kept + std::string(c.blanked.size(), ' ') + c.after);
  }
}

// n is 4 << 20, 4194304 bytes; every input repeats a piece that leaves something open, so a reader
// that rescanned from each opening would take quadratic time.
TEST(ResourceScanHostileTest, LongInputsStayLinear) {
  // Each would take minutes if a step went back over what it had read.
  const size_t n = 4 << 20;
  std::vector<ByteSpan> spans;
  ParseSrcset(std::string(n, ','), spans);
  EXPECT_TRUE(spans.empty());
  // Trailing commas end the URL "a", so "1x" is a URL of its own.
  ParseSrcset("a" + std::string(n, ',') + " 1x", spans);
  EXPECT_EQ(spans.size(), 2u);
  // spans still holds the two URLs from above, so it is cleared before the next check.
  spans.clear();
  // The open parenthesis keeps every following comma inside the descriptor, which is then invalid,
  // so the lone candidate yields no URL, as "a.jpg 1x (x, y)" does in the table.
  ParseSrcset("a 1x (" + std::string(n, ','), spans);
  EXPECT_EQ(spans.size(), 0u);

  std::string css;
  // Each piece leaves a URL, string, comment, import, reference quote, escape or unquoted URL
  // unfinished; both modes run over each text, and only the time taken is under test, not the
  // spans.
  for (const std::string_view piece :
       {"url(", "url(\"", "/*", "@import ", "url(&quot;", "\\", "url(a b"}) {
    css.clear();
    while (css.size() < n) css += piece;
    spans.clear();
    FindCssUrls(css, false, spans);
    FindCssUrls(css, true, spans);
  }
  std::string page = "<style>";
  size_t rules = 0;
  // One style element, never closed and so read to the end, holds many rules; each rule adds one
  // css URL, hence exactly rules results.
  for (; page.size() < n; ++rules) page += "a{background:url(x.png)} ";
  EXPECT_EQ(ScanAll(page).size(), rules);
  std::string tags;
  while (tags.size() < n) tags += "<img srcset=\"";
  EXPECT_TRUE(ScanAll(tags).empty());
  std::string scripts;
  while (scripts.size() < n) scripts += "<script src=\"</script>";
  HiddenLineFeeds hidden(scripts.size());
  BlankOutScriptTexts(scripts, hidden);
}

}  // namespace
}  // namespace quenlaris::detail
