/*
 * Checks the page-text and URL routines of MExtractLinks through case tables, each row with a why
 * string that SCOPED_TRACE prints when the row fails. The page routines blank comment and script
 * blocks out in place, count line feeds up to a position, and search character sets. Positions are
 * 1-based, 0 means not found, and compare 1 folds only ASCII letters. ParseURL splits a link into
 * six parts and ResolveURL joins a link to a base. A plain reference rule for cleaning the merged
 * path, capped at 1000 searches a pass, is compared with detail::CleanMergedPath on generated and
 * very long paths.
 */
#include <quenlaris/urltext/MExtractLinks.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::MExtractLinks {
namespace {

// ---- Page text preparation ----

TEST(IsUnixTextTest, LineEndingStyles) {
  struct Case {
    std::u16string text;
    bool unix_text;
    const char* why;
  };
  // The rows fix that a single CR LF pair already makes text non-Unix even with a bare line feed
  // beside it, that text with no line feed is not Unix, and that LF followed by CR still counts as
  // a bare line feed.
  const Case cases[] = {
      {u"a\nb", true, "a bare line feed"},
      {u"a\r\nb\nc", false, "one CR LF pair outweighs bare line feeds"},
      {u"", false, "no line feed at all"},
      {u"a\rb\r", false, "bare carriage returns only"},
      {u"\n", true, "a line feed at the start has nothing in front"},
      {u"a\n\r", true, "LF CR is not a CR LF pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsUnixText(c.text), c.unix_text);
  }
}

TEST(BlankOutBlocksTest, BlanksInPlaceKeepingPositions) {
  struct Case {
    std::u16string text;
    std::u16string start;
    std::u16string end;
    int32_t compare;
    std::u16string blanked;
    int32_t count;
    const char* why;
  };
  // compare 0 matches the markers exactly and 1 ignores case. Blanked characters become spaces one
  // for one, so the length and every later position stay the same, and the return value counts
  // blocks. Trace for "<!-->x": the end marker is sought from behind the whole four-unit start, so
  // the "-->" that overlaps it is missed and the block runs to the end as six spaces.
  const Case cases[] = {
      {u"x<!--a-->y", u"<!--", u"-->", 0, u"x        y", 1, "one comment"},
      {u"a<!--b", u"<!--", u"-->", 0, u"a     ", 1,
       "an unterminated block runs to the end"},
      {u"<!-->x", u"<!--", u"-->", 0, u"      ", 1,
       "the end marker is sought only behind the whole start marker"},
      {u"<!---->z", u"<!--", u"-->", 0, u"       z", 1,
       "the shortest closed comment"},
      {u"<!--<!--x-->-->", u"<!--", u"-->", 0, u"            -->", 1,
       "a nested start marker starts nothing"},
      {u"<SCRIPT LANGUAGE=x>a</Script>b", u"<script ", u"</script>", 1,
       std::u16string(29, u' ') + u"b", 1, "markers in any case"},
      {u"<script\tx>a</script>", u"<script ", u"</script>", 1,
       u"<script\tx>a</script>", 0, "a tab after the name is not a space"},
      {u"<script>a</script>", u"<script ", u"</script>", 0,
       u"<script>a</script>", 0, "no start marker"},
      {u"<SCRIPT>a</SCRIPT>", u"<script>", u"</script>", 0,
       u"<SCRIPT>a</SCRIPT>", 0, "exact mode keeps case"},
      {u"a<!--1\n2-->b<!--3\r\n-->c", u"<!--", u"-->", 0,
       u"a          b          c", 2, "line breaks inside become spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::u16string text = c.text;
    EXPECT_EQ(BlankOutBlocks(text, c.start, c.end, c.compare), c.count);
    EXPECT_EQ(text, c.blanked);
  }
}

TEST(BlankOutBlocksTest, BlankedLineFeedsAreNotCounted) {
  std::u16string page = u"a\n<!--\n\n-->\nb";
  const int32_t b_pos = static_cast<int32_t>(page.find(u'b')) + 1;
  EXPECT_EQ(LineNumberAt(page, b_pos), 5);
  BlankOutBlocks(page, u"<!--", u"-->", 0);
  EXPECT_EQ(LineNumberAt(page, b_pos), 3);
}

TEST(LineNumberAtTest, CountsLineFeedsBeforePosition) {
  struct Case {
    std::u16string text;
    int32_t pos;
    int32_t line;
    const char* why;
  };
  const std::u16string long_text =
      std::u16string(37, u'x') + u"\n" + std::u16string(40, u'\n') + u"yz\n";
  const Case cases[] = {
      {u"a\nb", 1, 1, "the first position"},
      {u"a\nb", 3, 2, "behind one line feed"},
      {u"a\nb", 2, 1, "the line feed itself is not counted"},
      {u"a\nb", 0, 1, "a position before the text"},
      {u"a\nb\n", 99, 3, "a position beyond the end counts them all"},
      {long_text, 80, 42, "counting across a long text"},
      {long_text, 38, 1, "just on the first line feed"},
      {long_text, 39, 2, "just behind the first line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(LineNumberAt(c.text, c.pos), c.line);
  }
}

TEST(FindFirstOfTest, SearchesCharacterSets) {
  struct Case {
    std::u16string text;
    std::u16string set;
    int32_t start;
    int32_t compare;
    int32_t first_of;
    int32_t first_not_of;
    const char* why;
  };
  // With "   " FindFirstNotOf finds nothing and returns 0. A start of 4 is past the end of the
  // three-unit "a b", so both searches return 0.
  const Case cases[] = {
      {u"a b", u" ", 1, 0, 2, 1, "a space inside"},
      {u"a b", u" ", 4, 0, 0, 0, "a start beyond the end finds nothing"},
      {u"  x", u" ", 1, 0, 1, 3, "leading spaces"},
      {u"   ", u" ", 1, 0, 1, 0, "spaces only"},
      {u"abcD", u"d", 1, 0, 0, 1, "exact mode keeps case"},
      {u"abcD", u"d", 1, 1, 4, 1, "case-insensitive mode folds letters"},
      {u"ABC", u"abc", 2, 1, 2, 0, "from a later start"},
      {u"x\u00e9y", u"\u00c9", 1, 1, 0, 1, "only ASCII letters fold"},
      {u"x=\"y\"", u"\"'> \t", 1, 0, 3, 1, "the scanner's value ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FindFirstOf(c.text, c.set, c.start, c.compare), c.first_of);
    EXPECT_EQ(FindFirstNotOf(c.text, c.set, c.start, c.compare),
              c.first_not_of);
  }
}

TEST(FindFirstOfTest, CharactersBeyondLatin1) {
  EXPECT_EQ(FindFirstOf(u"ab\u20acc", u"\u20ac", 1, 0), 3);
  EXPECT_EQ(FindFirstNotOf(u"\u20ac\u20acc", u"\u20ac", 1, 1), 3);
}

// A start of 0 is below the 1-based range and raises kErrInvalidArgument rather than returning 0.
TEST(FindFirstOfTest, StartBeforeTheTextIsAnError) {
  try {
    (void)FindFirstOf(u"abc", u"b", 0, 0);
    FAIL() << "no error";
  } catch (const platform::RuntimeError& e) {
    EXPECT_EQ(e.number(), platform::kErrInvalidArgument);
  }
}

TEST(StringRoutinesTest, TrimTextBeforeAndRemoveControls) {
  // With the last argument true only the end is trimmed, so "'x'" keeps its leading quote. Text
  // made only of set characters trims to empty either way.
  EXPECT_EQ(TrimCharSet(u"'x'", u"'\"", false), u"x");
  EXPECT_EQ(TrimCharSet(u"'x'", u"'\"", true), u"'x");
  EXPECT_EQ(TrimCharSet(u"\"'\"", u"'\"", false), u"");
  EXPECT_EQ(TrimCharSet(u"\"'\"", u"'\"", true), u"");

  struct Case {
    std::u16string text;
    std::u16string delimiter;
    int32_t compare;
    bool from_end;
    std::u16string before;
    const char* why;
  };
  // from_end picks the last delimiter instead of the first. With compare 1, "x" and "X" match
  // alike, so cutting "aXbxc" at the last one gives "aXb"; the exact "X" occurs only at position
  // 2, which gives "a".
  const Case cases[] = {
      {u"a?b?c", u"?", 0, false, u"a", "the first delimiter"},
      {u"a?b?c", u"?", 0, true, u"a?b", "the last delimiter"},
      {u"abc", u"?", 0, false, u"abc", "no delimiter: the whole text"},
      {u"?abc", u"?", 0, true, u"", "delimiter in position 1"},
      {u"aXbxc", u"x", 1, false, u"a", "case-insensitive, first"},
      {u"aXbxc", u"X", 1, true, u"aXb", "case-insensitive, last"},
      {u"aXbxc", u"X", 0, true, u"a", "exact, last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(TextBefore(c.text, c.delimiter, c.compare, c.from_end), c.before);
  }

  // Only spaces and controls below 0x20 go: 0x7f and non-ASCII characters stay, as the second row
  // shows.
  EXPECT_EQ(RemoveSpacesAndControls(u" a\tb c\r\n"), u"abc");
  EXPECT_EQ(RemoveSpacesAndControls(u"\x01\u00e9\x1f\u20ac\x7f"),
            u"\u00e9\u20ac\x7f");
}

TEST(StringRoutinesTest, RemoveSpacesAndControlsTakesAnyLength) {
  std::u16string text;
  // Every third unit, for i = 0, 3, up to 39999, is a space: 13334 spaces in all, so 26666 units
  // remain.
  for (int i = 0; i < 40000; ++i) text += (i % 3 == 0) ? u' ' : u'a';
  const std::u16string result = RemoveSpacesAndControls(text);
  EXPECT_EQ(result.size(), 40000u - 13334u);
  EXPECT_EQ(result.find(u' '), std::u16string::npos);
}

TEST(IsArrayUnallocatedTest, TellsStorageApart) {
  // The table starts with no storage, gains it through emplace, and loses it again through reset.
  DynamicArray<std::u16string> table;
  EXPECT_TRUE(IsArrayUnallocated(table));
  table.emplace(3);
  EXPECT_FALSE(IsArrayUnallocated(table));
  table.reset();
  EXPECT_TRUE(IsArrayUnallocated(table));
}

// ---- URL parts ----

TEST(ParseURLTest, SplitsSixParts) {
  struct Case {
    std::u16string url;
    URLParts parts;  // fragment, scheme, netloc, query, params, path
    const char* why;
  };
  // The URLParts rows are in the order fragment, scheme, netloc, query, params, path. The fragment
  // is split off first. Behind a scheme, the network location runs to the next "/" and keeps any
  // "?". A "//" reference with no "/" after it splits its query, params and fragment off instead.
  const Case cases[] = {
      {u"http://host/dir/page.htm;p?x=1#top",
       {u"top", u"http", u"host", u"x=1", u"p", u"/dir/page.htm"},
       "all six parts"},
      {u"FTP://Host:21",
       {u"", u"FTP", u"Host:21", u"", u"", u""},
       "case as written, port kept"},
      {u"ftp://host?x=1",
       {u"", u"ftp", u"host?x=1", u"", u"", u""},
       "behind a scheme, no '/': the query stays in the network location"},
      {u"ftp://h?x/a",
       {u"", u"ftp", u"h?x", u"", u"", u"/a"},
       "the network location runs to the next '/'"},
      {u"ftp://", {u"", u"ftp", u"", u"", u"", u""}, "scheme only"},
      {u"//host/a",
       {u"", u"", u"host", u"", u"", u"/a"},
       "a network-path reference names a host"},
      {u"//host?x",
       {u"", u"", u"host", u"x", u"", u""},
       "network-path reference without '/': query split off first"},
      {u"//host;p?q#f",
       {u"f", u"", u"host", u"q", u"p", u""},
       "network-path reference without '/': every part split off"},
      {u"//host?x/a",
       {u"", u"", u"host?x", u"", u"", u"/a"},
       "network-path reference: up to the next '/'"},
      {u"//", {u"", u"", u"", u"", u"", u""}, "an empty network location"},
      {u"///a",
       {u"", u"", u"", u"", u"", u"/a"},
       "an empty network location before a path"},
      {u"/a;p?q", {u"", u"", u"", u"q", u"p", u"/a"}, "params before query"},
      {u"/a?q;p",
       {u"", u"", u"", u"q;p", u"", u"/a"},
       "a ';' behind the '?' belongs to the query"},
      {u"a.b://x",
       {u"", u"", u"", u"", u"", u"a.b://x"},
       "a '.' disqualifies the scheme"},
      {u"go?to=ftp://x",
       {u"", u"go?to=ftp", u"x", u"", u"", u""},
       "the scheme is found before the query"},
      {u"://x",
       {u"", u"", u"", u"", u"", u"://x"},
       "the '://' search starts at position 2"},
      {u"ftp:/x", {u"", u"", u"", u"", u"", u"ftp:/x"}, "no '://'"},
      {u"mailto:someone",
       {u"", u"", u"", u"", u"", u"mailto:someone"},
       "a colon alone makes no scheme"},
      {u"page.htm#",
       {u"", u"", u"", u"", u"", u"page.htm"},
       "an empty fragment"},
      {u"#top", {u"top", u"", u"", u"", u"", u""}, "fragment only"},
      {u"", {}, "the empty text"},
      {u"g#s?y;p",
       {u"s?y;p", u"", u"", u"", u"", u"g"},
       "'?' and ';' behind the '#' belong to the fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const URLParts parts = ParseURL(c.url);
    EXPECT_EQ(parts.sFragment, c.parts.sFragment);
    EXPECT_EQ(parts.sScheme, c.parts.sScheme);
    EXPECT_EQ(parts.sNetLoc, c.parts.sNetLoc);
    EXPECT_EQ(parts.sQuery, c.parts.sQuery);
    EXPECT_EQ(parts.sParams, c.parts.sParams);
    EXPECT_EQ(parts.sPath, c.parts.sPath);
  }
}

// The separators are searched several units at a time: they must be found
// wherever they stand, before, on and past every 8-unit boundary, and the
// views must say what the copies say.
TEST(ParseURLTest, FindsSeparatorsAtEveryOffset) {
  // For each pad length from 0 to 19, every separator lands at a different offset across 8-unit
  // boundaries. ParseURL, ParseURLViews, SchemeOf, HostOf and both forms of ResolveURL must agree
  // at every length.
  for (size_t n = 0; n < 20; ++n) {
    const std::u16string pad(n, u'x');
    const std::u16string url = u"ht" + pad + u"p://h" + pad + u"/p" + pad +
                               u";a" + pad + u"?q" + pad + u"#f" + pad;
    SCOPED_TRACE(n);
    const URLParts parts = ParseURL(url);
    EXPECT_EQ(parts.sScheme, u"ht" + pad + u"p");
    EXPECT_EQ(parts.sNetLoc, u"h" + pad);
    EXPECT_EQ(parts.sPath, u"/p" + pad);
    EXPECT_EQ(parts.sParams, u"a" + pad);
    EXPECT_EQ(parts.sQuery, u"q" + pad);
    EXPECT_EQ(parts.sFragment, u"f" + pad);
    const URLViews views = ParseURLViews(url);
    EXPECT_EQ(views.sPath, parts.sPath);
    EXPECT_EQ(views.sQuery, parts.sQuery);
    // A colon with no "//" behind it, then one with: the second ends the
    // scheme.
    EXPECT_EQ(ParseURL(u"a" + pad + u":b://h/").sScheme, u"a" + pad + u":b");
    EXPECT_EQ(SchemeOf(pad + u"ab:x"), pad + u"ab");
    EXPECT_EQ(SchemeOf(pad + u"a.b:x"), u"");
    EXPECT_EQ(HostOf(u"http://h" + pad + u"?q", false), u"h" + pad);
    EXPECT_EQ(ResolveURL(ParseURL(u"http://b/d/e"), views),
              ResolveURL(ParseURL(u"http://b/d/e"), parts));
  }
}

// ---- URL resolution ----

struct ResolveCase {
  std::u16string link;
  std::u16string result;
  const char* why;
};

// Checks both forms of ResolveURL: the one that returns a string from two URLParts, and the one
// that writes into a string from base parts and link views. The target already holds a longer URL,
// so the result must replace it whole, with no leftover tail.
void ExpectResolves(std::u16string_view base, const ResolveCase& c) {
  SCOPED_TRACE(c.why);
  // The link is narrowed to char for the failure message, which reads correctly because every link
  // in these tables is ASCII.
  EXPECT_EQ(ResolveURL(ParseURL(base), ParseURL(c.link)), c.result)
      << "link: " << std::string(c.link.begin(), c.link.end());
  // Into a string that held another URL: replaced.
  std::u16string into = u"http://previous.example/a/much/longer/path?q#f";
  ResolveURL(ParseURL(base), ParseURLViews(c.link), into);
  EXPECT_EQ(into, c.result);
}

TEST(ResolveURLTest, AgainstATypicalBase) {
  const ResolveCase cases[] = {
      {u"g:h", u"http://a/b/c/g:h", "no '://': merged as a relative path"},
      {u"g", u"http://a/b/c/g", "a relative name"},
      {u"./g", u"http://a/b/c/g", "a leading './'"},
      {u"g/", u"http://a/b/c/g/", "a trailing '/'"},
      {u"/g", u"http://a/g", "an absolute path"},
      {u"//g", u"http://g", "a network-path reference names a host"},
      {u"?y", u"http://a/b/c/d;p?y", "query only"},
      {u"g?y", u"http://a/b/c/g?y", "name and query"},
      {u"g?y/./x", u"http://a/b/c/g?y/./x", "a query is not cleaned"},
      {u"#s", u"http://a/b/c/d;p?q#s", "fragment only"},
      {u"g#s", u"http://a/b/c/g#s", "name and fragment"},
      {u"g#s/./x", u"http://a/b/c/g#s/./x", "a fragment is not cleaned"},
      {u"g?y#s", u"http://a/b/c/g?y#s", "query and fragment"},
      {u";x", u"http://a/b/c/d;x", "params only"},
      {u"g;x", u"http://a/b/c/g;x", "name and params"},
      {u"g;x?y#s", u"http://a/b/c/g;x?y#s", "params, query, fragment"},
      {u".", u"http://a/b/c/", "a lone '.'"},
      {u"./", u"http://a/b/c/", "a lone './'"},
      {u"..", u"http://a/b", "a trailing '..' also drops the '/'"},
      {u"../", u"http://a/b/", "one level up"},
      {u"../g", u"http://a/b/g", "one level up, then a name"},
      {u"../..", u"http://a", "two levels up, trailing"},
      {u"../../", u"http://a/", "two levels up"},
      {u"../../g", u"http://a/g", "two levels up, then a name"},
      {u"../../../g", u"http://a/g", "'..' above the root is dropped"},
      {u"../../../../g", u"http://a/g", "twice above the root"},
      {u"/./g", u"http://a/./g", "an absolute path is used as written"},
      {u"/../g", u"http://a/../g", "an absolute path is used as written"},
      {u"g.", u"http://a/b/c/g.", "a name ending in '.'"},
      {u".g", u"http://a/b/c/.g", "a name starting with '.'"},
      {u"g..", u"http://a/b/c/g..", "a name ending in '..'"},
      {u"..g", u"http://a/b/c/..g", "a name starting with '..'"},
      {u"./../g", u"http://a/b/g", "'.' then '..'"},
      {u"./g/.", u"http://a/b/c/g/", "a trailing '/.'"},
      {u"g/./h", u"http://a/b/c/g/h", "an inner '.'"},
      {u"g/../h", u"http://a/b/c/h", "an inner '..'"},
      {u"", u"http://a/b/c/d;p?q#f", "the empty link gives the base"},
      {u"#", u"http://a/b/c/d;p?q#f", "an empty fragment is an empty link"},
      {u"mailto:someone", u"http://a/b/c/mailto:someone",
       "a colon alone makes no scheme"},
      {u"..//g", u"http://a/b//g", "doubled slashes survive"},
      {u".//g", u"http://a/b/c//g", "doubled slashes survive"},
      {u"//g/x?y#z", u"http://g/x?y#z", "a host with a path"},
      {u"https://x/y", u"https://x/y", "an absolute link"},
  };
  for (const ResolveCase& c : cases) ExpectResolves(u"http://a/b/c/d;p?q#f", c);
}

TEST(ResolveURLTest, UnusualBases) {
  struct Case {
    std::u16string base;
    ResolveCase link;
  };
  // Reassembly always writes the scheme's ":" and the "//", so an empty base or one with no scheme
  // gives "://g" or ":///g". A query left in the base's network location stays in front of the
  // merged path.
  const Case cases[] = {
      {u"", {u"g", u"://g", "an empty base re-assembles the link"}},
      {u"http://a", {u"g", u"http://a/g", "a base without a path"}},
      {u"http://a", {u"..", u"http://a", "a base without a path, '..'"}},
      {u"page.htm", {u"g", u":///g", "a base path without '/'"}},
      {u"http://a/", {u"..", u"http://a", "'/..' reduces to nothing"}},
      {u"http://a/dir/page.htm", {u"../..", u"http://a", "to the top"}},
      {u"http://a//x",
       {u"../g", u"http://a/g", "a '/../' at position 2 of the path"}},
      {u"http://a/b/c/d",
       {u"/a/./b/../c", u"http://a/a/./b/../c", "a rooted link stays"}},
      {u"http://a?x", {u"g", u"http://a?x/g", "a query in the netloc"}},
      {u"http://a/b/c/d", {u"g/..", u"http://a/b/c", "a trailing '..'"}},
      {u"http://a/b/c/d",
       {u"g/../..", u"http://a/b", "two trailing '..' segments"}},
      {u"http://a/b/c/d", {u"//h", u"http://h", "a network-path reference"}},
      {u"https://a/b", {u"//h?x", u"https://h?x", "keeps the link's query"}},
  };
  for (const Case& c : cases) ExpectResolves(c.base, c.link);
}

// The rule for cleaning a merged path, written as plainly as it is defined:
// each pass searches and rebuilds the path, at most 1000 searches a pass.
std::u16string ReferenceCleanMergedPath(std::u16string path) {
  constexpr auto npos = std::u16string::npos;
  // pos is 1-based: find from pos - 1 turns it into a 0-based index, and f = i + 1 turns the hit
  // back into a 1-based position.
  size_t pos = 1;
  for (int searches = 0; searches < 1000; ++searches) {
    const size_t i = path.find(u"./", pos - 1);
    if (i == npos) break;
    const size_t f = i + 1;
    // A "./" at the very start is dropped. One that follows a "/" is removed, and the search
    // resumes where it stood. Any other, as in "x./", is kept and skipped over.
    if (f == 1) {
      path.erase(0, 2);
    } else if (path[f - 2] == u'/') {
      path.erase(f - 1, 2);
      pos = f;
    } else {
      pos = f + 2;
    }
  }
  // After the pass, a lone "." empties the path, and a trailing "/." loses only its ".".
  if (path == u".") {
    path.clear();
  } else if (path.size() >= 2 && path.ends_with(u"/.")) {
    path.pop_back();
  }
  pos = 1;
  for (int searches = 0; searches < 1000; ++searches) {
    const size_t i = path.find(u"/../", pos - 1);
    if (i == npos) break;
    const size_t f = i + 1;
    // A "/../" at the start loses its first three units, leaving its final "/".
    if (f == 1) {
      path.erase(0, 3);
      continue;
    }
    // t is what precedes the "/../": the single first unit when f is 2, otherwise the two units in
    // front. When t is "..", the segment is not collapsed and the search skips past it.
    const std::u16string t = f == 2 ? path.substr(0, 1) : path.substr(f - 3, 2);
    if (t == u"..") {
      pos = f + 4;
      continue;
    }
    // Otherwise the segment in front is cut out together with its "/../", keeping everything up to
    // and including the previous "/". Example: "/a/b/../c" gives f 5, the slash at index 2 and k
    // 3, so the result is "/a/" + "c" = "/a/c".
    const size_t slash = path.rfind(u'/', f - 2);
    const size_t k = slash == npos ? 1 : slash + 1;
    path = path.substr(0, k) + path.substr(f + 3);
    pos = k;
  }
  // A trailing "/.." that follows no other ".." drops its segment and the "/" before it, so
  // "a/b/.." becomes "a". With no earlier "/", only the "/.." is cut.
  if (path.ends_with(u"/..") && !path.ends_with(u"../..")) {
    const size_t length = path.size();
    const size_t slash = length > 3 ? path.rfind(u'/', length - 4) : npos;
    path = slash != npos ? path.substr(0, slash) : path.substr(0, length - 3);
  }
  return path;
}

TEST(CleanMergedPathTest, MatchesPassByPassRuleOnGeneratedPaths) {
  // A fixed seed makes all 20000 paths repeatable, and the trace prints the path of any failing
  // round.
  std::mt19937 rng(2024);
  const std::u16string pieces[] = {u"/",    u".", u"..", u"./",  u"../",
                                   u"/../", u"x", u"ab", u"/./", u"//"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  for (int round = 0; round < 20000; ++round) {
    std::u16string path;
    // 0 to 13 pieces per path, so the empty path is covered too.
    const int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) path += pieces[pick(rng)];
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    ASSERT_EQ(detail::CleanMergedPath(path), ReferenceCleanMergedPath(path));
  }
}

TEST(CleanMergedPathTest, MatchesPassByPassRuleBeyondTheSearchCap) {
  std::mt19937 rng(7);
  const std::u16string pieces[] = {u"./", u"x/../", u"../", u"a/",
                                   u"/",  u".",     u"y/./"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  for (int round = 0; round < 60; ++round) {
    std::u16string path = u"/";
    // Paths of 500 to 3499 pieces are long enough for a pass to reach the 1000-search cap, so the
    // cap behaviour is compared as well as the rule.
    const int n = 500 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) path += pieces[pick(rng)];
    SCOPED_TRACE(round);
    ASSERT_EQ(detail::CleanMergedPath(path), ReferenceCleanMergedPath(path));
  }
}

TEST(CleanMergedPathTest, StopsEachPassAfterAThousandSearches) {
  std::u16string dots;
  // 1500 "./" pieces: the first pass removes one per search, 1000 in all, leaving 500 in front of
  // g.
  for (int i = 0; i < 1500; ++i) dots += u"./";
  const URLParts base = ParseURL(u"http://a/b/c/d");
  std::u16string expected = u"http://a/b/c/";
  for (int i = 0; i < 500; ++i) expected += u"./";
  EXPECT_EQ(ResolveURL(base, ParseURL(dots + u"g")), expected + u"g");

  std::u16string ups;
  // 1200 "x/../" pieces: each search collapses one, so 1000 go and 200 stay.
  for (int i = 0; i < 1200; ++i) ups += u"x/../";
  std::u16string rest;
  for (int i = 0; i < 200; ++i) rest += u"x/../";
  EXPECT_EQ(ResolveURL(base, ParseURL(ups + u"g")),
            u"http://a/b/c/" + rest + u"g");
}

// ---- Scheme, host and domain routines ----

TEST(GetSchemeTest, FindsTheSchemeByItsColon) {
  struct Case {
    std::u16string url;
    std::u16string bare;
    std::u16string with_slashes;
    const char* why;
  };
  // The scheme runs to the first ":" unless a ".", "?" or backslash stands before it. When slashes
  // are asked for, every "/" directly behind the colon is kept with it.
  const Case cases[] = {
      {u"HTTP://host/x", u"HTTP", u"HTTP://", "case as written"},
      {u"mailto:someone", u"mailto", u"mailto:", "no slashes needed"},
      {u"file:///c/x", u"file", u"file:///", "every slash behind the colon"},
      {u"host.example:81/x", u"", u"", "a '.' in front of the colon"},
      {u"localhost:81/x", u"localhost", u"localhost:", "a host with a port"},
      {u"page.asp?u=a:b", u"", u"", "a '?' in front of the colon"},
      {u":x", u"", u":", "an empty scheme"},
      {u"no-colon", u"", u"", "no colon"},
      {u"a\\b:c", u"", u"", "a backslash in front of the colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(GetScheme(c.url, false), c.bare);
    EXPECT_EQ(GetScheme(c.url, true), c.with_slashes);
  }
  // StripScheme drops the scheme together with its colon and any slashes after it, and leaves text
  // with no scheme as it is.
  EXPECT_EQ(StripScheme(u"http://host/x"), u"host/x");
  EXPECT_EQ(StripScheme(u"mailto:someone"), u"someone");
  EXPECT_EQ(StripScheme(u"host/x"), u"host/x");
}

TEST(GetHostTest, CutsAtPathQueryFragmentAndPort) {
  struct Case {
    std::u16string url;
    bool strip_port;
    std::u16string host;
    const char* why;
  };
  const Case cases[] = {
      {u"http://host:81/x?y#z", false, u"host:81", "port kept"},
      {u"http://host:81/x?y#z", true, u"host", "port stripped"},
      {u"http://host?x=1", false, u"host", "a query right behind the host"},
      {u"host/x", false, u"host", "no scheme"},
      {u"http://user@host/x", false, u"user@host", "a user part stays"},
      {u"http://host#f", false, u"host", "a fragment right behind the host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(GetHost(c.url, c.strip_port), c.host);
  }
  EXPECT_EQ(StripWwwPrefix(u"Www.Example.com"), u"Example.com");
  EXPECT_EQ(StripWwwPrefix(u"www.www.x"), u"www.x");
  EXPECT_EQ(StripWwwPrefix(u"www"), u"www");
}

TEST(DomainsMatchTest, ComparesSites) {
  struct Case {
    std::u16string a;
    std::u16string b;
    bool strict;    // bIgnoreDomainPrefix false
    bool prefixed;  // bIgnoreDomainPrefix true
    const char* why;
  };
  const Case cases[] = {
      {u"www.example.com", u"EXAMPLE.COM", true, true, "www. and case"},
      {u"shop.example.com", u"example.com", false, true, "a sub-domain"},
      {u"example.com", u"shop.example.com", false, true, "either order"},
      {u"myexample.test", u"example.test", false, false, "not a whole label"},
      {u"example.com", u"example.com:81", false, false, "a port differs"},
      {u"a.com", u"b.com", false, false, "same length, different"},
      {u"www.a.b.example.com", u"example.com", false, true, "many labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DomainsMatch(c.a, c.b, false), c.strict);
    EXPECT_EQ(DomainsMatch(c.a, c.b, true), c.prefixed);
    EXPECT_EQ(DomainsMatch(c.b, c.a, true), c.prefixed);
  }
}

TEST(CleanURLTest, TidiesABaseValue) {
  struct Case {
    std::u16string url;
    bool add_http;
    std::u16string clean;
    const char* why;
  };
  const Case cases[] = {
      {u"  'http://a/b/'", true, u"http://a/b/", "spaces and quotes"},
      {u"www.example.com/", true, u"http://www.example.com/", "no scheme"},
      {u"/dir/", true, u"http:///dir/", "a rooted path"},
      {u"//host/x", true, u"http:////host/x", "a leading '//'"},
      {u"localhost:81/x", true, u"localhost:81/x", "taken for a scheme"},
      {u"\"http://a/\r\n b\t\"", true, u"http://a/b", "breaks removed"},
      {u"www.x.com", false, u"www.x.com", "no prefix asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CleanURL(c.url, c.add_http), c.clean);
  }
}

TEST(CleanURLTest, TakesAnyLength) {
  std::u16string url = u"http://a/";
  // 20000 x's alternate with 20000 spaces behind the 9-unit prefix; removing the spaces leaves 9 +
  // 20000 units.
  for (int i = 0; i < 40000; ++i) url += (i % 2 == 0) ? u"x" : u" ";
  const std::u16string clean = CleanURL(url, true);
  EXPECT_EQ(clean.size(), 9u + 20000u);
}

}  // namespace
}  // namespace quenlaris::MExtractLinks
