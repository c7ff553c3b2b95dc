// The decoders that only archives need, loaded on first use (see
// platform/SystemLibrary.h): libdeflate inflates a member whole, the brotli
// library decodes br bodies. zlib is platform/ZlibLibrary.h.
#ifndef QUENLARIS_WARC_DECODERLIBRARIES_H_
#define QUENLARIS_WARC_DECODERLIBRARIES_H_

#include <brotli/decode.h>
#include <libdeflate.h>

namespace quenlaris::warc {

struct DeflateLibrary {
  decltype(&::libdeflate_alloc_decompressor) alloc_decompressor = nullptr;
  decltype(&::libdeflate_free_decompressor) free_decompressor = nullptr;
  decltype(&::libdeflate_gzip_decompress_ex) gzip_decompress_ex = nullptr;
};

struct BrotliLibrary {
  decltype(&::BrotliDecoderCreateInstance) create = nullptr;
  decltype(&::BrotliDecoderDestroyInstance) destroy = nullptr;
  decltype(&::BrotliDecoderDecompressStream) decompress_stream = nullptr;
};

// Each loaded once for all threads. Throws platform::RuntimeError
// kErrInternal, naming the library, when the system has none.
const DeflateLibrary& Deflate();
const BrotliLibrary& Brotli();

}  // namespace quenlaris::warc

#endif  // QUENLARIS_WARC_DECODERLIBRARIES_H_
