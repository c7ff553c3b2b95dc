// JsonLine: builds the one-line JSON objects the quenlaris command prints,
// from the UTF-16 strings and variants of the component's interfaces (each
// string and value written by jsontext).
// A value type; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/Variant.h>

namespace quenlaris::cli {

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
