#include "platform/SystemLibrary.h"

namespace quenlaris::platform {

SystemLibrary::SystemLibrary(const char* soname) : soname_(soname) {
  // RTLD_LOCAL: the library's names stay out of the process's namespace,
  // where a host may have its own copy of the same library.
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ =
        soname_ + " cannot be loaded: " + (why != nullptr ? why : "not found");
  }
}

}  // namespace quenlaris::platform
