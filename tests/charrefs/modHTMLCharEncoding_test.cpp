/*
 * Tests the decoding of HTML character references in UTF-16 text: named references looked up in a
 * per-thread table, decimal and hexadecimal numeric references, the range errors the decoder
 * raises, surrogate pairs for codes above 16 bits, and very long inputs. Each table-driven test
 * runs its cases under SCOPED_TRACE, so a failing case reports its reason text. The entity table
 * is built lazily, only when a named reference is looked up, and the table test watches this on a
 * fresh thread.
 */
#include "charrefs/modHTMLCharEncoding.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::modHTMLCharEncoding {
namespace {

// Unrecognised references stay as written. Hex digits are read as a signed 16-bit value, so
// &#xFFFF; reads as -1 and is kept, while decimal negatives become code units, -1 giving 0xFFFF.
// Decimals round half to even: 65.5 and 66.5 both give 66, "B".
TEST(DecodeHTMLCharRefsTest, ReplacesRecognisedReferences) {
  struct Case {
    std::u16string text;
    std::u16string decoded;
    const char* why;
  };
  const Case cases[] = {
      {u"a &lt; b", u"a < b", "a named reference"},
      {u"&quot;x&quot;", u"\"x\"", "two named references"},
      {u"&LT;&Lt;", u"&LT;&Lt;", "names are case-sensitive"},
      {u"&Agrave;&agrave;", u"\u00c0\u00e0", "capitals are separate entries"},
      {u"&nbsp;", u"\u00a0", "a no-break space, not a space"},
      {u"&yuml;&gt;", u"\u00ff>", "the last Latin-1 entry and '>'"},
      {u"&amp;&apos;", u"&amp;&apos;", "neither name is in the table"},
      {u"&euro;&hellip;", u"&euro;&hellip;", "no symbol entities"},
      {u"&#65;&#x41;&#x0041;", u"AAA", "decimal and hexadecimal"},
      {u"&#X41;", u"&#X41;", "only a lower-case x is hexadecimal"},
      {u"&#;&#x;", u"&#;&#x;", "no digits"},
      {u"&#12abc;", u"&#12abc;", "not a number"},
      {u"&#x41zz;", u"A", "hex reading stops at the first non-digit"},
      {u"&#x 4 1;", u"A", "blanks inside hex digits are ignored"},
      {u"&# 65 ;", u"A", "blanks around a decimal number"},
      {u"&#0;", std::u16string(1, u'\0'), "decimal zero is a character"},
      {u"&#x0;", u"&#x0;", "hexadecimal zero is not"},
      {u"&#65535;", u"\uffff", "the largest decimal code"},
      {u"&#xFFFF;", u"&#xFFFF;", "reads as -1 and is not converted"},
      {u"&#x8000;", u"&#x8000;", "reads as -32768 and is not converted"},
      {u"&#x7FFF;", u"\u7fff", "the largest positive 16-bit value"},
      {u"&#x000000041;", u"A", "leading zeros do not count as digits"},
      {u"&#-1;", u"\uffff", "a negative decimal code"},
      {u"&#-32768;", u"\u8000", "the most negative code"},
      {u"&#65.5;&#66.5;", u"BB", "halves go to the even neighbour"},
      {u"&#6.5e1;", u"A", "a decimal number with an exponent"},
      {u"&#55296;", std::u16string(1, static_cast<char16_t>(0xD800)),
       "a lone surrogate code unit"},
      {u"&#38;lt;", u"&lt;", "an inserted '&' is not examined again"},
      {u"AT&T; &lt;", u"AT&T; <", "the search resumes behind the '&'"},
      {u"&lt &gt;", u"&lt >", "the first ';' ends the first reference"},
      {u"x & y", u"x & y", "no ';' behind the '&'"},
      {u"&lt; & x", u"< & x", "the search ends at an '&' without ';'"},
      {u"&x&lt;", u"&x<", "an '&' inside an unrecognised reference"},
      {u"no references", u"no references", "no '&'"},
      {u"", u"", "the empty text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DecodeHTMLCharRefs(c.text), c.decoded);
  }
}

// Values that fit in 32 bits but fall outside the accepted range raise invalid argument; values
// too large for 32 bits raise overflow.
TEST(DecodeHTMLCharRefsTest, RaisesRangeErrors) {
  struct Case {
    std::u16string text;
    int32_t number;
    const char* why;
  };
  const Case cases[] = {
      {u"a&#1114112;b", platform::kErrInvalidArgument,
       "decimal beyond U+10FFFF"},
      {u"&#x110000;", platform::kErrInvalidArgument,
       "hexadecimal beyond U+10FFFF"},
      {u"&#2147483647;", platform::kErrInvalidArgument, "the largest Long"},
      {u"&#-32769;", platform::kErrInvalidArgument, "below -32768"},
      {u"&#3000000000;", platform::kErrOverflow, "beyond 32 bits"},
      {u"&#1e300;", platform::kErrOverflow, "a huge exponent"},
      {u"&#x123456789;", platform::kErrOverflow, "more than eight digits"},
      {u"&lt;&#x7FFFFFFF;", platform::kErrInvalidArgument,
       "eight digits are read, then out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Only RuntimeError is caught, so any other exception fails the test through gtest.
    try {
      (void)DecodeHTMLCharRefs(c.text);
      ADD_FAILURE() << "no error";
    } catch (const platform::RuntimeError& e) {
      EXPECT_EQ(e.number(), c.number);
    }
  }
  // Eight hex digits with the top bit set read as negative; like &#xFFFF;, a negative hex value is
  // kept as text, and no error is raised.
  EXPECT_EQ(DecodeHTMLCharRefs(u"&#xFFFFFFFF;"), u"&#xFFFFFFFF;")
      << "eight digits with the top bit set read as negative";
}

// Codes from 0x10000 to 0x10FFFF become two code units: for 0x1F600, 0x1F600-0x10000 = 0xF600,
// high = 0xD800+(0xF600>>10) = 0xD83D, low = 0xDC00+(0xF600&0x3FF) = 0xDE00.
TEST(DecodeHTMLCharRefsTest, CodesBeyondSixteenBitsGiveSurrogatePairs) {
  struct Case {
    std::u16string text;
    std::u16string decoded;
    const char* why;
  };
  const Case cases[] = {
      {u"smile-&#128512;.html", u"smile-\U0001F600.html", "decimal"},
      {u"&#x1F600;", u"\U0001F600", "hexadecimal"},
      {u"&#65536;&#x10000;", u"\U00010000\U00010000", "the first such code"},
      {u"&#1114111;&#x10FFFF;", u"\U0010FFFF\U0010FFFF", "the last code"},
      {u"&#x0000001F600;", u"\U0001F600",
       "leading zeros do not count towards eight digits"},
      {u"&#128512.4;", u"\U0001F600", "rounded first"},
      {u"&#128512;&#38;lt;&lt;", u"\U0001F600&lt;<",
       "the search goes on behind both code units"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DecodeHTMLCharRefs(c.text), c.decoded);
  }
  // DecodeCharRef decodes a single reference by itself and gives both surrogates.
  EXPECT_EQ(DecodeCharRef(u"&#x1F600;"), u"\xD83D\xDE00");
}

// The hex reader passes over blank, tab and line feed but stops at a carriage return: "&#x4\r1;"
// reads 4, giving U+0004, and "&#x\r41;" reads no digit, which gives 0, and hex zero is kept
// unchanged.
TEST(DecodeHTMLCharRefsTest, HexReadingIgnoresBlanksTabsAndLineFeedsOnly) {
  struct Case {
    std::u16string text;
    std::u16string decoded;
    const char* why;
  };
  const Case cases[] = {
      {u"&#x4\r1;", u"\u0004", "a carriage return ends the number"},
      {u"&#x4\r1;x&#x\r41;", u"\u0004x&#x\r41;",
       "no digit before the carriage return gives 0: not recognised"},
      {u"&#x 4\t1\n;", u"A", "blank, tab and line feed are passed over"},
      {u"&#\r65\r;", u"A", "the decimal test still allows them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DecodeHTMLCharRefs(c.text), c.decoded);
  }
}

TEST(EntityTableTest, HoldsTheNinetyNineEntriesInOrder) {
  // The table is per thread: look at a fresh thread's copy.
  std::thread([] {
    // EntityTable gives this thread's table, which stays unallocated until a named reference is
    // looked up.
    EXPECT_TRUE(platform::IsArrayUnallocated(EntityTable()));
    EXPECT_EQ(DecodeHTMLCharRefs(u"&#65;&#x42;"), u"AB");
    EXPECT_TRUE(platform::IsArrayUnallocated(EntityTable()))
        << "numeric references never build the table";

    // An unknown name decodes to the empty string, yet the lookup still builds the table.
    EXPECT_EQ(DecodeCharRef(u"&bogus;"), u"");
    ASSERT_FALSE(platform::IsArrayUnallocated(EntityTable()));
    const auto& table = *EntityTable();
    ASSERT_EQ(table.size(), 99u);
    EXPECT_EQ(table[0].sRef, u"&nbsp;");
    EXPECT_EQ(table[0].sCode, u"A0");
    EXPECT_EQ(table[32].sRef, u"&Agrave;");
    EXPECT_EQ(table[32].sCode, u"C0");
    EXPECT_EQ(table[95].sRef, u"&yuml;");
    EXPECT_EQ(table[95].sCode, u"FF");
    EXPECT_EQ(table[96].sRef, u"&lt;");
    EXPECT_EQ(table[96].sCode, u"3C");
    EXPECT_EQ(table[97].sRef, u"&gt;");
    EXPECT_EQ(table[97].sCode, u"3E");
    EXPECT_EQ(table[98].sRef, u"&quot;");
    EXPECT_EQ(table[98].sCode, u"22");
    // Every entry decodes to one code unit; the first 96 are in Latin-1 code order, so entry n
    // gives 0xA0+n, e.g. entry 32, &Agrave;, gives 0xC0.
    for (size_t n = 0; n < table.size(); ++n) {
      SCOPED_TRACE(n);
      const std::u16string decoded = DecodeCharRef(table[n].sRef);
      ASSERT_EQ(decoded.size(), 1u);
      if (n < 96) {
        EXPECT_EQ(decoded[0], 0xA0 + n);
      }
    }
    // A repeated initialization must not add entries.
    InitEntityTable();  // a second call changes nothing
    EXPECT_EQ(EntityTable()->size(), 99u);
  }).join();
}

TEST(DecodeHTMLCharRefsTest, LongTextsDecodeCompletely) {
  std::u16string text;
  std::u16string expected;
  // 20000 repetitions check that decoding does not stop early in long text; each group yields
  // "x<A&x;".
  for (int i = 0; i < 20000; ++i) {
    text += u"x&lt;&#65;&x;";
    expected += u"x<A&x;";
  }
  EXPECT_EQ(DecodeHTMLCharRefs(text), expected);

  // Many "&" in front of a single distant ";" each take that ";".
  const std::u16string ampersands = std::u16string(50000, u'&') + u"lt;";
  // Each "&" takes the first ";" after it: for every "&" but the last, the text up to that ";" is
  // unrecognised and kept, and only the last "&lt;" decodes.
  EXPECT_EQ(DecodeHTMLCharRefs(ampersands), std::u16string(49999, u'&') + u"<");
}

}  // namespace
}  // namespace quenlaris::modHTMLCharEncoding
