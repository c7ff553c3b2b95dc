// Inflating gzip pages. Any thread.
#include "platform/PageGzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

#include "platform/RuntimeError.h"

namespace quenlaris::platform {
namespace {

// The inflated page starts this large (or at four times the compressed
// size, which most HTML reaches) and doubles as it fills.
constexpr size_t kFirstChunk = 64 * 1024;

class Inflater {
 public:
  Inflater() {
    // 16 + MAX_WBITS: gzip framing only, with its checksum and length
    // checked; a bare zlib or deflate stream is not a gzip page.
    const int status = inflateInit2(&stream_, 16 + MAX_WBITS);
    if (status == Z_MEM_ERROR) throw RuntimeError(kErrOutOfMemory);
    if (status != Z_OK) throw RuntimeError(kErrPathFileAccess);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

[[noreturn]] void ThrowCorrupt() {
  throw RuntimeError(kErrPathFileAccess,
                     "The page is gzip data that is truncated or corrupt.");
}

}  // namespace

bool IsGzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

void InflateGzipPage(std::string& page, int64_t limit) {
  // One byte beyond the limit shows that the page is longer than it.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
  Inflater inflater;
  z_stream& zs = inflater.stream();
  std::string out;
  size_t used = 0;
  size_t in_at = 0;
  const auto grow = [&] {
    if (out.size() >= cap) throw RuntimeError(kErrOverflow);
    const size_t wanted = std::max({used * 2, kFirstChunk, page.size() * 4});
    try {
      out.resize(std::min(cap, wanted));
    } catch (const std::bad_alloc&) {
      throw CurrentRuntimeError();
    }
  };
  for (;;) {
    if (used == out.size()) grow();
    // zlib counts in 32-bit units: long buffers are handed over in parts.
    const size_t in_left = page.size() - in_at;
    zs.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(page.data() + in_at));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    const uInt in_given = zs.avail_in;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out =
        static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
    const uInt out_given = zs.avail_out;
    const int status = inflate(&zs, Z_NO_FLUSH);
    in_at += in_given - zs.avail_in;
    used += out_given - zs.avail_out;
    if (status == Z_STREAM_END) {
      if (in_at == page.size()) break;
      // Another member follows, as in files joined with cat; anything
      // else after a member is not gzip data.
      if (!IsGzip(std::string_view(page).substr(in_at))) ThrowCorrupt();
      if (inflateReset(&zs) != Z_OK) ThrowCorrupt();
      continue;
    }
    if (status == Z_MEM_ERROR) throw RuntimeError(kErrOutOfMemory);
    if (status != Z_OK && status != Z_BUF_ERROR) ThrowCorrupt();
    // No progress with room to write means the input ended mid-stream.
    if (zs.avail_out != 0 && in_at == page.size()) ThrowCorrupt();
  }
  if (used > static_cast<size_t>(limit)) throw RuntimeError(kErrOverflow);
  out.resize(used);
  page = std::move(out);
}

}  // namespace quenlaris::platform
