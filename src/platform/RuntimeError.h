// The one run-time failure type of the component: a number and a description,
// following the numbering conventions of the runtime the component serves.
// Thread-agnostic value type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quenlaris::platform {

// Error numbers used across the component.
enum ErrorNumber : int32_t {
  kErrInvalidArgument = 5,
  kErrOverflow = 6,
  kErrOutOfMemory = 7,
  kErrSubscriptOutOfRange = 9,
  kErrTypeMismatch = 13,
  kErrFileNotFound = 53,
  kErrPermissionDenied = 70,
  kErrPathFileAccess = 75,
  kErrObjectNotSet = 91,
  kErrNoSuchMember = 438,
  kErrWrongArgumentCount = 450,
};

// A failure raised inside the component. `number()` is what hosts receive
// (for example as ErrorNumber), `description()` is human-readable UTF-8.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(int32_t number, std::string description)
      : std::runtime_error(description), number_(number) {}

  // An error with the standard description of `number` (see DescribeError).
  explicit RuntimeError(int32_t number);

  [[nodiscard]] int32_t number() const { return number_; }
  [[nodiscard]] std::string description() const { return what(); }

 private:
  int32_t number_;
};

// The standard description of a component error number; a generic text for
// numbers the component does not name.
[[nodiscard]] std::string DescribeError(int32_t number);

}  // namespace quenlaris::platform
