// Conversions between page bytes, UTF-8 and the UTF-16 strings of every
// interface. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlaris::platform {

inline constexpr int32_t kCodePageWindows1252 = 1252;
inline constexpr int32_t kCodePageUtf8 = 65001;
// Not a code page of its own: each page's encoding is found in the page
// (see PageCharset.h). DecodeBytes treats it as 1252.
inline constexpr int32_t kCodePageAuto = 0;

// Turns page bytes into UTF-16 through `code_page`. 1252: every byte maps to
// its Windows-1252 character (the five undefined bytes 81 8D 8F 90 9D map to
// the control code of the same value). 65001: each well-formed UTF-8 sequence
// decodes to its character; every other byte decodes as in Windows-1252. Any
// other code page is treated as 1252. Never throws.
[[nodiscard]] std::u16string DecodeBytes(std::string_view bytes,
                                         int32_t code_page);
// The same into `out`, replacing what it held: a caller that decodes value
// after value keeps one string's memory rather than allocating each.
void DecodeBytes(std::string_view bytes, int32_t code_page,
                 std::u16string& out);

// UTF-8 to UTF-16; malformed bytes decode as in Windows-1252 (same rule as
// DecodeBytes with 65001).
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view utf16);

// File names are bytes to the system and UTF-16 at the interfaces; these two
// convert without loss. Valid UTF-8 decodes to its characters; every other
// byte B (80..FF) becomes the lone low surrogate U+DC00 + B, which no valid
// UTF-8 produces, and turns back into B on the way out.
[[nodiscard]] std::u16string FileNameToUtf16(std::string_view bytes);

// The bytes of a file name (see FileNameToUtf16). False, with `bytes`
// unspecified, when `name` holds a surrogate that stands for no byte (a
// lone high surrogate, or a low one outside U+DC80..U+DCFF): such a name
// cannot name a file.
[[nodiscard]] bool Utf16ToFileName(std::u16string_view name,
                                   std::string& bytes);

}  // namespace quenlaris::platform
