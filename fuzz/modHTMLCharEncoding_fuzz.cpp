// Fuzz target for the character-reference decoder: only errors 5 and 6
// escape, a text without "&" comes back unchanged, and the result is never
// longer than the input. A code taken from the first bytes, written as a
// decimal and as a hexadecimal reference, gives the same text both ways: the
// code's UTF-16 form up to U+10FFFF, error 5 beyond it.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <quenlaris/platform/RuntimeError.h>
#include "FuzzText.h"
#include "charrefs/modHTMLCharEncoding.h"

namespace {

// The decoded reference, or nullopt when decoding raised error 5.
std::optional<std::u16string> DecodeCode(const std::string& reference) {
  try {
    return quenlaris::modHTMLCharEncoding::DecodeHTMLCharRefs(
        quenlaris::platform::Utf8ToUtf16(reference));
  } catch (const quenlaris::platform::RuntimeError& error) {
    if (error.number() != 5) throw;
    return std::nullopt;
  }
}

void CheckCode(const uint8_t* data, size_t size) {
  using quenlaris::fuzz::Fail;
  if (size < 3) return;
  // Up to 0x1FFFFF: both sides of U+10FFFF, with the 16-bit codes below
  // 0x8000 that hexadecimal references reach too.
  const uint32_t code =
      ((uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2]) &
      0x1FFFFF;
  if (code == 0 || (code >= 0x8000 && code <= 0xFFFF)) return;
  char decimal[32];
  char hex[32];
  std::snprintf(decimal, sizeof decimal, "&#%u;", static_cast<unsigned>(code));
  std::snprintf(hex, sizeof hex, "&#x%X;", static_cast<unsigned>(code));
  const std::optional<std::u16string> by_decimal = DecodeCode(decimal);
  const std::optional<std::u16string> by_hex = DecodeCode(hex);
  if (by_decimal != by_hex) Fail("decimal and hex disagree", data, size);
  std::optional<std::u16string> expected;
  if (code <= 0xFFFF) {
    expected = std::u16string(1, static_cast<char16_t>(code));
  } else if (code <= 0x10FFFF) {
    const uint32_t offset = code - 0x10000;
    expected = std::u16string{static_cast<char16_t>(0xD800 + (offset >> 10)),
                              static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
  }
  if (by_decimal != expected) Fail("a code's UTF-16 form", data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quenlaris::fuzz::Fail;
  try {
    CheckCode(data, size);
  } catch (...) {
    Fail("a code reference failed with other than 5", data, size);
  }
  std::u16string text = quenlaris::platform::Utf8ToUtf16(
      std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    std::u16string decoded =
        quenlaris::modHTMLCharEncoding::DecodeHTMLCharRefs(text);
    if (decoded.size() > text.size()) Fail("result grew", data, size);
    if (text.find(u'&') == std::u16string::npos && decoded != text) {
      Fail("a text without & changed", data, size);
    }
  } catch (const quenlaris::platform::RuntimeError& error) {
    if (error.number() != 5 && error.number() != 6) {
      Fail("only errors 5 and 6 escape", data, size);
    }
  } catch (...) {
    Fail("a failure other than a run-time error escaped", data, size);
  }
  return 0;
}
