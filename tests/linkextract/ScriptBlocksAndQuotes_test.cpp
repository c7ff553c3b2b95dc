// Script blanking as one pass over both start markers, and the tag end
// agreeing with the attribute reader on which quotes hide a ">". Whole pages
// of these shapes are in data/cases (script-writes-script, quote-in-value,
// stray-quote).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "linkextract/PageScan.h"

namespace quenlaris::detail {
namespace {

using platform::EqualsIgnoreAsciiCase;

bool StartsScript(std::string_view text, size_t at) {
  return at + 8 <= text.size() &&
         EqualsIgnoreAsciiCase(text.substr(at, 7), "<script") &&
         (text[at + 7] == ' ' || text[at + 7] == '>');
}

// Byte by byte: outside a block, a start marker opens one; inside, only
// "</script>" (after the whole start marker) closes it.
std::string PlainBlankScripts(std::string text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!StartsScript(text, i)) {
      ++i;
      continue;
    }
    size_t stop = text.size();
    for (size_t e = i + 8; e + 9 <= text.size(); ++e) {
      if (EqualsIgnoreAsciiCase(std::string_view(text).substr(e, 9),
                                "</script>")) {
        stop = e + 9;
        break;
      }
    }
    std::fill(text.begin() + static_cast<ptrdiff_t>(i),
              text.begin() + static_cast<ptrdiff_t>(stop), ' ');
    i = stop;
  }
  return text;
}

std::string Blanked(std::string text) {
  HiddenLineFeeds hidden(text.size());
  BlankOutScripts(text, hidden);
  return text;
}

TEST(BlankOutScriptsTest, OnePassOverBothStartMarkers) {
  struct Case {
    const char* page;
    const char* kept;  // the page after blanking, spaces squeezed out
  } cases[] = {
      // A script writing a script tag, then another script: the inner
      // "<script " starts nothing, "<\/script>" ends nothing.
      {"<script>document.write('<script src=\"j.js\"><\\/script>');</script>"
       "A<script type=x>1</script>B",
       "AB"},
      {"<SCRIPT src=a.js><script>x</Script>C</script>D", "C</script>D"},
      {"<script>a<script b>c</script>E", "E"},
      {"F<script src=x>never closed", "F"},
      {"<script\tsrc=x>G</script>", "<script\tsrc=x>G</script>"},
      {"<scripts>H</script><script", "<scripts>H</script><script"},
      {"<script></script>I<script>", "I"},
  };
  for (const Case& c : cases) {
    std::string kept = Blanked(c.page);
    kept.erase(std::remove(kept.begin(), kept.end(), ' '), kept.end());
    std::string expected = c.kept;
    expected.erase(std::remove(expected.begin(), expected.end(), ' '),
                   expected.end());
    EXPECT_EQ(kept, expected) << c.page;
  }
}

TEST(BlankOutScriptsTest, AgreesWithAPlainPass) {
  std::mt19937 rng(17);
  const char* const pieces[] = {"<script ",  "<SCRIPT>", "</script>",
                                "</ScRiPt>", "<script",  "\n",
                                "x",         "<",        ">"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 30);
  for (int round = 0; round < 5000; ++round) {
    std::string page;
    for (int n = count(rng); n > 0; --n) page += pieces[pick(rng)];
    std::string actual = page;
    HiddenLineFeeds hidden(page.size());
    BlankOutScripts(actual, hidden);
    ASSERT_EQ(actual, PlainBlankScripts(page)) << page;
    const auto feeds = [](std::string_view s) {
      return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
    };
    ASSERT_EQ(hidden.CountIn(0, page.size()), feeds(page) - feeds(actual));
  }
}

TEST(FindTagCloseTest, QuotesHideOnlyWhereAValueBegins) {
  struct Case {
    const char* page;  // the tag starts at offset 0
    size_t end;        // offset of its ">", or kNotFound
  } cases[] = {
      {"<a data-lid='Entertainment\"' href=\"/e/\">x", 39},
      {"<img alt=\"5\" screen\" src=\"tv.png\">", 33},
      {"<a title='a>b' href=x>", 21},
      {"<a title = \"a>b\">", 16},
      {"<a title=\r\n'a>b'>", 16},
      // An unpaired single quote is ordinary text; an open double quote
      // still leaves the tag without an end.
      {"<a href='x.htm>y", 14},
      {"<a href=\"x.htm>y", kNotFound},
      // Quotes that do not begin a value hide nothing.
      {"<a class=x\"y>\"", 12},
      {"<a b\"c>\"", 6},
      {"<a href=>\"", 8},
      {"<a ==\">\">", 8},
      {"<a no-close", kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindTagClose(c.page, 0), c.end) << c.page;
  }
}

}  // namespace
}  // namespace quenlaris::detail
