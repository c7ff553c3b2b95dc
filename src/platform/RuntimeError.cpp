#include "platform/RuntimeError.h"

namespace quenlaris::platform {

RuntimeError::RuntimeError(int32_t number)
    : RuntimeError(number, DescribeError(number)) {}

std::string DescribeError(int32_t number) {
  switch (number) {
    case kErrInvalidArgument:
      return "Invalid argument";
    case kErrOverflow:
      return "Value out of range (overflow)";
    case kErrOutOfMemory:
      return "Out of memory";
    case kErrSubscriptOutOfRange:
      return "Position out of range";
    case kErrTypeMismatch:
      return "Type mismatch";
    case kErrFileNotFound:
      return "File not found";
    case kErrPermissionDenied:
      return "Permission denied";
    case kErrPathFileAccess:
      return "Path or file cannot be accessed";
    case kErrObjectNotSet:
      return "Object reference not set";
    case kErrNoSuchMember:
      return "The object has no such property or method";
    case kErrWrongArgumentCount:
      return "Wrong number of arguments";
    default:
      return "Run-time error";
  }
}

}  // namespace quenlaris::platform
