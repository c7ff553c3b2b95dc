/*
 * Loads zlib's four inflate functions from libz.so.1 on the first call. The function-local static
 * makes C++ run that load once, even across threads. A load or bind failure is kept and rethrown
 * as kErrInternal on every later call.
 */
#include "platform/ZlibLibrary.h"

#include <quenlaris/platform/RuntimeError.h>
#include "platform/SystemLibrary.h"

namespace quenlaris::platform {

const ZlibLibrary& Zlib() {
  static const BoundLibrary<ZlibLibrary> loaded = BindLibrary<ZlibLibrary>(
      "libz.so.1", [](SystemLibrary& library, ZlibLibrary& f) {
        library.Bind("inflateInit2_", f.init2);
        library.Bind("inflate", f.inflate);
        library.Bind("inflateReset", f.reset);
        library.Bind("inflateEnd", f.end);
      });
  if (!loaded.error.empty()) throw RuntimeError(kErrInternal, loaded.error);
  return loaded.functions;
}

}  // namespace quenlaris::platform
