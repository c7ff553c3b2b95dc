// Helpers shared by the fuzz targets: turning raw input into UTF-16 texts
// and failing loudly with the input printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <quenlaris/platform/CodePage.h>

namespace quenlaris::fuzz {

// Splits the input at its first NUL byte into two UTF-8 texts.
inline std::pair<std::u16string, std::u16string> TwoTexts(const uint8_t* data,
                                                          size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\0');
  std::string_view first = all.substr(0, cut);
  std::string_view second =
      cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  return {platform::Utf8ToUtf16(first), platform::Utf8ToUtf16(second)};
}

[[noreturn]] inline void Fail(const char* what, const uint8_t* data,
                              size_t size) {
  std::fprintf(stderr, "property violated: %s\ninput (%zu bytes):", what, size);
  for (size_t i = 0; i < size && i < 4096; ++i)
    std::fprintf(stderr, " %02x", data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace quenlaris::fuzz
