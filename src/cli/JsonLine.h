// JsonLine: builds the one-line JSON objects the quenlaris command prints,
// from the UTF-16 strings and variants of the component's interfaces.
// A value type; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/Variant.h>

namespace quenlaris::cli {

// Appends the JSON string literal (quotes included) of `text` to `out`:
// UTF-8, with the escapes JSON requires, and each lone surrogate written as
// a \uXXXX escape so that no code unit is lost.
void AppendJsonString(std::string& out, std::u16string_view text);

// The JSON string literal of `text` (see AppendJsonString).
[[nodiscard]] std::string JsonString(std::u16string_view text);

// Appends the JSON form of a variant: Empty and a reference not set as
// null, Boolean as true/false (any non-zero value is true), Long and Double
// as numbers (a non-finite Double as null), String as a string, an array as
// an array, the missing-argument marker as {"$missing":true}; other values
// as null.
void AppendJsonValue(std::string& out, const platform::Variant& value);

// A JSON object written field by field in the order of the calls.
class JsonLine {
 public:
  JsonLine& Add(std::string_view key, std::u16string_view value);
  JsonLine& Add(std::string_view key, int32_t value);
  JsonLine& AddBool(std::string_view key, bool value);
  JsonLine& AddValue(std::string_view key, const platform::Variant& value);

  // The finished object followed by "\n".
  [[nodiscard]] std::string Line() const { return text_ + "}\n"; }

 private:
  void Key(std::string_view key);

  std::string text_ = "{";
};

}  // namespace quenlaris::cli
