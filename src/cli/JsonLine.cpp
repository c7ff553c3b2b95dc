// JSON text for the command's output, through the shared text writer.
// Any thread.
#include "cli/JsonLine.h"

#include "jsontext/JsonText.h"

namespace quenlaris::cli {

// The comma goes in only once text_ holds more than its opening "{": the first key gives {"a": and
// the second {"a":1,"b":. Keys go through the ASCII-string writer, values through the callers
// below.
void JsonLine::Key(std::string_view key) {
  if (text_.size() > 1) text_.push_back(',');
  jsontext::AppendAsciiString(text_, key);
  text_.push_back(':');
}

JsonLine& JsonLine::Add(std::string_view key, std::u16string_view value) {
  Key(key);
  jsontext::AppendString(text_, value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, int32_t value) {
  Key(key);
  jsontext::AppendInt(text_, value);
  return *this;
}

JsonLine& JsonLine::AddBool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

// Any variant is accepted; a fresh jsontext ValueWriter chooses its JSON form.
JsonLine& JsonLine::AddValue(std::string_view key,
                             const platform::Variant& value) {
  Key(key);
  jsontext::ValueWriter().Append(text_, value);
  return *this;
}

}  // namespace quenlaris::cli
