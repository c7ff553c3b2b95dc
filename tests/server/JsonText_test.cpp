/*
 * Tests the JSON text layer. ParseJson must follow the strict grammar, where escaped lone
 * surrogates pass but raw encoded ones do not, and must keep to its nesting limit. The other cases
 * cover how numbers are typed at the int64 edge, how UTF-16 text survives a round trip through a
 * JSON string, and how DumpJson escapes text and orders members.
 */
#include "server/JsonText.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quenlaris::server {
namespace {

TEST(ParseJsonTest, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  } cases[] = {
      {R"({"a":[1,2.5,-3e2,true,false,null,"x"]})", true, "every kind of value"},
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
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
       false, "nesting beyond the limit"},
      {std::string(1000000, '['), false, "deep nesting does not exhaust the stack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string error;
    // A refusal yields an empty optional, and the check below requires every refusal to leave a
    // reason in error.
    const auto value = ParseJson(c.text, &error);
    EXPECT_EQ(value.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(ParseJsonTest, Numbers) {
  // 9223372036854775807 is the largest int64 and stays an integer. One more no longer fits and is
  // parsed as a double.
  EXPECT_TRUE(ParseJson("9223372036854775807", nullptr)->is_number_integer());
  const Json big = *ParseJson("9223372036854775808", nullptr);
  ASSERT_TRUE(big.is_number_float());
  EXPECT_DOUBLE_EQ(big.get<double>(), 9223372036854775808.0);
  // An exponent past the double range gives infinity, not a refusal.
  EXPECT_TRUE(std::isinf(ParseJson("1e999", nullptr)->get<double>()));
  EXPECT_EQ(ParseJson("-0", nullptr)->get<int64_t>(), 0);
}

TEST(JsonStringTest, LoneSurrogatesSurviveTheRoundTrip) {
  const std::u16string texts[] = {
      u"plain", u"", std::u16string(1, u'\xD800'), std::u16string(1, u'\xDFFF'),
      std::u16string{u'a', u'\xDC00', u'\xD800', u'b'}, u"\U0001F600 \u00e9",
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
  EXPECT_EQ(DumpJson(OrderedJson("a\"\\\n\x01\x7f")), R"("a\"\\\n\u0001\u007f")");
  EXPECT_EQ(DumpJson(OrderedJson("\xC3\xA9")), "\"\xC3\xA9\"");
  // JSON has no infinity, so it is written as null.
  EXPECT_EQ(DumpJson(OrderedJson(std::numeric_limits<double>::infinity())), "null");
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = nullptr;
  // OrderedJson keeps insertion order, so "z" comes before "a".
  EXPECT_EQ(DumpJson(ordered), R"({"z":1,"a":null})");
}

}  // namespace
}  // namespace quenlaris::server
