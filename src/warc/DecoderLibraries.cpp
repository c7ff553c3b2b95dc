/*
 * Loads libdeflate and the brotli decoder on first use, binding three entry points from each into
 * its function table. Each accessor keeps the bind result in a function-local static, initialized
 * once even under concurrent first calls, and every call either returns the table or throws the
 * error recorded at load.
 */
#include "warc/DecoderLibraries.h"

#include <quenlaris/platform/RuntimeError.h>
#include "platform/SystemLibrary.h"

namespace quenlaris::warc {

namespace {

using platform::BindLibrary;
using platform::BoundLibrary;
using platform::SystemLibrary;

// An empty error string is the only success test; any message becomes a kErrInternal error
// carrying that text.
template <class Functions>
const Functions& OrThrow(const BoundLibrary<Functions>& loaded) {
  if (!loaded.error.empty()) {
    throw platform::RuntimeError(platform::kErrInternal, loaded.error);
  }
  return loaded.functions;
}

}  // namespace

const DeflateLibrary& Deflate() {
  static const BoundLibrary<DeflateLibrary> loaded =
      BindLibrary<DeflateLibrary>(
          "libdeflate.so.0", [](SystemLibrary& library, DeflateLibrary& f) {
            library.Bind("libdeflate_alloc_decompressor", f.alloc_decompressor);
            library.Bind("libdeflate_free_decompressor", f.free_decompressor);
            library.Bind("libdeflate_gzip_decompress_ex", f.gzip_decompress_ex);
          });
  return OrThrow(loaded);
}

const BrotliLibrary& Brotli() {
  static const BoundLibrary<BrotliLibrary> loaded = BindLibrary<BrotliLibrary>(
      "libbrotlidec.so.1", [](SystemLibrary& library, BrotliLibrary& f) {
        library.Bind("BrotliDecoderCreateInstance", f.create);
        library.Bind("BrotliDecoderDestroyInstance", f.destroy);
        library.Bind("BrotliDecoderDecompressStream", f.decompress_stream);
      });
  return OrThrow(loaded);
}

}  // namespace quenlaris::warc
