// JSON-RPC messages of the protocol, one per line: parsing them, and the
// protocol's forms of strings and numbers for writing them. Messages are parsed
// into nlohmann::json and written from nlohmann::ordered_json (so fields keep
// the order they were put in). Strings inside both trees are "generalized
// UTF-8": UTF-8 in which a lone surrogate is kept as its own three-byte
// sequence, so every UTF-16 string of the component survives the trip to the
// host and back. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsontext/JsonText.h"

namespace quenlaris::server {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a message may have.
inline constexpr int kMaxJsonDepth = 200;

// Parses one JSON text (RFC 8259; surrounding blanks allowed). Returns
// nullopt and sets *error to a one-line reason when the text is not JSON,
// nests deeper than kMaxJsonDepth or holds ill-formed UTF-8. Integers that
// fit 64 bits stay integers; other numbers become doubles (out of range:
// infinity). Escaped lone surrogates are accepted.
[[nodiscard]] std::optional<Json> ParseJson(std::string_view text,
                                            std::string* error);

// The same within a budget: a text holding more than `max_values` values
// (member names count as values) is not built; the parse stops as the
// budget runs out, returns nullopt and sets *too_large (and *error).
[[nodiscard]] std::optional<Json> ParseJson(std::string_view text,
                                            std::string* error,
                                            size_t max_values, bool* too_large);

// Writes `value` as one line of JSON text without a newline. Non-ASCII
// characters are written as UTF-8, lone surrogates, control characters,
// DEL, U+2028 and U+2029 as \uXXXX escapes, non-finite numbers as null.
[[nodiscard]] std::string DumpJson(const OrderedJson& value);

// The same, appended to `out`.
void AppendJson(std::string& out, const OrderedJson& value);

// Appends the JSON number of `value` as DumpJson writes it (the JSON
// library's digits, which hosts have always had); a non-finite value as
// null. Strings and integers of a message are written with jsontext
// (AppendString with Del::kEscaped, AppendInt), byte for byte as DumpJson
// writes them.
void AppendJsonDouble(std::string& out, double value);

// Conversions between UTF-16 and the generalized UTF-8 of the trees.
[[nodiscard]] std::string Utf16ToJsonString(std::u16string_view text);
[[nodiscard]] std::u16string JsonStringToUtf16(std::string_view text);

}  // namespace quenlaris::server
