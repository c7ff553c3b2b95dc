// Variant: the value type of every late-bound call, event argument and
// collection entry. Copying a variant copies its value; for an object it
// copies the reference, never the object. Not thread-safe (a value type).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quenlaris/platform/Boolean.h>
#include <quenlaris/platform/Object.h>

namespace quenlaris::platform {

// The missing-argument marker's error code (DISP_E_PARAMNOTFOUND).
inline constexpr int32_t kParamNotFound = static_cast<int32_t>(0x80020004u);

enum class VariantType {
  kEmpty,
  kError,    // an error code; kParamNotFound is the missing-argument marker
  kBoolean,  // 16 bits
  kLong,     // 32-bit signed
  kDouble,
  kString,  // UTF-16
  kArray,   // values
  kObject,  // a reference, possibly not set
};

class Variant {
 public:
  Variant() = default;                                                 // Empty
  Variant(int32_t value) : type_(VariantType::kLong), long_(value) {}  // NOLINT
  Variant(double value)
      : type_(VariantType::kDouble), double_(value) {}  // NOLINT
  Variant(std::u16string value)                         // NOLINT
      : type_(VariantType::kString), string_(std::move(value)) {}
  Variant(std::u16string_view value)  // NOLINT
      : type_(VariantType::kString), string_(value) {}
  Variant(const char16_t* value)  // NOLINT
      : type_(VariantType::kString), string_(value) {}
  Variant(std::vector<Variant> items)  // NOLINT
      : type_(VariantType::kArray), array_(std::move(items)) {}
  template <class T>
  Variant(Ref<T> object)  // NOLINT
      : type_(VariantType::kObject), object_(std::move(object)) {}

  // Named constructors for the kinds that share a C++ type. A Boolean
  // variant holds True (-1) or False (0): any non-zero value becomes True.
  [[nodiscard]] static Variant Boolean(platform::Boolean value);
  [[nodiscard]] static Variant FromBool(bool value) {
    return Boolean(value ? kTrue : kFalse);
  }
  [[nodiscard]] static Variant Error(int32_t code);
  [[nodiscard]] static Variant Missing() { return Error(kParamNotFound); }
  [[nodiscard]] static Variant Nothing();  // an object reference not set

  [[nodiscard]] VariantType type() const { return type_; }
  [[nodiscard]] bool IsEmpty() const { return type_ == VariantType::kEmpty; }
  [[nodiscard]] bool IsMissing() const {
    return type_ == VariantType::kError && long_ == kParamNotFound;
  }
  [[nodiscard]] bool IsObject() const { return type_ == VariantType::kObject; }
  [[nodiscard]] bool IsString() const { return type_ == VariantType::kString; }

  // Raw access; each requires the matching type. boolean() is -1 or 0.
  [[nodiscard]] int16_t boolean() const { return static_cast<int16_t>(long_); }
  [[nodiscard]] int32_t long_value() const { return long_; }
  [[nodiscard]] int32_t error_code() const { return long_; }
  [[nodiscard]] double double_value() const { return double_; }
  [[nodiscard]] const std::u16string& string() const { return string_; }
  [[nodiscard]] const std::vector<Variant>& array() const { return array_; }
  [[nodiscard]] std::vector<Variant>& array() { return array_; }
  [[nodiscard]] const Ref<Object>& object() const { return object_; }

  // Moves the string out of a String variant, which is left Empty: for a
  // caller that reuses the string's memory. Requires the String type.
  [[nodiscard]] std::u16string TakeString() {
    std::u16string text = std::move(string_);
    string_.clear();
    type_ = VariantType::kEmpty;
    return text;
  }

  // Conversions as the runtime makes them when a typed parameter receives a
  // variant. Each throws RuntimeError 13 when the value cannot be converted,
  // 6 when a number does not fit.
  [[nodiscard]] std::u16string ToString() const;  // Empty -> ""
  // Doubles round half even. A Long, what numbers nearly always are, is
  // read in place, without a call.
  [[nodiscard]] int32_t ToLong() const {
    return type_ == VariantType::kLong ? long_ : ConvertToLong();
  }
  // As a Boolean parameter receives a value: any number other than zero
  // (1 and 70000 as well as -1, and any non-zero Double) is True, zero and
  // Empty are False; a String is True or False by name (any case) or by the
  // number it holds, and throws 13 otherwise.
  [[nodiscard]] platform::Boolean ToBoolean() const;
  [[nodiscard]] double ToDouble() const;
  // The object reference; Empty and a reference not set give null. Other
  // types throw 13.
  [[nodiscard]] Ref<Object> ToObject() const;

  bool operator==(const Variant& other) const;

 private:
  [[nodiscard]] int32_t ConvertToLong() const;

  VariantType type_ = VariantType::kEmpty;
  int32_t long_ = 0;  // Boolean, Long and Error values
  double double_ = 0.0;
  std::u16string string_;
  std::vector<Variant> array_;
  Ref<Object> object_;
};

}  // namespace quenlaris::platform
