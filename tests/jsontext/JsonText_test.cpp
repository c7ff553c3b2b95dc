#include "jsontext/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <quenlaris/platform/CodePage.h>
#include "platform/Utf8.h"

namespace quenlaris::jsontext {
namespace {

// The leading byte is removed so the result compares against the quoted text alone. If
// AppendString cleared its output instead of appending, the JSON's opening quote would be lost and
// every case would fail.
std::string Json(std::u16string_view text) {
  std::string out = "x";  // appends: what is there stays
  AppendString(out, text);
  return out.substr(1);
}

// Builds a string from raw code units, which lets tests place lone or reversed surrogates that a
// well-formed u"" literal cannot hold.
std::u16string Units(std::initializer_list<char16_t> units) {
  return std::u16string(units);
}

// PutString into a buffer of exactly the room it asks for (so that a
// sanitizer sees a write past it).
std::string Put(std::u16string_view text) {
  std::vector<char> room(MaxStringBytes(text));
  // PutString returns a pointer past its last byte. The text's length is the distance from the
  // buffer start, which can be less than the room asked for.
  const char* const end = PutString(room.data(), text);
  return std::string(room.data(), static_cast<size_t>(end - room.data()));
}

TEST(AppendStringTest, EscapesTable) {
  struct Case {
    std::u16string text;
    std::string json;
    const char* why;
  };
  // A valid surrogate pair is written as one raw four-byte character, while any unpaired surrogate
  // is escaped on its own. DEL stays raw in this default mode.
  const Case cases[] = {
      {u"", R"("")", "empty"},
      {u"plain / text", R"("plain / text")", "slash stays"},
      {u"a\"b\\c", R"("a\"b\\c")", "quote and backslash"},
      {u"\b\f\n\r\t", R"("\b\f\n\r\t")", "short escapes"},
      {Units({0, 1, 0x0B, 0x1F}), R"("\u0000\u0001\u000b\u001f")",
       "other controls in lower-case hex"},
      {u"\x7f", "\"\x7f\"", "DEL as is"},
      {u"\u0080\u07ff\u0800\u20ac\uffff",
       "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf\"",
       "two- and three-byte characters raw"},
      {u"\U00010000\U0001F600\U0010FFFF",
       "\"\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"",
       "surrogate pairs as one four-byte character"},
      {Units({0xD800}), R"("\ud800")", "lone high surrogate at the end"},
      {Units({0xDBFF, u'x'}), R"("\udbffx")", "high surrogate, no low one"},
      {Units({0xDC00, u'x'}), R"("\udc00x")", "lone low surrogate first"},
      {Units({0xDFFF, 0xD800}), R"("\udfff\ud800")", "a reversed pair"},
      {Units({0xD800, 0xD800, 0xDC00}), "\"\\ud800\xf0\x90\x80\x80\"",
       "high surrogate before a pair"},
      {Units({0xDC80, u'a', 0xDCFF}), R"("\udc80a\udcff")",
       "file-name bytes kept as their code units"},
      {u"a\u2028b\u2029", R"("a\u2028b\u2029")",
       "line and paragraph separators escaped"},
      {u"\u2027\u202a", "\"\xe2\x80\xa7\xe2\x80\xaa\"", "their neighbours raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Json(c.text), c.json);
  }
}

// What the writer must match: the JSON library's escaping of the
// well-formed runs, lone surrogates, U+2028 and U+2029 as \uXXXX between
// them.
std::string Reference(std::u16string_view text) {
  // run marks the start of the current stretch the library can encode. flush hands the units from
  // run up to end to nlohmann::json and drops the quotes its dump adds by taking bytes 1 through
  // size-2.
  std::string out = "\"";
  size_t run = 0;
  auto flush = [&](size_t end) {
    if (end == run) return;
    const std::string quoted =
        nlohmann::json(platform::Utf16ToUtf8(text.substr(run, end - run)))
            .dump();
    out.append(quoted, 1, quoted.size() - 2);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    // A high surrogate followed by a low one is a valid pair. Skipping its second unit keeps the
    // pair inside the run.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if ((c < 0xD800 || c > 0xDFFF) && c != 0x2028 && c != 0x2029) continue;
    flush(i);
    char escape[8];
    // The buffer's 8 bytes hold the backslash, "u", four hex digits and the terminating NUL, with
    // one to spare.
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
    out += escape;
    run = i + 1;
  }
  flush(text.size());
  return out + "\"";
}

// Random texts, long enough to cross the writer's internal blocks, drawn
// mostly from the characters that need care.
std::u16string RandomText(std::mt19937& random) {
  static const char16_t kPicks[] = {u'a',   u'"',   u'\\',  u'/',   0,
                                    0x1F,   0x7F,   0x80,   0x7FF,  0x800,
                                    0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF,
                                    0xE000, 0xFFFF, 0x2028, 0x2029};
  // The length is 0 to 2999 units.
  std::u16string text(random() % 3000, u'x');
  for (auto& c : text) {
    // pick ranges from 0 to 39. Values 0 to 18 index the 19 entries of kPicks, and 19 to 33 take a
    // random code unit. Values 34 to 39 are overwritten with u'a' + pick, which gives units 131 to
    // 136.
    const auto pick = static_cast<unsigned>(random() % 40);
    c = pick < std::size(kPicks) ? kPicks[pick]
                                 : static_cast<char16_t>(random() % 0x10000);
    if (pick >= 34) c = static_cast<char16_t>(u'a' + pick);
  }
  return text;
}

TEST(AppendStringTest, SameAsTheJsonLibraryOnRandomTexts) {
  std::mt19937 random(12);
  for (int round = 0; round < 300; ++round) {
    const std::u16string text = RandomText(random);
    ASSERT_EQ(Json(text), Reference(text)) << "round " << round;
  }
}

// Mostly printable ASCII, as URLs are, with the characters that need care
// here and there: runs of every length meet every kind of stop.
TEST(AppendStringTest, MostlyAsciiTextsInEveryWriter) {
  std::mt19937 random(56);
  static const char16_t kStops[] = {u'"',   u'\\',  0,      0x1F,
                                    0x7F,   0x80,   0x7FF,  0xD800,
                                    0xDC00, 0xFFFF, 0x2028, 0x2029};
  // Texts are 0 to 89 units long. On average one unit in twelve is a stop; the rest are printable
  // ASCII 0x20 to 0x7E.
  for (int round = 0; round < 2000; ++round) {
    std::u16string text(random() % 90, u'x');
    for (auto& c : text) {
      c = random() % 12 == 0 ? kStops[random() % std::size(kStops)]
                             : static_cast<char16_t>(0x20 + random() % 95);
    }
    const std::string reference = Reference(text);
    ASSERT_EQ(Json(text), reference) << "round " << round;
    std::string escaped_del;
    for (const char c : reference) {
      escaped_del += c == '\x7f' ? std::string("\\u007f") : std::string(1, c);
    }
    std::string out;
    AppendString(out, text, Del::kEscaped);
    ASSERT_EQ(out, escaped_del) << "round " << round;
    // Resetting out to "x" checks that AppendUtf8 also appends instead of replacing.
    out = "x";
    AppendUtf8(out, text);
    ASSERT_EQ(out, "x" + platform::Utf16ToUtf8(text)) << "round " << round;
    ASSERT_EQ(Put(text), reference) << "round " << round;
  }
}

// The writer through a pointer writes what the appending one does, and
// within the room it asks for, which the texts that grow most fill: every
// unit a \uXXXX escape.
TEST(PutStringTest, WithinItsBound) {
  // Every unit of these texts needs a six-byte escape, which is the largest growth per unit. The
  // empty text checks the bound at its smallest.
  const std::u16string worst[] = {std::u16string(50, u'\x01'),
                                  std::u16string(9, u'\u2028'),
                                  std::u16string(17, char16_t{0xDC00}),
                                  std::u16string(33, char16_t{0xD800}),
                                  Units({0xD800, 0xD800, 0xDC00, 0x1F}),
                                  u""};
  for (const std::u16string& text : worst) {
    EXPECT_EQ(Put(text), Json(text));
    EXPECT_GE(MaxStringBytes(text), Json(text).size());
  }
}

// The form from generalized UTF-8 writes what the UTF-16 form writes for the
// same text, both ways of DEL; bytes that are no UTF-8 are replaced.
TEST(AppendStringTest, FromUtf8AsFromUtf16) {
  std::mt19937 random(78);
  for (int round = 0; round < 300; ++round) {
    const std::u16string text = RandomText(random);
    std::string utf8;  // lone surrogates keep their own three bytes
    // NextCodePoint advances i past one or two units, so the loop ends exactly at the text's end.
    for (size_t i = 0; i < text.size();)
      platform::AppendUtf8(utf8, platform::NextCodePoint(text, i));
    for (const Del del : {Del::kAsIs, Del::kEscaped}) {
      std::string from16 = "x";
      std::string from8 = "x";
      AppendString(from16, text, del);
      AppendString(from8, std::string_view(utf8), del);
      ASSERT_EQ(from8, from16) << "round " << round;
    }
  }
  struct Case {
    std::string_view utf8;
    std::string json;
  };
  const Case cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
      {"\xed\xa0\x80\x7f", R"("\ud800\u007f")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.utf8, Del::kEscaped);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

TEST(AppendUtf8Test, SameAsTheConversionOnRandomTexts) {
  std::mt19937 random(34);
  for (int round = 0; round < 300; ++round) {
    const std::u16string text = RandomText(random);
    std::string out = "x";
    AppendUtf8(out, text);
    ASSERT_EQ(out, "x" + platform::Utf16ToUtf8(text)) << "round " << round;
  }
}

TEST(AppendIntTest, Table) {
  std::string out;
  // INT64_MIN has no positive counterpart, so writing it must not go through negating the whole
  // value. INT32_MAX checks ten digits.
  for (int64_t value : {int64_t{0}, int64_t{-1}, int64_t{2147483647},
                        std::numeric_limits<int64_t>::min()}) {
    AppendInt(out, value);
    out += ' ';
    char room[kMaxIntBytes];
    out.append(room, PutInt(room, value));
    out += ' ';
  }
  EXPECT_EQ(out,
            "0 0 -1 -1 2147483647 2147483647 -9223372036854775808 "
            "-9223372036854775808 ");
}

TEST(AppendDoubleTest, Table) {
  struct Case {
    double value;
    const char* json;
  };
  // Whole numbers keep ".0" so they read back as doubles. Exponents have at least two digits.
  // Fixed notation is kept from 0.0001 up to below 1e15, and infinity and NaN become null because
  // JSON has neither.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e+15"},
      {1e20, "1e+20"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.value);
    EXPECT_EQ(out, c.json) << c.value;
  }
}

// The JSON library's digits are not always the shortest: the two may differ
// in the last digits there, but read back to the same value, in the same
// notation, and the writer's are never longer.
TEST(AppendDoubleTest, LikeTheJsonLibraryOnRandomValues) {
  std::mt19937_64 random(56);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  int same = 0;
  for (int round = 0; round < 20000; ++round) {
    // A mantissa in (-10, 10) is scaled by 2 to a power from -100 to 99, so values cover both
    // notations.
    const double value =
        std::ldexp(mantissa(random), static_cast<int>(random() % 200) - 100);
    std::string out;
    AppendDouble(out, value);
    const std::string reference = nlohmann::json(value).dump();
    SCOPED_TRACE(reference);
    // The writer's text must read back to exactly the same double, use the same notation as the
    // library, and be no longer. At least 19000 of the 20000 rounds must match the library's
    // digits outright.
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
    ASSERT_EQ(out.find('e') == std::string::npos,
              reference.find('e') == std::string::npos)
        << out;
    ASSERT_LE(out.size(), reference.size()) << out;
    if (out == reference) ++same;
  }
  EXPECT_GT(same, 19000);
}

using platform::Variant;

TEST(ValueWriterTest, EveryType) {
  struct Case {
    Variant value;
    std::string json;
  };
  // Empty and Nothing both give null, and any nonzero Boolean gives true. Missing becomes an
  // object with a "$missing" key, and an error becomes null.
  const Case cases[] = {
      {Variant(), "null"},
      {Variant::Nothing(), "null"},
      {Variant::Boolean(platform::kTrue), "true"},
      {Variant::Boolean(1), "true"},
      {Variant::Boolean(platform::kFalse), "false"},
      {Variant(-7), "-7"},
      {Variant(0.1), "0.1"},
      {Variant(std::numeric_limits<double>::infinity()), "null"},
      {Variant(u"a\u2028\x7f"), "\"a\\u2028\x7f\""},
      {Variant::Missing(), R"({"$missing":true})"},
      {Variant::Error(5), "null"},
      {Variant(std::vector<Variant>{}), "[]"},
      {Variant(std::vector<Variant>{
           Variant(1), Variant(std::vector<Variant>{Variant(u"x")})}),
       R"([1,["x"]])"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    ValueWriter().Append(out, c.value);
    EXPECT_EQ(out, "x" + c.json);
  }
}

// An output with its own forms: DEL escaped, doubles, objects and errors of
// its own, and arrays cut past a depth.
class TaggingWriter final : public ValueWriter {
 public:
  // With a depth limit of 2, the innermost array in the test below prints as [] with its contents
  // dropped.
  TaggingWriter() : ValueWriter(Del::kEscaped, 2) {}

 private:
  void AppendDoubleValue(std::string& out, double value) override {
    out += "d";
    AppendDouble(out, value);
  }
  // Nothing and Error values reach this hook. Missing does not, since it keeps its usual object
  // form in the output. depth is 1 for elements of the outermost array, so the error prints as E1
  // and the nested Nothing as O2.
  void AppendOther(std::string& out, const Variant& value, int depth) override {
    out += value.type() == platform::VariantType::kError ? "E" : "O";
    AppendInt(out, depth);
  }
};

TEST(ValueWriterTest, AnOutputsOwnForms) {
  const Variant deep(std::vector<Variant>{
      Variant(1.5), Variant::Error(5), Variant::Missing(), Variant(u"\x7f"),
      Variant(std::vector<Variant>{
          Variant::Nothing(), Variant(std::vector<Variant>{Variant(1)})})});
  std::string out;
  TaggingWriter().Append(out, deep);
  EXPECT_EQ(out, R"([d1.5,E1,{"$missing":true},"\u007f",[O2,[]]])");
}

}  // namespace
}  // namespace quenlaris::jsontext
