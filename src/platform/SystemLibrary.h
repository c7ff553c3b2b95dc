// A system library that only some runs need, opened the first time one
// does rather than by the loader at start-up: a command that inflates no
// archive and resolves no name should not pay for mapping and relocating
// the inflaters and the resolver, and small crawls start many commands.
#ifndef QUENLARIS_PLATFORM_SYSTEMLIBRARY_H_
#define QUENLARIS_PLATFORM_SYSTEMLIBRARY_H_

#include <dlfcn.h>

#include <string>

namespace quenlaris::platform {

// Opens the library `soname` for the life of the process (it is never
// closed: the functions bound from it are kept in tables that live as
// long). Failing that, or any function missing, `error()` says why.
class SystemLibrary {
 public:
  explicit SystemLibrary(const char* soname);

  // Binds `function` to the library's `name`; null, and an error noted,
  // when the library or the name is missing.
  template <class F>
  void Bind(const char* name, F& function) {
    function = handle_ == nullptr ? nullptr
                                  : reinterpret_cast<F>(dlsym(handle_, name));
    if (function == nullptr && error_.empty()) {
      error_ = soname_ + " has no " + name;
    }
  }

  [[nodiscard]] bool loaded() const { return error_.empty(); }
  // "<soname> cannot be loaded: <the loader's reason>" or "<soname> has no
  // <function>"; empty when every function is bound.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

// A table of a library's functions and what went wrong loading it (empty
// when every function is bound).
template <class Functions>
struct BoundLibrary {
  Functions functions;
  std::string error;
};

// Opens `soname` and has `bind_all(library, functions)` bind each function
// of the table; for a static, so that it happens once for all threads.
template <class Functions, class BindAll>
BoundLibrary<Functions> BindLibrary(const char* soname, BindAll bind_all) {
  SystemLibrary library(soname);
  BoundLibrary<Functions> bound;
  bind_all(library, bound.functions);
  bound.error = library.error();
  return bound;
}

}  // namespace quenlaris::platform

#endif  // QUENLARIS_PLATFORM_SYSTEMLIBRARY_H_
