// DynamicArray: the runtime's array that may exist without storage, as the
// text routines and the character reference decoder keep their tables. Header
// only; the usual rules of std::optional and std::vector apply to threads.
#pragma once

#include <optional>
#include <vector>

namespace quenlaris::platform {

// A runtime array that may exist without storage (never dimensioned, or
// released): nullopt is "no storage".
template <class T>
using DynamicArray = std::optional<std::vector<T>>;

// True when the array has no storage. Never throws.
template <class T>
[[nodiscard]] bool IsArrayUnallocated(const DynamicArray<T>& asTable) {
  return !asTable.has_value();
}

}  // namespace quenlaris::platform
