// Searching and comparing UTF-16 text a block at a time: find() and == of
// UTF-16 views go one unit at a time, and the values and URLs of a page's
// links are searched and compared this way several times each. Stateless;
// any thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlaris::platform {

// The first `c` in `text` at or after `from`, or npos.
[[nodiscard]] inline size_t FindUnit(std::u16string_view text, char16_t c,
                                     size_t from = 0) {
  const char16_t* const data = text.data();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(c));
  for (; i + 8 <= text.size(); i += 8) {
    const __m128i units =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi16(units, wanted)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask)) / 2;
  }
#endif
  for (; i < text.size(); ++i) {
    if (data[i] == c) return i;
  }
  return std::u16string_view::npos;
}

// Whether two texts hold the same code units: one memcmp.
[[nodiscard]] inline bool SameUnits(std::u16string_view a,
                                    std::u16string_view b) {
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

}  // namespace quenlaris::platform
