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
  // The runtime's "internal error": the number of a foreign failure, one
  // that carries no number of its own (an exception of a library or of host
  // code that is not a RuntimeError). See CurrentRuntimeError.
  kErrInternal = 51,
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
  RuntimeError(int32_t number, const std::string& description)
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

// How CurrentRuntimeError describes a foreign failure (always kErrInternal).
struct ForeignFailure {
  // A std::exception is described by its what() text when true, else by the
  // standard description of kErrInternal.
  bool use_what = true;
  // The description of an exception of any other type; null: the standard
  // description of kErrInternal.
  const char* other_description = nullptr;
};

// The run-time failure that the exception being handled stands for; call
// only inside a catch handler (it rethrows the exception to look at it). A
// RuntimeError is itself; std::bad_alloc, and std::length_error (a string or
// array that cannot grow), are kErrOutOfMemory with its standard
// description; anything else is a foreign failure, kErrInternal described as
// `foreign` says. Copying the result may itself throw std::bad_alloc.
[[nodiscard]] RuntimeError CurrentRuntimeError(
    const ForeignFailure& foreign = {});

// The number alone of what CurrentRuntimeError gives; builds no description,
// so it allocates nothing (it may run for an exhausted memory). Call only
// inside a catch handler.
[[nodiscard]] int32_t CurrentErrorNumber();

}  // namespace quenlaris::platform
