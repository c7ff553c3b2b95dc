/*
 * Builds Variant values and converts them between kinds. Each conversion switches on the type tag
 * and reads only the field that kind uses: long_ for Boolean, Error and Long, and double_,
 * string_, array_ or object_ for the others. Strings become numbers through ParseNumeric.
 * Fractional values become integers through RoundHalfEven. A kind that cannot be converted throws
 * RuntimeError kErrTypeMismatch. Equality checks the tag first and then that one field.
 */
#include <quenlaris/platform/Variant.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <quenlaris/platform/AsciiCase.h>
#include <quenlaris/platform/RuntimeError.h>
#include "platform/Runtime.h"

namespace quenlaris::platform {

Variant Variant::Boolean(platform::Boolean value) {
  Variant v;
  v.type_ = VariantType::kBoolean;
  v.long_ = value.value();
  return v;
}

// The code shares long_ with Long and Boolean, so two Error variants are equal exactly when their
// codes are.
Variant Variant::Error(int32_t code) {
  Variant v;
  v.type_ = VariantType::kError;
  v.long_ = code;
  return v;
}

// Nothing is tagged kObject and keeps the object_ of a default-constructed Variant, so it is
// distinct from Empty under operator==.
Variant Variant::Nothing() {
  Variant v;
  v.type_ = VariantType::kObject;
  return v;
}

namespace {

// Widens each byte to one char16_t, which is correct only for ASCII text such as the output of
// std::to_string.
std::u16string FromAscii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::u16string FormatDouble(double d) {
  // Shortest text that reads back as the same value, with the fewest
  // significant digits that do so, in the style of "%G" ("1.5", "1E+20",
  // "INF"). Written with to_chars and read back with from_chars, since the
  // C library's forms follow the host's LC_NUMERIC and could write "1,5".
  char buf[64];
  size_t length = 0;
  // For d = 0.1, precision 1 writes "0.1", which reads back equal, so the loop stops there. A NaN
  // never compares equal, so the loop runs through precision 17 and keeps that text.
  for (int precision = 1; precision <= 17; ++precision) {
    const auto written = std::to_chars(buf, buf + sizeof buf, d,
                                       std::chars_format::general, precision);
    length = static_cast<size_t>(written.ptr - buf);
    double back = 0;
    const auto read = std::from_chars(buf, buf + length, back);
    if (read.ec == std::errc() && back == d) break;
  }
  std::u16string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // Uppercasing gives the "%G" look: "1e+20" becomes "1E+20" and "inf" becomes "INF".
    text.push_back(static_cast<char16_t>(ToUpperAscii(buf[i])));
  }
  return text;
}

}  // namespace

std::u16string Variant::ToString() const {
  switch (type_) {
    case VariantType::kEmpty:
      return {};
    case VariantType::kString:
      return string_;
    case VariantType::kLong:
      return FromAscii(std::to_string(long_));
    case VariantType::kBoolean:
      // Any non-zero long_ reads as True, not only the value the Boolean factory stores.
      return long_ == 0 ? u"False" : u"True";
    case VariantType::kDouble:
      return FormatDouble(double_);
    default:
      throw RuntimeError(kErrTypeMismatch);
  }
}

int32_t Variant::ConvertToLong() const {
  switch (type_) {
    case VariantType::kEmpty:
      return 0;
    case VariantType::kLong:
    case VariantType::kBoolean:
      return long_;
    case VariantType::kDouble:
      // The double is rounded through RoundHalfEven rather than truncated.
      return RoundHalfEven(double_);
    case VariantType::kString: {
      auto value = ParseNumeric(string_);
      if (!value) throw RuntimeError(kErrTypeMismatch);
      return RoundHalfEven(*value);
    }
    default:
      throw RuntimeError(kErrTypeMismatch);
  }
}

platform::Boolean Variant::ToBoolean() const {
  switch (type_) {
    case VariantType::kEmpty:
      return kFalse;
    case VariantType::kBoolean:
    case VariantType::kLong:
      return long_;
    case VariantType::kDouble:
      // Only zero is False: a fraction or a value beyond any integer range
      // is still a non-zero value, so it is True rather than an overflow.
      return double_ != 0.0;
    case VariantType::kString: {
      // The words are matched in any ASCII case before numeric parsing, so "TRUE" is True, "0" is
      // False, and "abc" throws a type mismatch.
      if (EqualsIgnoreAsciiCase(string_, u"True")) return kTrue;
      if (EqualsIgnoreAsciiCase(string_, u"False")) return kFalse;
      const auto value = ParseNumeric(string_);
      if (!value) throw RuntimeError(kErrTypeMismatch);
      return *value != 0.0;
    }
    default:
      throw RuntimeError(kErrTypeMismatch);
  }
}

double Variant::ToDouble() const {
  switch (type_) {
    case VariantType::kEmpty:
      return 0.0;
    case VariantType::kLong:
    case VariantType::kBoolean:
      return long_;
    case VariantType::kDouble:
      return double_;
    case VariantType::kString: {
      auto value = ParseNumeric(string_);
      if (!value) throw RuntimeError(kErrTypeMismatch);
      return *value;
    }
    default:
      throw RuntimeError(kErrTypeMismatch);
  }
}

// Empty gives no object, so an unset variant passes for Nothing. A Nothing returns its own object_
// field.
Ref<Object> Variant::ToObject() const {
  if (type_ == VariantType::kObject) return object_;
  if (type_ == VariantType::kEmpty) return nullptr;
  throw RuntimeError(kErrTypeMismatch);
}

bool Variant::operator==(const Variant& other) const {
  // Different tags are never equal, so Long 1 and Double 1.0 compare unequal.
  if (type_ != other.type_) return false;
  switch (type_) {
    case VariantType::kEmpty:
      return true;
    case VariantType::kError:
    case VariantType::kBoolean:
    case VariantType::kLong:
      return long_ == other.long_;
    case VariantType::kDouble:
      return double_ == other.double_;
    case VariantType::kString:
      return string_ == other.string_;
    case VariantType::kArray:
      return array_ == other.array_;
    case VariantType::kObject:
      return object_ == other.object_;
  }
  // Reached only by a tag that no case above handles.
  return false;
}

}  // namespace quenlaris::platform
