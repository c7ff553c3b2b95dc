/*
 * Checks Variant and Boolean. The tests cover the Missing marker, how objects, strings and arrays
 * are copied, the text form of doubles, and conversions to Boolean, Long, String and object.
 * Conversions that cannot be made throw RuntimeError, checked by number.
 */
#include <quenlaris/platform/Variant.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include <quenlaris/platform/RuntimeError.h>
#include "testing/TestObjects.h"

namespace quenlaris::platform {
namespace {

TEST(VariantTest, MissingMarkerIsAnErrorValueDistinctFromEmpty) {
  Variant missing = Variant::Missing();
  EXPECT_EQ(missing.type(), VariantType::kError);
  // Missing is an error value with this particular code, so IsMissing tells it apart from other
  // errors and from Empty.
  EXPECT_EQ(static_cast<uint32_t>(missing.error_code()), 0x80020004u);
  EXPECT_TRUE(missing.IsMissing());
  EXPECT_FALSE(Variant().IsMissing());
  EXPECT_FALSE(Variant::Error(5).IsMissing());
}

TEST(VariantTest, CopyOfAnObjectCopiesTheReference) {
  Ref<Object> object = MakeRef<testing::Tracked>(nullptr);
  Variant a(object);
  Variant b = a;
  EXPECT_EQ(b.object().get(), object.get());
  // There are three references: object itself, a and b. Copying a Variant shares the object rather
  // than duplicating it.
  EXPECT_EQ(object->RefCount(), 3);
}

TEST(VariantTest, TakeStringMovesTheTextOutAndLeavesEmpty) {
  // Forty units are too many for the string's inline buffer, so the text lives on the heap and a
  // move keeps its address.
  const std::u16string text(40, u'x');  // beyond the string's own buffer
  Variant value(text);
  const char16_t* memory = value.string().data();
  std::u16string taken = value.TakeString();
  EXPECT_EQ(taken, text);
  EXPECT_EQ(taken.data(), memory) << "moved, not copied";
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_EQ(value.ToString(), u"");
}

TEST(VariantTest, ArrayCopyIsDeep) {
  Variant a(std::vector<Variant>{Variant(1), Variant(u"x")});
  Variant b = a;
  // Changing b's element leaves a's unchanged, so the array was copied rather than shared.
  b.array()[0] = Variant(2);
  EXPECT_EQ(a.array()[0].long_value(), 1);
}

TEST(VariantTest, DoublesAsTextAreShortestAndIgnoreTheHostsLocale) {
  // The name is copied into a string because the pointer setlocale returns may be overwritten by
  // the next call.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // A German locale uses a decimal comma, so passing under it shows that the output ignores the
  // host's locale.
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  const struct {
    double value;
    const char16_t* text;
  } cases[] = {
      {1.5, u"1.5"},
      {0.1, u"0.1"},
      {1e20, u"1E+20"},
      {-2.5e-7, u"-2.5E-07"},
      {1.0 / 3, u"0.3333333333333333"},
      {123456.0, u"123456"},
      {HUGE_VAL, u"INF"},
      {-HUGE_VAL, u"-INF"},
  };
  for (const auto& c : cases) {
    // Exponents carry a sign and at least two digits, as in 1E+20 and -2.5E-07. 1.0 / 3 gets the
    // shortest digits that read back as the same double.
    EXPECT_EQ(Variant(c.value).ToString(), c.text) << c.value;
  }
  // The locale is restored before any skip, so later tests run in the locale they started with.
  std::setlocale(LC_NUMERIC, before.c_str());
  // Without that locale the cases above still ran, but only in the locale already set, so the test
  // reports a skip.
  if (!comma)
    GTEST_SKIP() << "checked in the C locale only: no de_DE.UTF-8 here";
}

TEST(BooleanTest, AnyNonZeroValueIsTrue) {
  struct Case {
    platform::Boolean value;
    int16_t holds;
    const char* why;
  } cases[] = {
      {platform::Boolean(), 0, "default"},
      {true, -1, "C++ true"},
      {false, 0, "C++ false"},
      {1, -1, "1"},
      {-1, -1, "-1"},
      {int16_t{256}, -1, "a 16-bit value whose low byte is zero"},
      {int64_t{1} << 40, -1, "beyond 32 bits"},
      {0U, 0, "unsigned zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // 256 has a zero low byte and 1 << 40 has zero low 32 bits, yet both give True, so no
    // truncation happens before the test for zero.
    EXPECT_EQ(c.value.value(), c.holds);
    EXPECT_EQ(static_cast<int16_t>(c.value), c.holds);
  }
  // Boolean is usable at compile time, and 7 compares equal to kTrue.
  static_assert(platform::Boolean(7) == platform::kTrue);
}

TEST(VariantTest, BooleanParametersTakeAnyNonZeroValueAsTrue) {
  struct Case {
    Variant value;
    int16_t boolean;
    const char* why;
  } cases[] = {
      {Variant::Boolean(1), -1, "a Boolean variant made from 1"},
      {Variant::Boolean(0), 0, "False"},
      {Variant::FromBool(true), -1, "True"},
      {Variant(1), -1, "Long 1"},
      {Variant(-1), -1, "Long -1"},
      {Variant(70000), -1, "a Long beyond 16 bits: no overflow"},
      {Variant(0), 0, "Long 0"},
      {Variant(0.25), -1, "a fraction is not zero"},
      {Variant(0.0), 0, "Double 0"},
      {Variant(1e300), -1, "a Double beyond every integer"},
      {Variant(), 0, "Empty"},
      {Variant(u"true"), -1, "the name True"},
      {Variant(u"FALSE"), 0, "the name False"},
      {Variant(u" 1 "), -1, "a number as text"},
      {Variant(u"0"), 0, "zero as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Long 70000 does not fit in 16 bits, yet it gives True rather than an overflow; the names
    // True and False are matched ignoring case.
    EXPECT_EQ(c.value.ToBoolean().value(), c.boolean);
  }
  EXPECT_EQ(Variant::Boolean(1).boolean(), -1);
  for (const Variant& bad :
       {Variant(u"yes"), Variant::Nothing(), Variant(std::vector<Variant>{})}) {
    // Text that names no Boolean, Nothing, and an array all fail with the same number.
    try {
      (void)bad.ToBoolean();
      ADD_FAILURE() << "converted";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), 13);
    }
  }
}

TEST(VariantTest, Conversions) {
  EXPECT_EQ(Variant(u" 42 ").ToLong(), 42);
  // ToLong rounds halves to even: 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(Variant(2.5).ToLong(), 2);
  EXPECT_EQ(Variant(3.5).ToLong(), 4);
  EXPECT_EQ(Variant(7).ToString(), u"7");
  EXPECT_EQ(Variant().ToString(), u"");
  EXPECT_EQ(Variant(0.5).ToString(), u"0.5");
  EXPECT_EQ(Variant::FromBool(true).ToString(), u"True");
  try {
    (void)Variant(u"abc").ToLong();
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.number(), 13);
  }
  // 1e12 lies beyond the 32-bit range, so it fails with a different number from the unparsable
  // text above.
  try {
    (void)Variant(1e12).ToLong();
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.number(), 6);
  }
  EXPECT_THROW((void)Variant(1).ToObject(), RuntimeError);
  // Empty and Nothing both give a null object, while a number throws.
  EXPECT_FALSE(Variant().ToObject());
  EXPECT_FALSE(Variant::Nothing().ToObject());
}

}  // namespace
}  // namespace quenlaris::platform
