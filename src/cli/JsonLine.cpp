// JSON text for the command's output. Any thread.
#include "cli/JsonLine.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/CodePage.h"

namespace quenlaris::cli {
namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The escaped body (no quotes) of a well-formed UTF-16 run.
void AppendEscapedRun(std::string& out, std::u16string_view run) {
  if (run.empty()) return;
  std::string quoted = nlohmann::json(platform::Utf16ToUtf8(run)).dump();
  out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace

void AppendJsonString(std::string& out, std::u16string_view text) {
  // The JSON library takes UTF-8, which cannot carry a lone surrogate (a
  // decoded "&#xD800;" is one); such code units are escaped here by hand and
  // everything between them goes through the library's escaping.
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() &&
        IsLowSurrogate(text[i + 1])) {
      ++i;
      continue;
    }
    if (!IsHighSurrogate(c) && !IsLowSurrogate(c)) continue;
    AppendEscapedRun(out, text.substr(run_start, i - run_start));
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
    out += escape;
    run_start = i + 1;
  }
  AppendEscapedRun(out, text.substr(run_start));
  out.push_back('"');
}

std::string JsonString(std::u16string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

void AppendJsonValue(std::string& out, const platform::Variant& value) {
  using platform::VariantType;
  switch (value.type()) {
    case VariantType::kBoolean:
      out += value.boolean() != 0 ? "true" : "false";
      return;
    case VariantType::kLong:
      out += std::to_string(value.long_value());
      return;
    case VariantType::kDouble:
      out += std::isfinite(value.double_value())
                 ? nlohmann::json(value.double_value()).dump()
                 : "null";
      return;
    case VariantType::kString:
      AppendJsonString(out, value.string());
      return;
    case VariantType::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonValue(out, item);
      }
      out.push_back(']');
      return;
    }
    case VariantType::kError:
      out += value.IsMissing() ? R"({"$missing":true})" : "null";
      return;
    case VariantType::kEmpty:
    case VariantType::kObject:
      out += "null";
      return;
  }
  out += "null";
}

void JsonLine::Key(std::string_view key) {
  if (text_.size() > 1) text_.push_back(',');
  text_ += nlohmann::json(std::string(key)).dump();
  text_.push_back(':');
}

JsonLine& JsonLine::Add(std::string_view key, std::u16string_view value) {
  Key(key);
  AppendJsonString(text_, value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, int32_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::AddBool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::AddValue(std::string_view key,
                             const platform::Variant& value) {
  Key(key);
  AppendJsonValue(text_, value);
  return *this;
}

}  // namespace quenlaris::cli
