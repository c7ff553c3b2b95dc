// The byte searches, blanking and line index of the scanner, checked against
// plain step-by-step versions and the text routines on random pages.
#include "linkextract/PageScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <quenlaris/urltext/MExtractLinks.h>

namespace quenlaris::detail {
namespace {

using platform::EqualsIgnoreAsciiCase;

// Random pages over a small alphabet, so that every rule meets its edge
// cases (adjacent markers, quotes, case, 16-byte block boundaries) often.
std::string RandomPage(std::mt19937& rng, std::string_view alphabet,
                       size_t max_size) {
  std::uniform_int_distribution<size_t> size(0, max_size);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string page(size(rng), ' ');
  for (char& c : page) c = alphabet[pick(rng)];
  return page;
}

// The text routines take UTF-16: a page byte becomes the code unit of the
// same value and back, so they answer for the bytes as the scanner sees them.
std::u16string Widen(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (char b : bytes) text.push_back(static_cast<unsigned char>(b));
  return text;
}

std::string Narrow(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// MExtractLinks::BlankOutBlocks on the bytes of a page.
int32_t TextBlankOutBlocks(std::string& page, std::string_view start,
                           std::string_view end, bool ignore_case) {
  std::u16string text = Widen(page);
  const int32_t count = MExtractLinks::BlankOutBlocks(
      text, Widen(start), Widen(end), ignore_case ? 1 : 0);
  page = Narrow(text);
  return count;
}

bool TextIsUnixText(std::string_view page) {
  return MExtractLinks::IsUnixText(Widen(page));
}

size_t PlainFindTagOpen(std::string_view page, std::string_view tag,
                        size_t from) {
  for (size_t i = from; i < page.size(); ++i) {
    if (page[i] == '<' &&
        EqualsIgnoreAsciiCase(page.substr(i + 1, tag.size()), tag)) {
      return i;
    }
  }
  return kNotFound;
}

TEST(FindTagOpenTest, AgreesWithAPlainSearch) {
  std::mt19937 rng(7);
  const std::string_view tags[] = {"a", "A", "ab", "aB", "abr", "!", "<", ""};
  for (int round = 0; round < 3000; ++round) {
    const std::string page = RandomPage(rng, "<<aAbBrR! ", 150);
    for (std::string_view tag : tags) {
      for (size_t from = 0; from <= page.size(); from += 3) {
        ASSERT_EQ(FindTagOpen(page, tag, from),
                  PlainFindTagOpen(page, tag, from))
            << "page \"" << page << "\" tag \"" << tag << "\" from " << from;
      }
    }
  }
}

// The tag end as the step-by-step search finds it: the first ">" or "="
// after the "<"; after an "=" and its blanks, a quote begins a value that
// runs to the next quote of its kind (an open double quote has no end, an
// unpaired single quote is ordinary text).
size_t StepwiseFindTagClose(std::string_view page, size_t lt) {
  size_t pos = lt + 1;
  for (;;) {
    pos = page.find_first_of(">=", pos);
    if (pos == std::string_view::npos) return kNotFound;
    if (page[pos] == '>') return pos;
    pos = page.find_first_not_of(" \t\r\n", pos + 1);
    if (pos == std::string_view::npos) return kNotFound;
    const char quote = page[pos];
    if (quote != '"' && quote != '\'') continue;
    const size_t closing = page.find(quote, pos + 1);
    if (closing != std::string_view::npos) {
      pos = closing + 1;
    } else if (quote == '"') {
      return kNotFound;
    } else {
      ++pos;
    }
  }
}

TEST(FindTagCloseTest, AgreesWithTheStepwiseSearch) {
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    const std::string page = RandomPage(rng, "<>\"\"''= =a\n", 60);
    for (size_t lt = 0; lt < page.size(); ++lt) {
      ASSERT_EQ(FindTagClose(page, lt), StepwiseFindTagClose(page, lt))
          << "page \"" << page << "\" from " << lt;
    }
  }
}

TEST(BlankOutBlocksTest, AgreesWithTheTextRoutine) {
  std::mt19937 rng(13);
  struct Markers {
    std::string_view start, end;
    bool ignore_case;
  } markers[] = {{"<!--", "-->", false},
                 {"<script ", "</script>", true},
                 {"<script>", "</script>", true}};
  for (int round = 0; round < 3000; ++round) {
    std::string page = RandomPage(rng, "<!-->\n", 100);
    // Sprinkle whole markers in, in mixed case.
    std::uniform_int_distribution<int> coin(0, 3);
    for (const char* piece :
         {"<!--", "-->", "<SCRIPT ", "</Script>", "<script>"}) {
      if (coin(rng) == 0) page.insert(page.size() / 2, piece);
      if (coin(rng) == 0) page += piece;
    }
    for (const Markers& m : markers) {
      std::string expected = page;
      const int32_t expected_count =
          TextBlankOutBlocks(expected, m.start, m.end, m.ignore_case);
      std::string actual = page;
      HiddenLineFeeds hidden(page.size());
      ASSERT_EQ(BlankOutBlocks(actual, m.start, m.end, m.ignore_case, hidden),
                expected_count)
          << page;
      ASSERT_EQ(actual, expected) << page;
      const auto feeds = [](std::string_view s) {
        return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
      };
      ASSERT_EQ(hidden.CountIn(0, page.size()), feeds(page) - feeds(actual));
    }
  }
}

// The blanking and the BASE and META searches that look only where the
// line index's pass noted a marker must do what the searches of the whole
// page do: markers that blanking cuts, hides or completes ("<script<!---->"
// becomes "<script " + spaces), in any case, at every alignment.
TEST(TagMarksTest, MarkedSearchesAgreeWithWholePageSearches) {
  std::mt19937 rng(19);
  const char* const pieces[] = {
      "<!--",      "-->",  "<!-",   "<script", "<ScRiPt ", "<SCRIPT>",
      "</script>", "</sc", "<base", "<BaSe ",  "<meta",    "<META>",
      "<me",       "\n",   "x",     "<",       ">",        " "};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 60);
  for (int round = 0; round < 4000; ++round) {
    std::string page;
    for (int n = count(rng); n > 0; --n) page += pieces[pick(rng)];
    const bool keep_start_tags = round % 2 == 1;
    LineIndex plain_lines;
    plain_lines.Build(page);
    LineIndex lines;
    TagMarks marks;
    lines.Build(page, &marks);
    ASSERT_EQ(lines.UnixText(), plain_lines.UnixText()) << page;

    std::string expected = page;
    HiddenLineFeeds expected_hidden(page.size());
    const int32_t comments =
        BlankOutBlocks(expected, "<!--", "-->", false, expected_hidden);
    const int32_t scripts = keep_start_tags
                                ? BlankOutScriptTexts(expected, expected_hidden)
                                : BlankOutScripts(expected, expected_hidden);
    std::string actual = page;
    HiddenLineFeeds hidden(page.size());
    ASSERT_EQ(BlankOutComments(actual, marks, hidden), comments) << page;
    ASSERT_EQ(keep_start_tags ? BlankOutScriptTexts(actual, hidden, &marks)
                              : BlankOutScripts(actual, hidden, &marks),
              scripts)
        << page;
    ASSERT_EQ(actual, expected) << page;
    for (size_t at = 0; at <= page.size(); ++at) {
      ASSERT_EQ(lines.LineAt(actual, hidden, at),
                plain_lines.LineAt(expected, expected_hidden, at))
          << page << " at " << at;
    }
    for (size_t from = 0; from <= page.size(); ++from) {
      ASSERT_EQ(
          FindMarked(marks.Of(TagMarks::kBase), actual, "<base", from, true),
          FindTagOpen(actual, "base", from))
          << page << " from " << from;
      ASSERT_EQ(
          FindMarked(marks.Of(TagMarks::kMeta), actual, "<META", from, true),
          FindTagOpen(actual, "meta", from))
          << page << " from " << from;
    }
  }
}

TEST(LineIndexTest, CountsTheLineFeedsThatBlankingHid) {
  // Long enough to span several index blocks, with blanked blocks across
  // block boundaries.
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text +=
        "x\n<!--\n\n" + std::string(static_cast<size_t>(i * 13), ' ') + "-->\n";
  }
  const std::string original = text;
  LineIndex index;
  index.Build(text);
  HiddenLineFeeds hidden(text.size());
  EXPECT_EQ(BlankOutBlocks(text, "<!--", "-->", false, hidden), 40);
  for (size_t at = 0; at <= text.size(); at += 7) {
    const auto feeds =
        std::count(original.begin(),
                   original.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    ASSERT_EQ(index.LineAt(text, hidden, at), feeds + 1) << "offset " << at;
  }
}

// The line-end answer the index finds in its pass agrees with the text
// routine, at every block boundary and alignment of the CR LF.
TEST(LineIndexTest, UnixTextAgreesWithTheTextRoutine) {
  const std::string tail(600, 'x');
  for (const std::string& page :
       {std::string(), std::string("\n"), std::string("\r\n"),
        std::string("\r"), std::string("a\r\rb\n"), tail, tail + "\n",
        "\n" + tail + "\r\n"}) {
    LineIndex index;
    index.Build(page);
    EXPECT_EQ(index.UnixText(), TextIsUnixText(page)) << page.size();
  }
  for (size_t at = 0; at < 600; ++at) {
    std::string page(600, 'x');
    page[at] = '\n';
    page[(at + 300) % 600] = '\n';
    if (at > 0) page[at - 1] = '\r';
    LineIndex index;
    index.Build(page);
    ASSERT_EQ(index.UnixText(), TextIsUnixText(page)) << at;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    const std::string page = RandomPage(rng, "\r\nxxxxxxxxxxxxxxxxxxxx", 900);
    LineIndex index;
    index.Build(page);
    ASSERT_EQ(index.UnixText(), TextIsUnixText(page)) << page;
  }
}

TEST(EncodeForPageTest, NamesInThePageCodePage) {
  EXPECT_EQ(EncodeForPage(u"href", 1252), "href");
  EXPECT_EQ(EncodeForPage(u"caf\u00e9", 1252), "caf\xe9");
  EXPECT_EQ(EncodeForPage(u"\u20ac", 1252), "\x80");  // the euro sign
  EXPECT_EQ(EncodeForPage(u"caf\u00e9", 65001), "caf\xc3\xa9");
  EXPECT_EQ(EncodeForPage(u"\u0100", 1252), std::nullopt)
      << "no byte of Windows-1252 stands for it";
}

// The one-pass scan is checked against a reference built from these two, so
// they get cases of their own: a fault here would hide from that comparison.
TEST(TrimBlanksAndQuotesTest, TrimsBlanksAndBothQuotesAtTheEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {"x", "x"},
      {"  \"x\"  ", "x"},
      {"\t'a b'\r\n", "a b"},
      {"'\"x'\"", "x"},
      {"\"a\"b\"", "a\"b"},
      {"\" ' \" '", ""},
      {"a \"b\" c", "a \"b\" c"},
      {"\f\"x\"", "\f\"x"},  // a form feed is not a blank here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimBlanksAndQuotes(c.text), c.trimmed) << c.text;
  }
}

TEST(NextAttributeTest, WalksATagsAttributesAndSaysWhereItStopped) {
  struct Piece {
    std::string_view attribute;
    int32_t next_pos;
  };
  struct Case {
    std::string_view tag_text;
    std::vector<Piece> pieces;  // from position 1, until "" comes back
  } cases[] = {
      // A bare name keeps its blanks; a quoted value keeps its quotes and
      // blanks inside them; the last attribute runs to the end.
      {"A HREF=\"x y\" B", {{"A ", 3}, {"HREF=\"x y\"", 13}, {"B", 15}}},
      {"A  B", {{"A  ", 4}, {"B", 5}}},
      // Blanks around "=" belong to the attribute.
      {"HREF = 'a'", {{"HREF = 'a'", 11}}},
      // An unquoted value runs to the next blank.
      {"SRC=a.png ALT=x", {{"SRC=a.png", 10}, {"ALT=x", 16}}},
      // A quote that never closes takes the rest of the text.
      {"HREF=\"abc def", {{"HREF=\"abc def", 14}}},
      // A closing quote with no blank after it ends the attribute there.
      {"A=\"b\"C", {{"A=\"b\"", 6}, {"C", 7}}},
      {"A=\"b\"", {{"A=\"b\"", 6}}},
      {"X=", {{"X=", 3}}},
      {"X= ", {{"X= ", 4}}},
      {"  \t", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag_text);
    int32_t pos = 1;
    int32_t step = 0;
    for (const Piece& expected : c.pieces) {
      EXPECT_EQ(NextAttribute(c.tag_text, pos, step), expected.attribute);
      EXPECT_EQ(pos, expected.next_pos);
    }
    EXPECT_EQ(NextAttribute(c.tag_text, pos, step), "");
    EXPECT_EQ(pos, 0);
  }
}

}  // namespace
}  // namespace quenlaris::detail
