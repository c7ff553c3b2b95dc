// Inflating gzip pages. Any thread.
#include "platform/PageGzip.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include <quenlaris/platform/RuntimeError.h>
#include "platform/ZlibLibrary.h"

namespace quenlaris::platform {
namespace {

// The inflated page starts this large (or at four times the first piece of
// compressed data, which most HTML reaches) and grows by its own size up to
// kGrowStep, then by kGrowStep at a time.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kGrowStep = 16 * 1024 * 1024;

[[noreturn]] void ThrowCorrupt() {
  throw RuntimeError(kErrPathFileAccess, std::string(kCorruptGzip));
}

// Memory for the inflated page, mapped for it alone: growing it moves the
// mapping (the system remaps the pages), so the bytes already written are
// never copied and old and new memory are never held together.
class GrowingMapping {
 public:
  GrowingMapping() = default;
  GrowingMapping(const GrowingMapping&) = delete;
  GrowingMapping& operator=(const GrowingMapping&) = delete;
  ~GrowingMapping() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
  }

  [[nodiscard]] char* base() const { return base_; }
  [[nodiscard]] size_t mapped() const { return mapped_; }

  // Makes the mapping at least `wanted` bytes long. Throws 7.
  void Grow(size_t wanted) {
    wanted = RoundUpToMemoryPage(wanted);
    if (wanted <= mapped_) return;
    void* moved = base_ == nullptr
                      ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(base_, mapped_, wanted, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw RuntimeError(kErrOutOfMemory);
    base_ = static_cast<char*>(moved);
    mapped_ = wanted;
  }

  // Gives the mapping up to the caller.
  [[nodiscard]] char* Release() {
    mapped_ = 0;
    return std::exchange(base_, nullptr);
  }

 private:
  char* base_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace

struct GzipInflater::State {
  z_stream stream{};
  bool initialised = false;
  // One byte beyond the limit shows that the page is longer than it.
  size_t cap = 1;
  GrowingMapping out;
  size_t used = 0;
  // Between two members (or before the first): the data may end here.
  bool at_member_boundary = true;

  ~State() {
    if (initialised) Zlib().end(&stream);
  }

  // Room for at least one more byte of output. Throws 6 or 7.
  void MakeRoom(size_t hint) {
    if (used >= cap) throw RuntimeError(kErrOverflow);
    const size_t step =
        out.mapped() == 0
            ? std::max(kFirstChunk, hint)
            : std::min(std::max(out.mapped(), kFirstChunk), kGrowStep);
    out.Grow(std::min(cap, out.mapped() + step));
  }
};

bool IsGzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

GzipInflater::GzipInflater(int64_t limit) : state_(std::make_unique<State>()) {
  state_->cap = static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1;
  // 16 + MAX_WBITS: gzip framing only, with its magic bytes, checksum and
  // length checked; a bare zlib or deflate stream is not a gzip page.
  const int status = Zlib().Init2(&state_->stream, 16 + MAX_WBITS);
  if (status == Z_MEM_ERROR) throw RuntimeError(kErrOutOfMemory);
  if (status != Z_OK) ThrowCorrupt();
  state_->initialised = true;
}

GzipInflater::~GzipInflater() = default;

void GzipInflater::Feed(std::string_view compressed) {
  State& s = *state_;
  z_stream& zs = s.stream;
  size_t in_at = 0;
  while (in_at < compressed.size()) {
    if (s.used == s.out.mapped()) s.MakeRoom(compressed.size() * 4);
    // zlib counts in 32-bit units: long buffers are handed over in parts.
    zs.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + in_at));
    zs.avail_in = static_cast<uInt>(
        std::min<size_t>(compressed.size() - in_at, UINT_MAX));
    const uInt in_given = zs.avail_in;
    zs.next_out = reinterpret_cast<Bytef*>(s.out.base() + s.used);
    zs.avail_out =
        static_cast<uInt>(std::min<size_t>(s.out.mapped() - s.used, UINT_MAX));
    const uInt out_given = zs.avail_out;
    const int status = Zlib().inflate(&zs, Z_NO_FLUSH);
    in_at += in_given - zs.avail_in;
    s.used += out_given - zs.avail_out;
    if (in_given != zs.avail_in) s.at_member_boundary = false;
    if (status == Z_STREAM_END) {
      // Another member may follow, as in files joined with cat; zlib
      // refuses anything after a member that does not begin like one.
      if (Zlib().reset(&zs) != Z_OK) ThrowCorrupt();
      s.at_member_boundary = true;
      continue;
    }
    if (status == Z_MEM_ERROR) throw RuntimeError(kErrOutOfMemory);
    if (status != Z_OK && status != Z_BUF_ERROR) ThrowCorrupt();
    // With input and room to write, zlib always moves on; it is not trusted
    // to.
    if (in_given == zs.avail_in && out_given == zs.avail_out) ThrowCorrupt();
  }
  if (s.used > s.cap - 1) throw RuntimeError(kErrOverflow);
}

PageBuffer GzipInflater::Finish() {
  State& s = *state_;
  // zlib may still hold output it had no room for: it is drained first.
  for (;;) {
    if (s.at_member_boundary) break;
    if (s.used == s.out.mapped()) s.MakeRoom(0);
    z_stream& zs = s.stream;
    zs.next_in = nullptr;
    zs.avail_in = 0;
    zs.next_out = reinterpret_cast<Bytef*>(s.out.base() + s.used);
    zs.avail_out =
        static_cast<uInt>(std::min<size_t>(s.out.mapped() - s.used, UINT_MAX));
    const uInt out_given = zs.avail_out;
    const int status = Zlib().inflate(&zs, Z_NO_FLUSH);
    s.used += out_given - zs.avail_out;
    if (status == Z_STREAM_END) {
      s.at_member_boundary = true;
      break;
    }
    if (status == Z_MEM_ERROR) throw RuntimeError(kErrOutOfMemory);
    if (status != Z_OK && status != Z_BUF_ERROR) ThrowCorrupt();
    // Room to write and nothing written: the input ended inside a member.
    if (out_given == zs.avail_out) {
      throw RuntimeError(kErrPathFileAccess, std::string(kTruncatedGzip));
    }
  }
  if (s.used > s.cap - 1) throw RuntimeError(kErrOverflow);
  const size_t mapped = s.out.mapped();
  if (mapped == 0) return PageBuffer();
  const size_t used = s.used;
  return PageBuffer::AdoptMapping(s.out.Release(), mapped, used);
}

PageBuffer InflateGzipPage(std::string_view gzip, int64_t limit) {
  GzipInflater inflater(limit);
  inflater.Feed(gzip);
  return inflater.Finish();
}

}  // namespace quenlaris::platform
