// zlib's inflater, loaded on first use (see SystemLibrary.h). Gzip pages,
// and archive members too large to inflate whole, are inflated with it.
#ifndef QUENLARIS_PLATFORM_ZLIBLIBRARY_H_
#define QUENLARIS_PLATFORM_ZLIBLIBRARY_H_

#include <zlib.h>

namespace quenlaris::platform {

struct ZlibLibrary {
  decltype(&::inflateInit2_) init2 = nullptr;
  decltype(&::inflate) inflate = nullptr;
  decltype(&::inflateReset) reset = nullptr;
  decltype(&::inflateEnd) end = nullptr;

  // inflateInit2, which is a macro over inflateInit2_ in zlib.h.
  int Init2(z_stream* stream, int window_bits) const {
    return init2(stream, window_bits, ZLIB_VERSION,
                 static_cast<int>(sizeof(z_stream)));
  }
};

// The library, loaded once for all threads. Throws RuntimeError
// kErrInternal, naming the library, when the system has none.
const ZlibLibrary& Zlib();

}  // namespace quenlaris::platform

#endif  // QUENLARIS_PLATFORM_ZLIBLIBRARY_H_
