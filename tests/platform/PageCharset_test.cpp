/*
 * Tests the page charset helpers, mostly as tables of cases. EncodingForLabel maps a label to a
 * canonical encoding name, or to empty when the label is not known. PrescanForEncoding looks for a
 * meta declaration in the page's first 1,024 bytes. SniffPageEncoding tries a byte order mark,
 * then the prescan, then falls back to UTF-8. LegacyDecoder turns the bytes of encodings it can
 * open into UTF-16, and HidesAscii names the encodings whose bytes must be decoded before markup
 * can be seen.
 */
#include "platform/PageCharset.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlaris::platform {
namespace {

using namespace std::string_literals;

// Labels are trimmed of blanks at both ends and matched regardless of case, and some map to a
// wider encoding. A blank inside the label, an empty label or an unknown one all give an empty
// result.
TEST(EncodingForLabelTest, Labels) {
  struct Case {
    std::string_view label;
    std::string_view encoding;
    const char* why;
  };
  // Cases with an empty reason only check that a known label comes back in its canonical spelling,
  // for example "koi8-r" as "KOI8-R".
  const Case cases[] = {
      {"utf-8", "UTF-8", "the common case"},
      {" \tShift_JIS\n", "Shift_JIS", "blanks around, upper case"},
      {"sjis", "Shift_JIS", "an alias"},
      {"gb2312", "GBK", "GB2312 reads as its superset"},
      {"latin1", "windows-1252", "Latin-1 reads as Windows-1252"},
      {"us-ascii", "windows-1252", "so does ASCII"},
      {"iso-8859-9", "windows-1254", "Turkish Latin reads as 1254"},
      {"koi8-r", "KOI8-R", ""},
      {"euc-kr", "EUC-KR", ""},
      {"big5", "Big5", ""},
      {"euc-jp", "EUC-JP", ""},
      {"gb18030", "gb18030", ""},
      {"utf-16", "UTF-16LE", ""},
      {"iso-2022-kr", "ISO-2022-KR", "read, though browsers refuse it"},
      {"hz-gb-2312", "HZ-GB-2312", "read, though browsers refuse it"},
      {"utf-7", "UTF-7", "read, though browsers do not know it"},
      {"replacement", "replacement", "a label kept from being read"},
      {"utf 8", "", "inner blank"},
      {"", "", "empty"},
      {"x-unknown", "", "unknown"},
  };
  for (const Case& c : cases) {
    // Both traces go into any failure message, so a failing case shows its label and its reason.
    SCOPED_TRACE(c.label);
    SCOPED_TRACE(c.why);
    EXPECT_EQ(EncodingForLabel(c.label), c.encoding);
  }
}

// Only a meta tag counts: its charset attribute, or content together with http-equiv content-type.
// The first usable declaration wins. Comments and the quoted values or attributes of other tags
// are skipped. A tag or comment that never ends gives empty.
TEST(PrescanForEncodingTest, MetaDeclarations) {
  struct Case {
    std::string page;
    std::string_view encoding;
    const char* why;
  };
  // The padding builds the cases at the edge. The meta string is 26 bytes long, so 998 blanks put
  // its closing ">" at byte 1,024 and it is found. After 1,010 blanks it would end at byte 1,036,
  // so it is cut off and gives empty.
  const std::string pad(1024, ' ');
  const std::string meta = "<meta charset=\"shift_jis\">";
  const Case cases[] = {
      {"<meta charset=\"shift_jis\">", "Shift_JIS", "meta charset"},
      {"<html><head><META CHARSET=GB2312>", "GBK", "unquoted, upper case"},
      {"<meta http-equiv=\"Content-Type\" "
       "content=\"text/html; charset=euc-jp\">",
       "EUC-JP", "http-equiv content-type"},
      {"<meta content='text/html;charset=koi8-r' http-equiv=content-type>",
       "KOI8-R", "content before http-equiv"},
      {"<meta content=\"text/html; charset=koi8-r\">", "",
       "content without http-equiv"},
      {"<meta http-equiv=refresh content=\"0; charset=big5\">", "",
       "http-equiv that is not content-type"},
      {"<meta http-equiv=content-type content=\"text/html;charset='sjis'\">",
       "Shift_JIS", "quoted label inside content"},
      {"<meta http-equiv=content-type content='text/html;charset=\"sjis'>", "",
       "unmatched quote inside content"},
      {"<meta http-equiv=content-type content=\"charsetx; charset = big5\">",
       "Big5", "a word that only starts with charset"},
      {"<meta charset=\"bogus\"><meta charset=\"windows-1251\">",
       "windows-1251", "an unknown label is passed over"},
      {"<meta charset=\"big5\" charset=\"gbk\">", "Big5",
       "the first of two attributes of one name"},
      {"<meta charset=\"  Shift_JIS  \">", "Shift_JIS", "blanks in the value"},
      {"<meta charset=utf-16le>", "UTF-8", "declared UTF-16 means UTF-8"},
      {"<meta charset=x-user-defined>", "windows-1252", "x-user-defined"},
      {"<meta/charset=big5>", "Big5", "slash after meta"},
      {"<metal charset=big5>", "", "metal is not meta"},
      {"<!-- <meta charset=\"big5\"> --><meta charset=euc-kr>", "EUC-KR",
       "meta inside a comment"},
      {"<!--><meta charset=big5>", "Big5", "<!--> is a whole comment"},
      {"<!-- <meta charset=big5>", "", "an unterminated comment"},
      {"<div title=\"<meta charset=big5>\"><meta charset=iso-8859-2>",
       "ISO-8859-2", "a quoted attribute value of another tag"},
      {"</p a='<meta charset=big5>'><meta charset=greek>", "ISO-8859-7",
       "attributes of an end tag"},
      {"<?xml version=\"1.0\"?><!DOCTYPE html><meta charset=latin1>",
       "windows-1252", "processing instruction and doctype"},
      {"<meta charset=big5", "", "the tag does not end"},
      {"", "", "empty page"},
      {pad + meta, "", "meta after the first 1,024 bytes"},
      {pad.substr(0, 1010) + meta, "", "meta cut off at byte 1,024"},
      {pad.substr(0, 1024 - meta.size()) + meta, "Shift_JIS",
       "meta ending at byte 1,024"},
      {"<\0?\0x\0m\0l\0"s, "UTF-16LE", "UTF-16LE XML declaration"},
      {"\0<\0?\0x\0m\0l"s, "UTF-16BE", "UTF-16BE XML declaration"},
  };
  for (const Case& c : cases) {
    // Only the first 80 bytes are traced, because the padded pages run past 1,000 bytes.
    SCOPED_TRACE(c.page.substr(0, 80));
    SCOPED_TRACE(c.why);
    EXPECT_EQ(PrescanForEncoding(c.page), c.encoding);
  }
}

// A byte order mark beats a meta declaration, and a page with neither reads as UTF-8.
TEST(SniffPageEncodingTest, ByteOrderMarkThenMetaThenUtf8) {
  EXPECT_EQ(SniffPageEncoding("\xEF\xBB\xBF<meta charset=big5>"), "UTF-8");
  EXPECT_EQ(SniffPageEncoding("\xFF\xFE<\0"s), "UTF-16LE");
  EXPECT_EQ(SniffPageEncoding("\xFE\xFF\0<"s), "UTF-16BE");
  // A single byte that only starts a mark is not a mark, so the meta declaration decides.
  EXPECT_EQ(SniffPageEncoding("\xFE<meta charset=big5>"), "Big5")
      << "half a mark is no mark";
  EXPECT_EQ(SniffPageEncoding("<p>no declaration</p>"), "UTF-8");
  // Two of the three UTF-8 mark bytes are too few, so EncodingFromBom gives empty.
  EXPECT_EQ(EncodingFromBom("\xEF\xBB"), "");
}

// Cut-off sequences, invalid bytes and lone surrogates each become U+FFFD, while the bytes around
// them still decode.
TEST(LegacyDecoderTest, ConvertsAndReplacesInvalidSequences) {
  struct Case {
    std::string_view encoding;
    std::string bytes;
    std::u16string text;
    const char* why;
  };
  // The windows-1258 and windows-1255 cases check that a last letter held back for a possible
  // accent still comes out when Decode ends.
  const Case cases[] = {
      {"Shift_JIS", "\x93\xfa\x96\x7b.html", u"\u65e5\u672c.html", "kanji"},
      {"Shift_JIS", "\x87\x40", u"\u2460", "a Windows extension"},
      {"Shift_JIS", "a\x93", u"a\ufffd", "cut off at the end"},
      {"Shift_JIS", "\xa0z", u"\ufffdz", "an invalid byte"},
      {"GBK", "\xd6\xd0\xce\xc4", u"\u4e2d\u6587", "GB2312 text"},
      {"gb18030", "\x81\x30\x81\x30", u"\u0080", "a four-byte sequence"},
      {"windows-1251", "\xcf\xf0\xe8", u"\u041f\u0440\u0438", "Cyrillic"},
      {"KOI8-R", "\xf0\xd2\xc9", u"\u041f\u0440\u0438", "Cyrillic"},
      {"EUC-KR", "\xc7\xd1", u"\ud55c", "Hangul"},
      {"Big5", "\xa4\xa4", u"\u4e2d", "Big5"},
      {"ISO-2022-JP", "\x1b$B%\"\x1b(B", u"\u30a2", "a stateful encoding"},
      {"UTF-16LE", "a\0\x00\xd8z\0"s, u"a\ufffdz", "a lone surrogate"},
      {"UTF-16BE", "\0a\0"s, u"a\ufffd", "an odd byte at the end"},
      {"ISO-8859-8-I", "\xf9", u"\u05e9", "logical Hebrew"},
      {"windows-1258", "abc.html", u"abc.html", "the last letter, held back"},
      {"windows-1258",
       "a\xec"
       "z",
       u"\u00e1z", "a letter and its accent"},
      {"windows-1255", "/\xf9\xec\xe5\xed", u"/\u05e9\u05dc\u05d5\u05dd",
       "Hebrew, the last letter held back"},
      {"windows-1255",
       "a\x81"
       "b",
       u"a\ufffdb", "an invalid byte after one held"},
      {"Big5",
       "\x88"
       "b",
       u"\u00ca\u0304", "one code, two characters"},
      {"ISO-2022-JP", "\x1b$B\x1b(B", u"", "shift sequences alone"},
      {"ISO-2022-KR", "\x1b$)C\x0e\x47\x51\x0f.html", u"\ud55c.html", "Korean"},
      {"ISO-2022-CN", "\x1b$)A\x0e\x56\x50\x0f", u"\u4e2d", "Chinese"},
      {"HZ-GB-2312", "a~{VP~}b~~c", u"a\u4e2db~c", "HZ"},
      {"HZ-GB-2312",
       "~{VP\nx\x80"
       "~x",
       u"\u4e2d\nx\ufffd\ufffdx", "HZ: a line ends the GB text; stray bytes"},
      {"UTF-7", "+ZeVnLA-.html", u"\u65e5\u672c.html", "UTF-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    SCOPED_TRACE(c.why);
    // Each case gets a fresh decoder, then decodes twice with it.
    const auto decoder = LegacyDecoder::Open(c.encoding);
    // ASSERT ends the test here, because Decode on a missing decoder would go through a null
    // pointer.
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->Decode(c.bytes), c.text);
    // The second call must give the same text, so no shift state or held-back byte may carry over
    // from the first call.
    EXPECT_EQ(decoder->Decode(c.bytes), c.text) << "a second call alike";
  }
}

// Every encoding in the first list must both hide ASCII and have a decoder, since its bytes are
// decoded before the prescan can read them.
TEST(HidesAsciiTest, EncodingsConvertedBeforeTheScan) {
  for (std::string_view encoding :
       {"UTF-16LE", "UTF-16BE", "UTF-7", "ISO-2022-JP", "ISO-2022-KR",
        "ISO-2022-CN", "ISO-2022-CN-EXT", "HZ-GB-2312"}) {
    SCOPED_TRACE(encoding);
    EXPECT_TRUE(HidesAscii(encoding));
    EXPECT_NE(LegacyDecoder::Open(encoding), nullptr);
  }
  // The second list, including the empty name and "replacement", is scanned as bytes without
  // decoding.
  for (std::string_view encoding :
       {"UTF-8", "windows-1252", "windows-1258", "Shift_JIS", "Big5", "EUC-JP",
        "GBK", "replacement", ""}) {
    SCOPED_TRACE(encoding);
    EXPECT_FALSE(HidesAscii(encoding));
  }
}

// Open gives null both for unknown names and for UTF-8, windows-1252 and "replacement", so callers
// must handle those without a LegacyDecoder.
TEST(LegacyDecoderTest, NoDecoderWithoutAnIconvForm) {
  EXPECT_EQ(LegacyDecoder::Open("replacement"), nullptr);
  EXPECT_EQ(LegacyDecoder::Open("UTF-8"), nullptr);
  EXPECT_EQ(LegacyDecoder::Open("windows-1252"), nullptr);
  EXPECT_EQ(LegacyDecoder::Open("no such encoding"), nullptr);
}

}  // namespace
}  // namespace quenlaris::platform
