/*
 * Checks DecodeBytes for Windows-1252 and for UTF-8 with a Windows-1252 fallback, Utf16ToUtf8, and
 * the round trip of file-name bytes through UTF-16. In the UTF-8 cases, each byte of a malformed,
 * overlong, surrogate, out-of-range or cut-off sequence decodes as its Windows-1252 character,
 * while valid sequences decode normally. For file names, a byte that is not part of valid UTF-8
 * becomes the unit 0xDC00 plus the byte, so "lat\xE9" gives U+DCE9, and Utf16ToFileName turns it
 * back into the same byte.
 */
#include <quenlaris/platform/CodePage.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlaris::platform {
namespace {

// DecodeBytes into a string that held a longer text: the text is replaced.
std::u16string DecodedInto(std::string_view bytes, int32_t code_page) {
  // The output starts as 100 'x' units, so leftover units would show if DecodeBytes appended or
  // overwrote only a prefix.
  std::u16string out(100, u'x');
  DecodeBytes(bytes, code_page, out);
  return out;
}

TEST(DecodeBytesTest, Windows1252) {
  struct Case {
    std::string bytes;
    std::u16string text;
    const char* why;
  };
  // The rows cover empty input, a long ASCII run, the high half, and five bytes that Windows-1252
  // leaves undefined. The test expects those five to decode to the code points with the same
  // numbers.
  const Case cases[] = {
      {"", u"", "empty"},
      {"plain ascii text, longer than eight bytes",
       u"plain ascii text, longer than eight bytes", "the ASCII fast path"},
      {"\x80\x9f\xa0\xff", u"\u20ac\u0178\u00a0\u00ff", "the high half"},
      {"\x81\x8d\x8f\x90\x9d", u"\x81\x8d\x8f\x90\x9d", "undefined bytes"},
      {"abcdefgh\x93q\x94", u"abcdefgh\u201cq\u201d", "ASCII then quotes"},
      {"\xc3\xa9", u"\u00c3\u00a9", "UTF-8 bytes are two characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DecodeBytes(c.bytes, kCodePageWindows1252), c.text);
    EXPECT_EQ(DecodeBytes(c.bytes, 437), c.text) << "other pages read as 1252";
    EXPECT_EQ(DecodedInto(c.bytes, kCodePageWindows1252), c.text);
  }
}

TEST(DecodeBytesTest, Utf8WithWindows1252Fallback) {
  struct Case {
    std::string bytes;
    std::u16string text;
    const char* why;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", u"caf\u00e9", "a two-byte sequence"},
      {"\xe2\x82\xac", u"\u20ac", "a three-byte sequence"},
      {"\xf0\x9f\x98\x80", u"\U0001F600", "a four-byte sequence"},
      {"a\xe9z", u"a\u00e9z", "a lone Latin-1 byte"},
      {"\x93quoted\x94", u"\u201cquoted\u201d", "Windows-1252 quotes"},
      {"\xc0\xaf", u"\u00c0\u00af", "an overlong form"},
      {"\xed\xa0\x80", u"\u00ed\u00a0\u20ac", "an encoded surrogate"},
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u20ac\u20ac", "beyond U+10FFFF"},
      {"\xe2\x82", u"\u00e2\u201a", "a truncated sequence at the end"},
      {"\xe2\x82z", u"\u00e2\u201az", "a truncated sequence inside"},
      {"0123456789\xc3\xa9", u"0123456789\u00e9", "after an ASCII run"},
      {"0123456789abcdefghijklmnopqrstuvwxyz\xc3\xa9"
       "0123456789abcdefg",
       u"0123456789abcdefghijklmnopqrstuvwxyz\u00e9"
       u"0123456789abcdefg",
       "ASCII runs longer than sixteen bytes, widened in blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DecodeBytes(c.bytes, kCodePageUtf8), c.text);
    // Utf8ToUtf16 must give exactly what DecodeBytes gives with the UTF-8 page, fallback included.
    EXPECT_EQ(Utf8ToUtf16(c.bytes), c.text);
    EXPECT_EQ(DecodedInto(c.bytes, kCodePageUtf8), c.text);
  }
}

// A lone high or lone low surrogate becomes the three-byte replacement sequence, and the 'x' after
// the high surrogate is still kept.
TEST(Utf16ToUtf8Test, EncodesAndReplacesLoneSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(u"a\u00e9\u20ac\U0001F600"),
            "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(
      Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800)) + u"x"),
      "\xef\xbf\xbdx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xDC00))),
            "\xef\xbf\xbd");
  const std::u16string round = u"x\u00e9\u4e2d\U00010348";
  // The round trip includes a character outside the BMP, which needs a surrogate pair in UTF-16.
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(round)), round);
}

TEST(FileNameTest, BytesSurviveTheRoundTrip) {
  const std::string names[] = {"plain.html",
                               "caf\xc3\xa9.html",
                               "lat\xe9.html",
                               "\xff\xfe\x80",
                               "\xed\xa0\x80 encoded surrogate",
                               "\xc3 cut \xe2\x82",
                               "smile \xf0\x9f\x98\x80",
                               "\xf4\x90\x80\x80"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string back;
    // ASSERT stops the loop because back has no defined value when the conversion fails.
    ASSERT_TRUE(Utf16ToFileName(FileNameToUtf16(name), back));
    EXPECT_EQ(back, name);
  }
  EXPECT_EQ(FileNameToUtf16("lat\xe9"), u"lat\xDCE9");
  EXPECT_EQ(FileNameToUtf16("caf\xc3\xa9"), u"caf\u00E9");
  std::string bytes;
  // Unpaired surrogates are refused. This includes U+DC41, even though it lies in the same 0xDCxx
  // range as escaped bytes.
  EXPECT_FALSE(Utf16ToFileName(u"a\xD800", bytes));
  EXPECT_FALSE(Utf16ToFileName(u"\xDC41", bytes));
  // A proper surrogate pair is encoded as a four-byte UTF-8 sequence.
  ASSERT_TRUE(Utf16ToFileName(u"\xD83D\xDE00", bytes));
  EXPECT_EQ(bytes, "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace quenlaris::platform
