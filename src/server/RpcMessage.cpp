/*
 * Parses protocol messages with a recursive-descent Parser that walks a string_view once. It
 * checks each value against a budget and nesting against kMaxJsonDepth, and builds an
 * nlohmann::json tree whose strings stay generalized UTF-8. Numbers become int64 when the text is
 * integral and fits, and double otherwise, with a fallback for those beyond a double's range. The
 * writing side serializes ordered trees recursively with the project's string and integer writers
 * and the library's double digits. Two converters move strings between UTF-16 and the trees'
 * UTF-8.
 */
#include "server/RpcMessage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "jsontext/JsonText.h"
#include "platform/Utf8.h"

// The parser is our own, and strings are written by the project's text
// writer, because the JSON library rejects escaped lone surrogates on input
// and cannot write them on output, while the protocol carries UTF-16 strings
// that may hold them. The library still provides the value tree and the
// digits of doubles.

namespace quenlaris::server {

namespace {

using platform::AppendUtf8;

// Decodes one generalized UTF-8 sequence at text[*pos]; advances *pos. With
// `strict`, surrogates are refused (raw input must be real UTF-8). Returns
// nullopt for an ill-formed sequence (*pos then points past its first byte).
std::optional<uint32_t> DecodeUtf8(std::string_view text, size_t* pos,
                                   bool strict) {
  // A length of 0 from the platform decoder means an ill-formed sequence. Stepping one byte lets
  // callers resume at the next byte, so JsonStringToUtf16 emits one replacement character per bad
  // byte.
  char32_t code_point = 0;
  const size_t length =
      platform::DecodeUtf8(text, *pos, code_point,
                           strict ? platform::Utf8Surrogates::kRefused
                                  : platform::Utf8Surrogates::kAccepted);
  if (length == 0) {
    ++*pos;
    return std::nullopt;
  }
  *pos += length;
  return code_point;
}

// Bytes a string may hold as they stand (printable ASCII but '"' and '\\'),
// and blanks between tokens. Looked up rather than compared so that the
// hot loops test each byte once.
constexpr std::array<bool, 256> ByteTable(bool (*pick)(unsigned char)) {
  std::array<bool, 256> table{};
  for (size_t c = 0; c < 256; ++c)
    table[c] = pick(static_cast<unsigned char>(c));
  return table;
}
// Bytes of 0x80 and up are not plain: ParseString sends them through the UTF-8 check.
constexpr std::array<bool, 256> kPlainByte = ByteTable([](unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
});
constexpr std::array<bool, 256> kBlankByte = ByteTable([](unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
});

// Uses pos_ as its cursor. Each Parse method starts at its first character and leaves pos_ just
// past what it read, and any failure returns false all the way up with error_ holding the reason.
class Parser {
 public:
  Parser(std::string_view text, size_t max_values)
      : text_(text), values_left_(max_values) {}

  [[nodiscard]] bool too_large() const { return too_large_; }

  // Leading and trailing blanks are skipped. Anything else after the value, such as a second
  // value, is an error.
  std::optional<Json> ParseDocument(std::string* error) {
    Json value;
    SkipBlanks();
    if (!ParseValue(value, 0)) {
      *error = error_;
      return std::nullopt;
    }
    SkipBlanks();
    if (pos_ != text_.size()) {
      *error = "unexpected text after the value";
      return std::nullopt;
    }
    return value;
  }

 private:
  // Only the first reason is kept, since the same failure is returned up through every enclosing
  // level.
  bool Fail(const char* reason) {
    if (error_.empty()) error_ = reason;
    return false;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           kBlankByte[static_cast<unsigned char>(text_[pos_])])
      ++pos_;
  }

  bool Literal(std::string_view word) {
    // substr clamps at the end of the text, so a truncated word such as tru at the very end
    // compares unequal and fails.
    if (text_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Counts one value (or member name) against the budget.
  bool Spend() {
    // Example: {"a":[1,2]} spends 5, one each for the object, the name a, the array and both
    // numbers. With a budget of 4, the second number fails and too_large_ is set.
    if (values_left_ == 0) {
      too_large_ = true;
      return Fail("too many values");
    }
    --values_left_;
    return true;
  }

  // Containers get depth + 1 and check it themselves. A top-level object is at depth 1, so with
  // kMaxJsonDepth at 200 the 201st nested level fails. Any other first character goes to
  // ParseNumber, which reports it as an invalid value.
  bool ParseValue(Json& out, int depth) {
    if (pos_ >= text_.size()) return Fail("unexpected end of text");
    if (!Spend()) return false;
    switch (text_[pos_]) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!ParseString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default:
        return ParseNumber(out);
    }
  }

  bool ParseObject(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return Fail("nesting too deep");
    ++pos_;  // '{'
    out = Json::object();
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // Each member must start with a quote, so a trailing comma before '}' fails as a missing
    // member name.
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        return Fail("expected a member name");
      }
      std::string key;
      // The name is counted before it is read, so a duplicate name counts against the budget even
      // though it replaces the earlier member.
      if (!Spend() || !ParseString(key)) return false;
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':')
        return Fail("expected ':'");
      ++pos_;
      SkipBlanks();
      Json value;
      if (!ParseValue(value, depth)) return false;
      // A repeated name: the last one counts.
      out.get_ref<Json::object_t&>().insert_or_assign(std::move(key),
                                                      std::move(value));
      SkipBlanks();
      if (pos_ >= text_.size()) return Fail("unexpected end of text");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool ParseArray(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return Fail("nesting too deep");
    ++pos_;  // '['
    out = Json::array();
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      Json value;
      // A trailing comma before ']' reaches ParseValue with ']' and fails there as an invalid
      // value.
      if (!ParseValue(value, depth)) return false;
      out.push_back(std::move(value));
      SkipBlanks();
      if (pos_ >= text_.size()) return Fail("unexpected end of text");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits of either case and advances past them; for example, 00e9 gives
  // 0xE9.
  bool ReadHex4(uint32_t* value) {
    if (pos_ + 4 > text_.size()) return Fail("truncated \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("invalid \\u escape");
      }
    }
    *value = v;
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (pos_ >= text_.size()) return Fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped in JSON, so they are refused. DEL is not below 0x20
      // and passes as plain.
      if (c < 0x20) return Fail("control character in string");
      if (kPlainByte[c]) {
        // A run of plain characters is copied at once.
        const size_t start = pos_;
        while (++pos_ < text_.size() &&
               kPlainByte[static_cast<unsigned char>(text_[pos_])]) {
        }
        out.append(text_.substr(start, pos_ - start));
        continue;
      }
      // Non-ASCII bytes are checked strictly, refusing encoded surrogates, but are copied
      // unchanged, so the tree keeps the sender's bytes.
      if (c >= 0x80) {
        const size_t start = pos_;
        if (!DecodeUtf8(text_, &pos_, true)) return Fail("ill-formed UTF-8");
        out.append(text_.substr(start, pos_ - start));
        continue;
      }
      ++pos_;  // the backslash of an escape
      if (pos_ >= text_.size()) return Fail("unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!ReadHex4(&unit)) return false;
          if (platform::IsHighSurrogate(unit) && pos_ + 6 <= text_.size() &&
              text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            // A malformed second escape fails the parse here, as it would if it were read on its
            // own.
            if (!ReadHex4(&low)) return false;
            if (platform::IsLowSurrogate(low)) {
              AppendUtf8(out, platform::CombineSurrogates(unit, low));
              break;
            }
            pos_ = save;  // not a pair: the high surrogate stands alone
          }
          AppendUtf8(out, unit);  // a lone surrogate keeps its own sequence
          break;
        }
        default:
          return Fail("invalid escape");
      }
    }
  }

  bool ParseNumber(Json& out) {
    const size_t start = pos_;
    bool integral = true;
    // Follows the JSON grammar. A leading zero takes no further integer digits, so 01 stops after
    // the 0 and the caller fails on the 1. A fraction or an exponent needs at least one digit.
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      size_t n = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_, ++n;
      }
      return n;
    };
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail("invalid value");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) return Fail("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (digits() == 0) return Fail("invalid number");
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    // Integral text that overflows int64 falls through to double: 9223372036854775808 becomes
    // about 9.22e18.
    if (integral) {
      int64_t value = 0;
      auto [end, ec] =
          std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && end == number.data() + number.size()) {
        out = value;
        return true;
      }
    }
    // from_chars reads the same text whatever the process's LC_NUMERIC.
    double value = 0;
    const auto read =
        std::from_chars(number.data(), number.data() + number.size(), value);
    // The text already matched the grammar, so the case handled here is a value too large or too
    // small for a double.
    out =
        read.ec == std::errc::result_out_of_range ? OutOfRange(number) : value;
    return true;
  }

  // A well-formed number beyond a double's range: infinity when its first
  // significant digit stands left of the decimal point after the exponent
  // is applied, else zero; signed as written.
  static double OutOfRange(std::string_view number) {
    // Magnitude counts integer digits from the first nonzero one, or is minus the zeros leading
    // the fraction. For 12.5e400, magnitude 2 plus exponent 400 is 402, which is above 0 and gives
    // infinity. For 0.001e-400, -2 plus -400 gives 0.
    const bool negative = number.front() == '-';
    size_t i = negative ? 1 : 0;
    const auto digit = [&](size_t at) {
      return at < number.size() && number[at] >= '0' && number[at] <= '9';
    };
    const size_t int_start = i;
    while (digit(i)) ++i;
    const std::string_view whole = number.substr(int_start, i - int_start);
    std::string_view fraction;
    if (i < number.size() && number[i] == '.') {
      const size_t frac_start = ++i;
      while (digit(i)) ++i;
      fraction = number.substr(frac_start, i - frac_start);
    }
    int64_t magnitude = 0;
    if (const size_t first = whole.find_first_not_of('0');
        first != std::string_view::npos) {
      magnitude = static_cast<int64_t>(whole.size() - first);
    } else if (const size_t lead = fraction.find_first_not_of('0');
               lead != std::string_view::npos) {
      magnitude = -static_cast<int64_t>(lead);
    }
    int64_t exponent = 0;
    // The text already passed the grammar, so anything left here begins the exponent.
    if (i < number.size()) {  // 'e' or 'E'
      ++i;
      bool minus = false;
      if (number[i] == '+' || number[i] == '-') minus = number[i++] == '-';
      for (; digit(i); ++i) {
        // Saturates: any exponent this large decides the outcome alone.
        exponent = std::min<int64_t>(exponent * 10 + (number[i] - '0'),
                                     int64_t{1} << 40);
      }
      if (minus) exponent = -exponent;
    }
    const double result = magnitude + exponent > 0
                              ? std::numeric_limits<double>::infinity()
                              : 0.0;
    return negative ? -result : result;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
  size_t values_left_;
  bool too_large_ = false;
};

}  // namespace

std::optional<Json> ParseJson(std::string_view text, std::string* error) {
  // The largest size_t serves as the budget, which a text cannot exhaust since every value takes
  // at least one byte. The too_large result is dropped.
  bool too_large = false;
  return ParseJson(text, error, static_cast<size_t>(-1), &too_large);
}

std::optional<Json> ParseJson(std::string_view text, std::string* error,
                              size_t max_values, bool* too_large) {
  std::string ignored;
  Parser parser(text, max_values);
  // A null error pointer is allowed; the reason then goes to a local string.
  auto result = parser.ParseDocument(error != nullptr ? error : &ignored);
  if (too_large != nullptr) *too_large = parser.too_large();
  return result;
}

void AppendJson(std::string& out, const OrderedJson& value) {
  // Tree types with no JSON text, discarded and binary, are written as null.
  switch (value.type()) {
    case OrderedJson::value_t::null:
    case OrderedJson::value_t::discarded:
    case OrderedJson::value_t::binary:
      out += "null";
      return;
    case OrderedJson::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case OrderedJson::value_t::number_integer:
      jsontext::AppendInt(out, value.get<int64_t>());
      return;
    case OrderedJson::value_t::number_unsigned: {
      // 24 bytes hold the 20 digits of the largest uint64.
      char digits[24];
      const auto end =
          std::to_chars(digits, digits + sizeof digits, value.get<uint64_t>())
              .ptr;
      out.append(digits, end);
      return;
    }
    case OrderedJson::value_t::number_float:
      AppendJsonDouble(out, value.get<double>());
      return;
    case OrderedJson::value_t::string:
      jsontext::AppendString(out, value.get_ref<const std::string&>(),
                             jsontext::Del::kEscaped);
      return;
    case OrderedJson::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, item);
      }
      out.push_back(']');
      return;
    }
    case OrderedJson::value_t::object: {
      out.push_back('{');
      bool first = true;
      // ordered_json iterates members in insertion order, so fields appear in the order they were
      // set.
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        jsontext::AppendString(out, key, jsontext::Del::kEscaped);
        out.push_back(':');
        AppendJson(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

void AppendJsonDouble(std::string& out, double value) {
  // JSON has no infinity or NaN, so these become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The JSON library's own digits, through its public writer: they differ
  // from the shortest ones (jsontext::AppendDouble) for about one double in
  // a thousand, and hosts have always seen these. The layout of the two is
  // the same.
  out += OrderedJson(value).dump();
}

std::string DumpJson(const OrderedJson& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

std::string Utf16ToJsonString(std::u16string_view text) {
  std::string out;
  // The reserved size is a lower bound, since each UTF-16 unit becomes at least one byte. The loop
  // has no increment and relies on NextCodePoint to move i past the units it reads.
  out.reserve(text.size());
  // A lone surrogate keeps its own sequence (generalized UTF-8).
  for (size_t i = 0; i < text.size();)
    AppendUtf8(out, platform::NextCodePoint(text, i));
  return out;
}

std::u16string JsonStringToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Non-strict decoding turns the three-byte form of a lone surrogate back into that single
    // unit, so Utf16ToJsonString followed by this returns the original. Each ill-formed byte
    // becomes U+FFFD.
    const auto code_point = DecodeUtf8(text, &pos, false);
    platform::AppendUtf16(out,
                          code_point.value_or(platform::kReplacementCharacter));
  }
  return out;
}

}  // namespace quenlaris::server
