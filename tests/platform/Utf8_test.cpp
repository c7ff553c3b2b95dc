/*
 * Checks the UTF-8 and UTF-16 helpers. DecodeUtf8 reads one sequence and returns its length, or 0
 * if it is ill-formed, and the Utf8Surrogates mode decides whether encoded surrogates count as
 * well-formed. PutUtf8 encodes a code point. NextCodePoint and AppendUtf16 walk UTF-16 text and
 * rebuild it unit for unit.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlaris::platform {
namespace {

TEST(DecodeUtf8Test, SequencesAtTheEdges) {
  // length: of the sequence read at 0, 0 for ill-formed; with surrogates
  // refused and accepted.
  struct Case {
    std::string bytes;
    // These are the expected lengths with surrogates refused and with them accepted; they differ
    // only for the encoded surrogates.
    size_t refused;
    size_t accepted;
    char32_t cp;
    const char* why;
  } cases[] = {
      {"A", 1, 1, U'A', "ASCII"},
      {std::string(1, '\0'), 1, 1, 0, "NUL is a character"},
      {"\x7F", 1, 1, 0x7F, "last one-byte value"},
      {"\xC2\x80", 2, 2, 0x80, "first two-byte value"},
      {"\xDF\xBF", 2, 2, 0x7FF, "last two-byte value"},
      {"\xE0\xA0\x80", 3, 3, 0x800, "first three-byte value"},
      {"\xEF\xBF\xBF", 3, 3, 0xFFFF, "last three-byte value"},
      {"\xF0\x90\x80\x80", 4, 4, 0x10000, "first four-byte value"},
      {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF, "last value"},
      {"\xED\x9F\xBF", 3, 3, 0xD7FF, "just below the surrogates"},
      {"\xED\xA0\x80", 0, 3, 0xD800, "an encoded high surrogate"},
      {"\xED\xBF\xBF", 0, 3, 0xDFFF, "an encoded low surrogate"},
      {"\xEE\x80\x80", 3, 3, 0xE000, "just above the surrogates"},
      {"\xC0\x80", 0, 0, 0, "overlong NUL"},
      {"\xC1\xBF", 0, 0, 0, "overlong two-byte form"},
      {"\xE0\x9F\xBF", 0, 0, 0, "overlong three-byte form"},
      {"\xF0\x8F\xBF\xBF", 0, 0, 0, "overlong four-byte form"},
      {"\xF4\x90\x80\x80", 0, 0, 0, "beyond U+10FFFF"},
      {"\xF5\x80\x80\x80", 0, 0, 0, "a byte that never leads"},
      {"\xFF", 0, 0, 0, "another"},
      {"\x80", 0, 0, 0, "a continuation byte alone"},
      {"\xC3", 0, 0, 0, "cut short by the end"},
      {"\xE2\x82", 0, 0, 0, "cut short by the end after one"},
      {"\xE2\x82z", 0, 0, 0, "cut short by an ASCII byte"},
      {"\xE2\xC3\xA9", 0, 0, 0, "cut short by a new lead byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto mode :
         {Utf8Surrogates::kRefused, Utf8Surrogates::kAccepted}) {
      const size_t want =
          mode == Utf8Surrogates::kRefused ? c.refused : c.accepted;
      // A sentinel outside Unicode shows whether DecodeUtf8 wrote cp; on failure cp must be left
      // as it was.
      char32_t cp = 0x12345;
      EXPECT_EQ(DecodeUtf8(c.bytes, 0, cp, mode), want);
      EXPECT_EQ(cp, want == 0 ? 0x12345 : c.cp);
    }
  }
}

TEST(DecodeUtf8Test, EveryCodePointSurvivesEncoding) {
  // Every code point, surrogates included, is encoded and read back.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    char bytes[kMaxUtf8Bytes];
    const std::string_view encoded(
        bytes, static_cast<size_t>(PutUtf8(bytes, cp) - bytes));
    // Lengths step up at 0x80, 0x800 and 0x10000; for example, 0x7FF takes two bytes and 0x800
    // takes three.
    const size_t expected = cp < 0x80      ? 1
                            : cp < 0x800   ? 2
                            : cp < 0x10000 ? 3
                                           : 4;
    // ASSERT ends the test at the first bad code point instead of reporting over a million
    // failures.
    ASSERT_EQ(encoded.size(), expected)
        << std::hex << static_cast<uint32_t>(cp);
    char32_t back = 0;
    ASSERT_EQ(DecodeUtf8(encoded, 0, back, Utf8Surrogates::kAccepted), expected)
        << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(back, cp);
    // Among all these well-formed encodings, refused mode rejects only the surrogates.
    ASSERT_EQ(DecodeUtf8(encoded, 0, back, Utf8Surrogates::kRefused),
              IsSurrogate(cp) ? 0 : expected)
        << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(NextCodePointTest, PairsAndLoneSurrogates) {
  struct Case {
    std::u16string text;
    std::u32string points;
    const char* why;
  } cases[] = {
      {u"a\U0001F600b", U"a\U0001F600b", "a pair is one character"},
      {std::u16string{0xD83D}, std::u32string{0xD83D},
       "a high surrogate at the end"},
      {std::u16string{0xD83D, u'x'}, std::u32string{0xD83D, U'x'},
       "a high surrogate before a non-surrogate"},
      {std::u16string{0xDE00, 0xD83D}, std::u32string{0xDE00, 0xD83D},
       "a low surrogate before a high one: two lone ones"},
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, std::u32string{0xD83D, 0x1F600},
       "a lone high surrogate, then a pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::u32string points;
    std::u16string again;
    // NextCodePoint advances i past the one or two units it consumed, which is what ends the loop.
    for (size_t i = 0; i < c.text.size();) {
      points.push_back(NextCodePoint(c.text, i));
      AppendUtf16(again, points.back());
    }
    // A lone surrogate comes back as its own value instead of failing, and the unit after it is
    // not swallowed.
    EXPECT_EQ(points, c.points);
    // Appending lone surrogates back as single units restores the original text, so nothing is
    // lost.
    EXPECT_EQ(again, c.text) << "the units come back as they were";
  }
}

}  // namespace
}  // namespace quenlaris::platform
