/*
 * Tests JSON text building: jsontext::AppendString turns UTF-16 text into a quoted JSON string,
 * and JsonLine chains typed fields into one object ended by a newline.
 */
#include "cli/JsonLine.h"

#include <gtest/gtest.h>

#include "jsontext/JsonText.h"

namespace quenlaris::cli {
namespace {

using platform::Variant;

TEST(JsonStringTest, EscapesAndEncodings) {
  struct Case {
    std::u16string text;
    std::string json;
    const char* why;
  };
  const Case cases[] = {
      {u"", R"("")", "empty"},
      {u"a\"b\\c", R"("a\"b\\c")", "quote and backslash"},
      {u"\n\t\x01", R"("\n\t\u0001")", "control characters"},
      {u"caf\u00e9", "\"caf\xc3\xa9\"", "non-ASCII stays UTF-8"},
      {u"\U0001F600", "\"\xf0\x9f\x98\x80\"",
       "a surrogate pair is one character"},
      {std::u16string(1, char16_t{0xD800}) + u"x", R"("\ud800x")",
       "a lone high surrogate is escaped"},
      {u"x" + std::u16string(1, char16_t{0xDC00}), R"("x\udc00")",
       "a lone low surrogate is escaped"},
      {std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, R"("\udc00\ud800")",
       "a reversed pair is two lone surrogates"},
      {std::u16string(1, char16_t{0}), R"("\u0000")", "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string json;
    jsontext::AppendString(json, c.text);
    EXPECT_EQ(json, c.json);
  }
}

// Fields keep call order, and a Variant maps to JSON by kind: empty to null, Missing to
// {"$missing":true}, Boolean(0) to false, and a vector to an array.
TEST(JsonLineTest, FieldsInCallOrder) {
  EXPECT_EQ(JsonLine()
                .Add("s", u"v")
                .Add("n", -21001)
                .AddBool("b", true)
                .AddValue("k", Variant(7))
                .AddValue("e", Variant())
                .AddValue("m", Variant::Missing())
                .AddValue("f", Variant::Boolean(0))
                .AddValue("a", Variant(std::vector<Variant>{Variant(u"x"),
                                                            Variant(1.5)}))
                .Line(),
            R"({"s":"v","n":-21001,"b":true,"k":7,"e":null,)"
            R"("m":{"$missing":true},"f":false,"a":["x",1.5]})"
            "\n");
}

TEST(JsonLineTest, EmptyObject) { EXPECT_EQ(JsonLine().Line(), "{}\n"); }

}  // namespace
}  // namespace quenlaris::cli
