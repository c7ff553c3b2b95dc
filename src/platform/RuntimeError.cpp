/*
 * Gives each component error number its standard text, and turns the exception in flight into a
 * RuntimeError or a bare error number. Both Current functions rethrow the active exception with
 * "throw;", so they must be called from inside a catch handler.
 */
#include <quenlaris/platform/RuntimeError.h>

#include <new>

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
    // Numbers without a case share this generic text, kErrInternal included, so
    // RuntimeError(kErrInternal) reads "Run-time error".
    default:
      return "Run-time error";
  }
}

// Handlers run from specific to general: RuntimeError comes before std::exception, which it
// derives from, and length_error, read as out of memory, also comes before it. For other
// exceptions, `foreign` chooses whether what() or a given text becomes the description.
RuntimeError CurrentRuntimeError(const ForeignFailure& foreign) {
  try {
    throw;
  } catch (const RuntimeError& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return RuntimeError(kErrOutOfMemory);
  } catch (const std::length_error&) {
    return RuntimeError(kErrOutOfMemory);
  } catch (const std::exception& error) {
    return foreign.use_what ? RuntimeError(kErrInternal, error.what())
                            : RuntimeError(kErrInternal);
  } catch (...) {
    return foreign.other_description != nullptr
               ? RuntimeError(kErrInternal, foreign.other_description)
               : RuntimeError(kErrInternal);
  }
}

// Follows the same mapping as CurrentRuntimeError but yields only the number, without building any
// description string.
int32_t CurrentErrorNumber() {
  try {
    throw;
  } catch (const RuntimeError& error) {
    return error.number();
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (const std::length_error&) {
    return kErrOutOfMemory;
  } catch (...) {
    return kErrInternal;
  }
}

}  // namespace quenlaris::platform
