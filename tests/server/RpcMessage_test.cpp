/*
 * Tests the JSON layer the server speaks through. ParseJson must accept only well-formed JSON
 * within kMaxJsonDepth, read numbers whatever the C locale, and turn out-of-range numbers into
 * signed infinity or zero. UTF-16 text, lone surrogates included, must survive Utf16ToJsonString,
 * DumpJson, ParseJson and JsonStringToUtf16 unchanged. The jsontext writers and AppendJsonDouble
 * must produce exactly the bytes DumpJson and OrderedJson::dump give for the same value.
 */
#include "server/RpcMessage.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenlaris::server {
namespace {

// Each case pairs an input with whether it must parse; a refused input must also fill the error
// text. The last three cases bracket the depth limit: kMaxJsonDepth brackets parse, one more is
// refused, and a million unclosed brackets must be refused rather than recursed into.
TEST(ParseJsonTest, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  } cases[] = {
      {R"({"a":[1,2.5,-3e2,true,false,null,"x"]})", true,
       "every kind of value"},
      {" \t{}\r\n", true, "blanks around the value"},
      {R"("\ud83d\ude00")", true, "an escaped surrogate pair"},
      {R"("\ud800")", true, "a lone high surrogate"},
      {R"("\udc00\ud800")", true, "surrogates in the wrong order"},
      {"\"\xC3\xA9\"", true, "raw UTF-8"},
      {"", false, "nothing"},
      {"{", false, "unterminated object"},
      {"[1,]", false, "trailing comma"},
      {"01", false, "leading zero"},
      {"1.", false, "fraction without digits"},
      {"tru", false, "truncated literal"},
      {"\"a\nb\"", false, "raw control character in a string"},
      {"\"\\x\"", false, "unknown escape"},
      {"\"\\u12\"", false, "short \\u escape"},
      {"\"\xC3\"", false, "truncated UTF-8"},
      {"\"\xED\xA0\x80\"", false, "a raw encoded surrogate is not UTF-8"},
      {"\"\xC0\xAF\"", false, "overlong UTF-8"},
      {"{} {}", false, "two values"},
      {"{1:2}", false, "a name that is not a string"},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true,
       "nesting at the limit"},
      {std::string(kMaxJsonDepth + 1, '[') +
           std::string(kMaxJsonDepth + 1, ']'),
       false, "nesting beyond the limit"},
      {std::string(1000000, '['), false,
       "deep nesting does not exhaust the stack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string error;
    const auto value = ParseJson(c.text, &error);
    // The error text is streamed so a failing case shows the parser's own reason.
    EXPECT_EQ(value.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// One past the int64 maximum no longer fits an integer, so it must come back as a double of the
// same value.
TEST(ParseJsonTest, Numbers) {
  EXPECT_TRUE(ParseJson("9223372036854775807", nullptr)->is_number_integer());
  const Json big = *ParseJson("9223372036854775808", nullptr);
  ASSERT_TRUE(big.is_number_float());
  EXPECT_DOUBLE_EQ(big.get<double>(), 9223372036854775808.0);
  EXPECT_EQ(ParseJson("-0", nullptr)->get<int64_t>(), 0);
  // Beyond a double's range: infinity or zero, signed as written.
  const struct {
    const char* text;
    double value;
  } out_of_range[] = {
      {"1e999", HUGE_VAL},   {"-1e999", -HUGE_VAL},
      {"0.5e310", HUGE_VAL}, {"1e-999", 0.0},
      {"-1e-999", -0.0},     {"0.0001e-330", 0.0},
      {"123456e-400", 0.0},  {"1e99999999999999999999", HUGE_VAL},
  };
  // Both checks are needed because EXPECT_EQ treats -0.0 and 0.0 as equal; only signbit tells
  // "-1e-999" (must be -0.0) from "1e-999".
  for (const auto& c : out_of_range) {
    const double value = ParseJson(c.text, nullptr)->get<double>();
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.text;
  }
}

// In the de_DE locale the C number functions expect a decimal comma, so a locale-bound parser
// would misread "1.5" or stop at the dot.
TEST(ParseJsonTest, NumbersIgnoreTheHostsDecimalComma) {
  // Copied into a std::string because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
  }
  const auto value = ParseJson("[1.5,2e-1]", nullptr);
  // The locale is restored before any ASSERT, since a failing ASSERT returns at once and would
  // leave later tests running under the German locale.
  std::setlocale(LC_NUMERIC, before.c_str());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)[0].get<double>(), 1.5);
  EXPECT_EQ((*value)[1].get<double>(), 0.2);
}

// The set covers an empty text, lone high and low surrogates, a low-high pair in the wrong order
// and a NUL, none of which may be lost or replaced on the way through a line and back.
TEST(JsonStringTest, LoneSurrogatesSurviveTheRoundTrip) {
  const std::u16string texts[] = {
      u"plain",
      u"",
      std::u16string(1, u'\xD800'),
      std::u16string(1, u'\xDFFF'),
      std::u16string{u'a', u'\xDC00', u'\xD800', u'b'},
      u"\U0001F600 \u00e9",
      std::u16string(1, u'\0')};
  for (const std::u16string& text : texts) {
    const std::string line = DumpJson(OrderedJson(Utf16ToJsonString(text)));
    const auto parsed = ParseJson(line, nullptr);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(JsonStringToUtf16(parsed->get<std::string>()), text) << line;
  }
}

TEST(DumpJsonTest, EscapesWhatJsonNeeds) {
  EXPECT_EQ(DumpJson(OrderedJson(Utf16ToJsonString(u"\xD800"))), R"("\ud800")");
  EXPECT_EQ(DumpJson(OrderedJson("a\"\\\n\x01\x7f")),
            R"("a\"\\\n\u0001\u007f")");
  EXPECT_EQ(DumpJson(OrderedJson("\xC3\xA9")), "\"\xC3\xA9\"");
  EXPECT_EQ(DumpJson(OrderedJson(std::numeric_limits<double>::infinity())),
            "null");
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = nullptr;
  EXPECT_EQ(DumpJson(ordered), R"({"z":1,"a":null})");
}

// The writers the connection builds its lines with give, byte for byte, the
// text hosts have always had: the trees' strings and the JSON library's
// numbers.
TEST(AppendJsonTest, StringsFromUtf16AsTheTreesWriteThem) {
  std::u16string long_text;
  // DEL and escapes on both sides of the writer's block boundaries.
  for (int i = 0; i < 600; ++i) {
    long_text += (i % 7 == 0) ? u'\x7F' : (i % 11 == 0) ? u'\n' : u'x';
  }
  // The text ends with a surrogate pair after 600 units of mixed plain characters and escapes.
  long_text += u"\U0001F600";
  const std::u16string texts[] = {
      u"",
      u"plain",
      u"\x7F",
      u"a\x7F\x7Fb\x7F",
      u"\"\\/\b\t\n\f\r",
      std::u16string{u'\0', u'\x01', u'\x1F', u' '},
      u"\u00e9\u20ac\U0001F600",
      std::u16string(1, u'\xD800'),
      std::u16string{u'a', u'\xDC00', u'\xD800', u'b'},
      std::u16string{u'\xD83D', u'\xDE00', u'\xDE00'},
      std::u16string(1, u'\xFFFF'),
      long_text};
  // The "head:" prefix checks that AppendString appends to what is already there instead of
  // replacing it.
  for (const std::u16string& text : texts) {
    std::string written = "head:";
    jsontext::AppendString(written, text, jsontext::Del::kEscaped);
    EXPECT_EQ(written,
              "head:" + DumpJson(OrderedJson(Utf16ToJsonString(text))));
  }
}

// The int64 minimum is included because its magnitude does not fit in an int64.
TEST(AppendJsonTest, NumbersAsTheTreesWriteThem) {
  std::string written;
  const int64_t integers[] = {0, -1, 42, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max()};
  for (const int64_t n : integers) {
    written.clear();
    jsontext::AppendInt(written, n);
    EXPECT_EQ(written, OrderedJson(n).dump());
  }
  // Fixed cases at the edges of the two notations, and random bit patterns,
  // among which are doubles whose shortest digits are not the trees' ones.
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 0.1,
                                 1.5e-7,
                                 1e-4,
                                 1e-5,
                                 1e15,
                                 1e16,
                                 123456789012345678.0,
                                 1e300,
                                 5e-324,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::infinity(),
                                 132.67794650536499,
                                 3.0364933696218072e+16};
  // A fixed seed makes the 20000 bit patterns the same on every run, so a failure repeats; random
  // bits also yield NaNs, infinities and subnormals.
  std::mt19937_64 random(12);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    doubles.push_back(value);
  }
  for (const double value : doubles) {
    written.clear();
    AppendJsonDouble(written, value);
    // ASSERT stops at the first mismatch rather than reporting thousands of failures.
    ASSERT_EQ(written, OrderedJson(value).dump()) << value;
  }
}

}  // namespace
}  // namespace quenlaris::server
