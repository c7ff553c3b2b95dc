// Boolean: the object model's 16-bit Boolean, which holds True (-1) or False
// (0) and nothing else. A value type, usable on any thread.
#pragma once

#include <concepts>
#include <cstdint>

namespace quenlaris::platform {

// The two values a Boolean holds.
inline constexpr int16_t kTrue = -1;
inline constexpr int16_t kFalse = 0;

// A Boolean parameter, field or variable of the object model. Whatever a
// host assigns to one, it holds True or False: any non-zero integer (C++
// `true`, 1, 256, -1) becomes True (-1) and zero becomes False, so a rule
// that compares with True treats a host passing `true` or 1 as one passing
// -1. Converts implicitly to its 16-bit value, so comparisons with kTrue,
// kFalse or 0 read as they would on the plain integer.
class Boolean {
 public:
  constexpr Boolean() = default;  // False
  template <std::integral T>
  constexpr Boolean(T value)  // NOLINT(google-explicit-constructor)
      : value_(value != 0 ? kTrue : kFalse) {}

  // -1 for True, 0 for False.
  constexpr operator int16_t() const {  // NOLINT(google-explicit-constructor)
    return value_;
  }
  [[nodiscard]] constexpr int16_t value() const { return value_; }

 private:
  int16_t value_ = kFalse;
};

}  // namespace quenlaris::platform
