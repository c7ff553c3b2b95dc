#include "platform/ZlibLibrary.h"

#include <string>

#include <quenlaris/platform/RuntimeError.h>
#include "platform/SystemLibrary.h"

namespace quenlaris::platform {

const ZlibLibrary& Zlib() {
  struct Loaded {
    ZlibLibrary functions;
    std::string error;
  };
  static const Loaded loaded = [] {
    SystemLibrary library("libz.so.1");
    Loaded result;
    library.Bind("inflateInit2_", result.functions.init2);
    library.Bind("inflate", result.functions.inflate);
    library.Bind("inflateReset", result.functions.reset);
    library.Bind("inflateEnd", result.functions.end);
    result.error = library.error();
    return result;
  }();
  if (!loaded.error.empty()) throw RuntimeError(kErrInternal, loaded.error);
  return loaded.functions;
}

}  // namespace quenlaris::platform
