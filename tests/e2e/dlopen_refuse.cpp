// A preload library for tests: dlopen refuses the library whose name is in
// the REFUSE_LIBRARY environment variable, as on a system without it, and
// loads every other one as usual.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  const char* refused = std::getenv("REFUSE_LIBRARY");
  if (file != nullptr && refused != nullptr && *refused != '\0' &&
      std::strstr(file, refused) != nullptr) {
    return nullptr;
  }
  return next(file, mode);
}
