/*
 * Checks the runtime's text and number helpers. ParseNumeric and IsNumeric accept one plain
 * decimal number, ReadHexNumber reads hex digits into a 16- or 32-bit value, and RoundHalfEven
 * rounds to an int32_t. CharOfCode maps a code to one UTF-16 unit, and UpperCase raises ASCII
 * letters only. Values out of range come back as RuntimeError numbers, read through ErrorNumberOf.
 */
#include "platform/Runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::platform {
namespace {

// Runs action and returns the number of the RuntimeError it throws, or 0 if it returns normally;
// other exceptions pass on to gtest.
int32_t ErrorNumberOf(auto&& action) {
  try {
    action();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

TEST(ParseNumericTest, AcceptsOnePlainDecimalNumber) {
  struct Case {
    std::u16string text;
    std::optional<double> value;
    const char* why;
  };
  const Case cases[] = {
      {u"65", 65.0, "digits"},
      {u"  -12 \t", -12.0, "sign and blanks around"},
      {u"+7", 7.0, "a plus sign"},
      {u"65.5", 65.5, "a decimal point"},
      {u".5", 0.5, "no digit in front of the point"},
      {u"5.", 5.0, "no digit behind the point"},
      {u"1e3", 1000.0, "an exponent"},
      {u"2.5E-1", 0.25, "a signed exponent"},
      {u"1e400", std::numeric_limits<double>::infinity(), "too large"},
      {u"1e-400", 0.0, "too small"},
      {u"", std::nullopt, "empty"},
      {u"   ", std::nullopt, "blanks only"},
      {u".", std::nullopt, "a point without digits"},
      {u"12abc", std::nullopt, "letters behind the digits"},
      {u"1e", std::nullopt, "an exponent without digits"},
      {u"1 2", std::nullopt, "two numbers"},
      {u"--1", std::nullopt, "two signs"},
      {u"0x10", std::nullopt, "no radix prefixes"},
      {u"\u0661", std::nullopt, "ASCII digits only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Out-of-range texts still parse: 1e400 gives infinity and 1e-400 gives zero.
    EXPECT_EQ(ParseNumeric(c.text), c.value);
    // IsNumeric must accept exactly the texts that ParseNumeric turns into a value.
    EXPECT_EQ(IsNumeric(c.text), c.value.has_value());
  }
}

TEST(ReadHexNumberTest, ReadsLikeTheRuntime) {
  struct Case {
    std::u16string digits;
    int32_t value;
    const char* why;
  };
  const Case cases[] = {
      {u"41", 0x41, "two digits"},
      {u"aB", 0xAB, "either case"},
      {u"41zz", 0x41, "stops at the first other unit"},
      {u" 4\t1\n", 0x41, "blanks are ignored"},
      {u"", 0, "no digit"},
      {u"g", 0, "no digit in front of another unit"},
      {u"7FFF", 32767, "the largest positive 16-bit value"},
      {u"8000", -32768, "16-bit values from 8000 are negative"},
      {u"FFFF", -1, "FFFF is -1"},
      {u"10000", 65536, "past 16 bits: a 32-bit number"},
      {u"7FFFFFFF", 2147483647, "the largest 32-bit value"},
      {u"FFFFFFFF", -1, "eight digits with the top bit set"},
      {u"000000000041", 0x41, "leading zeros are not significant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Up to four significant digits are read as a signed 16-bit value, so 8000 is -32768 and FFFF
    // is -1. From five digits on they are read as 32 bits, so 10000 is 65536. Leading zeros do not
    // count, so twelve digits ending in 41 still give 0x41.
    EXPECT_EQ(ReadHexNumber(c.digits), c.value);
  }
  // Nine significant digits cannot fit in 32 bits.
  EXPECT_EQ(ErrorNumberOf([] { (void)ReadHexNumber(u"123456789"); }),
            kErrOverflow);
}

TEST(RoundHalfEvenTest, RoundsHalvesToEven) {
  struct Case {
    double value;
    int32_t rounded;
    const char* why;
  };
  const Case cases[] = {
      {65.5, 66, "up to even"},
      {66.5, 66, "down to even"},
      {-2.5, -2, "negative half"},
      {-3.5, -4, "negative half, odd"},
      {0.49999, 0, "below half"},
      {1.5000001, 2, "above half"},
      {-0.4, 0, "negative zero"},
      {2147483647.4, 2147483647, "top"},
      {-2147483648.5, -2147483648, "bottom, half to even"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // -2147483648.5 lies halfway between two integers and goes to the even one, -2147483648, which
    // fits. 2147483647.5 goes to the even 2147483648, which does not fit, so it is in the overflow
    // list below.
    EXPECT_EQ(RoundHalfEven(c.value), c.rounded);
  }
  for (double bad : {2147483647.5, -2147483649.0, 3e9,
                     std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ErrorNumberOf([bad] { (void)RoundHalfEven(bad); }), kErrOverflow);
  }
}

TEST(CharOfCodeTest, MapsCodesToUnits) {
  EXPECT_EQ(CharOfCode(0), u'\0');
  EXPECT_EQ(CharOfCode(65), u'A');
  EXPECT_EQ(CharOfCode(0xD800), static_cast<char16_t>(0xD800));
  EXPECT_EQ(CharOfCode(65535), static_cast<char16_t>(0xFFFF));
  // Negative codes down to -32768 are taken as 16-bit values, so -1 gives 0xFFFF and -32768 gives
  // 0x8000.
  EXPECT_EQ(CharOfCode(-1), static_cast<char16_t>(0xFFFF));
  EXPECT_EQ(CharOfCode(-32768), static_cast<char16_t>(0x8000));
  // These are just past each end of the range -32768 to 65535, plus the largest int32_t.
  for (int32_t bad : {65536, -32769, 2147483647}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ErrorNumberOf([bad] { (void)CharOfCode(bad); }),
              kErrInvalidArgument);
  }
}

TEST(UpperCaseTest, MapsAsciiLettersOnly) {
  // é stays as it is even though it has an upper-case form; only a to z change.
  EXPECT_EQ(UpperCase(u"www.Ex-1\u00e9z"), u"WWW.EX-1\u00e9Z");
}

}  // namespace
}  // namespace quenlaris::platform
