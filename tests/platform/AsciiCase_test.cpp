/*
 * Checks the ASCII-only case helpers for char32_t, char16_t and char units, and the comparisons
 * that ignore ASCII case across byte text and UTF-16 text. The tables probe the edges of the two
 * letter ranges and non-ASCII letters that must keep their case. A byte compares as the Latin-1
 * character of the same value, so each byte case is also tried against its UTF-16 form. Only ASCII
 * letters fold; there is no Unicode folding.
 */
#include <quenlaris/platform/AsciiCase.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlaris::platform {
namespace {

TEST(AsciiCaseTest, OnlyTheAsciiLettersHaveACase) {
  // '@' (0x40) and '`' (0x60) differ only in bit 0x20, just as 'A' and 'a' do. A helper that
  // flipped that bit without a range check would therefore fail these rows.
  struct Case {
    char32_t unit;
    char32_t upper;
    char32_t lower;
    bool letter;
    const char* why;
  } cases[] = {
      {U'a', U'A', U'a', true, "first lower-case letter"},
      {U'z', U'Z', U'z', true, "last lower-case letter"},
      {U'A', U'A', U'a', true, "first upper-case letter"},
      {U'Z', U'Z', U'z', true, "last upper-case letter"},
      {U'@', U'@', U'@', false,
       "just before 'A'; differs from '`' by the case bit"},
      {U'[', U'[', U'[', false, "just after 'Z'"},
      {U'`', U'`', U'`', false, "just before 'a'"},
      {U'{', U'{', U'{', false, "just after 'z'"},
      {0xE9, 0xE9, 0xE9, false, "a Latin-1 letter keeps its case"},
      {0xC9, 0xC9, 0xC9, false, "its capital too"},
      {0x131, 0x131, 0x131, false, "dotless i is not folded to I"},
      {0x212A, 0x212A, 0x212A, false, "the Kelvin sign is not folded to k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ToUpperAscii(c.unit), c.upper);
    EXPECT_EQ(ToLowerAscii(c.unit), c.lower);
    EXPECT_EQ(IsAsciiLetter(c.unit), c.letter);
    // Every value in the table fits 16 bits (the largest is 0x212A), so the same rows also drive
    // the char16_t overloads.
    const auto wide = static_cast<char16_t>(c.unit);
    EXPECT_EQ(ToUpperAscii(wide), static_cast<char16_t>(c.upper));
    EXPECT_EQ(ToLowerAscii(wide), static_cast<char16_t>(c.lower));
    // Only values below 0x100 fit a byte, so the dotless i and the Kelvin sign skip the char
    // checks.
    if (c.unit < 0x100) {
      // A byte above 7F is negative in a signed char: it must stay itself.
      const auto byte = static_cast<char>(c.unit);
      EXPECT_EQ(ToUpperAscii(byte), static_cast<char>(c.upper));
      EXPECT_EQ(ToLowerAscii(byte), static_cast<char>(c.lower));
      EXPECT_EQ(IsAsciiLetter(byte), c.letter);
    }
  }
}

TEST(AsciiCaseTest, EqualsIgnoreAsciiCase) {
  // Each pair is compared in both argument orders, so the byte/UTF-16 overload and the UTF-16/byte
  // overload must agree.
  struct Case {
    std::string bytes;
    std::u16string units;
    bool equal;
    const char* why;
  } cases[] = {
      {"sTag", u"STAG", true, "letters of either case"},
      {"", u"", true, "two empty texts"},
      {"sTag", u"sTa", false, "a different length"},
      {"@", u"`", false, "not letters, though one case bit apart"},
      {"\xE9", u"\u00e9", true, "a byte compares as its Latin-1 character"},
      {"\xE9", u"\u00c9", false, "Latin-1 letters keep their case"},
      {"k", u"\u212a", false, "no Unicode folding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(EqualsIgnoreAsciiCase(std::string_view(c.bytes),
                                    std::u16string_view(c.units)),
              c.equal);
    EXPECT_EQ(EqualsIgnoreAsciiCase(std::u16string_view(c.units),
                                    std::string_view(c.bytes)),
              c.equal);
    // The narrowed byte/byte comparison runs only for pairs of equal length without the Kelvin
    // sign. The cast below keeps only the low byte, so a unit above 0xFF would lose its meaning.
    if (c.bytes.size() == c.units.size() &&
        c.units.find(u'\u212a') == std::u16string::npos) {
      // The same pair as two byte texts (Latin-1 units fit a byte).
      std::string narrowed;
      // Each Latin-1 unit becomes its byte; for example, U+00E9 becomes 0xE9, matching "\xE9".
      for (char16_t u : c.units) narrowed.push_back(static_cast<char>(u));
      EXPECT_EQ(EqualsIgnoreAsciiCase(c.bytes, narrowed), c.equal);
    }
  }
}

TEST(AsciiCaseTest, PrefixAndPosition) {
  // EqualsIgnoreAsciiCaseAt is true when the word matches the text starting at the given position.
  // An empty word exactly at the end matches, while a position past the end gives false rather
  // than failing.
  struct Case {
    std::string_view text;
    size_t at;
    std::string_view word;
    bool found;
    const char* why;
  } cases[] = {
      {"<META charset", 1, "meta", true, "letters of either case"},
      {"url(", 0, "URL(", true, "at the start"},
      {"ur", 0, "url", false, "the text ends inside the word"},
      {"abc", 3, "", true, "an empty word just behind the end"},
      {"abc", 4, "", false, "a position past the end"},
      {"\xC9t\xE9", 0, "\xE9", false, "Latin-1 letters keep their case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(EqualsIgnoreAsciiCaseAt(c.text, c.at, c.word), c.found);
    // StartsWithIgnoreAsciiCase is checked only for the rows at position 0, where it must agree
    // with the positional form.
    if (c.at == 0) {
      EXPECT_EQ(StartsWithIgnoreAsciiCase(c.text, c.word), c.found);
      // The same pair as UTF-16 (each byte as its Latin-1 character).
      const auto widen = [](std::string_view bytes) {
        std::u16string units;
        // The cast goes through unsigned char so that a byte such as 0xC9 becomes U+00C9 rather
        // than a sign-extended unit.
        for (char b : bytes) units.push_back(static_cast<unsigned char>(b));
        return units;
      };
      EXPECT_EQ(StartsWithIgnoreAsciiCase(widen(c.text), widen(c.word)),
                c.found);
    }
  }
}

}  // namespace
}  // namespace quenlaris::platform
