#include "warc/DecoderLibraries.h"

#include <string>

#include <quenlaris/platform/RuntimeError.h>
#include "platform/SystemLibrary.h"

namespace quenlaris::warc {

namespace {

template <class Functions>
struct Loaded {
  Functions functions;
  std::string error;

  const Functions& OrThrow() const {
    if (!error.empty()) {
      throw platform::RuntimeError(platform::kErrInternal, error);
    }
    return functions;
  }
};

}  // namespace

const DeflateLibrary& Deflate() {
  static const Loaded<DeflateLibrary> loaded = [] {
    platform::SystemLibrary library("libdeflate.so.0");
    Loaded<DeflateLibrary> result;
    DeflateLibrary& f = result.functions;
    library.Bind("libdeflate_alloc_decompressor", f.alloc_decompressor);
    library.Bind("libdeflate_free_decompressor", f.free_decompressor);
    library.Bind("libdeflate_gzip_decompress_ex", f.gzip_decompress_ex);
    result.error = library.error();
    return result;
  }();
  return loaded.OrThrow();
}

const BrotliLibrary& Brotli() {
  static const Loaded<BrotliLibrary> loaded = [] {
    platform::SystemLibrary library("libbrotlidec.so.1");
    Loaded<BrotliLibrary> result;
    BrotliLibrary& f = result.functions;
    library.Bind("BrotliDecoderCreateInstance", f.create);
    library.Bind("BrotliDecoderDestroyInstance", f.destroy);
    library.Bind("BrotliDecoderDecompressStream", f.decompress_stream);
    result.error = library.error();
    return result;
  }();
  return loaded.OrThrow();
}

}  // namespace quenlaris::warc
