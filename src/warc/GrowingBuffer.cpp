// Growing mapped memory for records and decoded bodies. Any thread.
#include "warc/GrowingBuffer.h"

#include <sys/mman.h>

#include <algorithm>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::warc::detail {
using platform::RoundUpToMemoryPage;

// Unmaps this buffer's own memory before adopting the other's and leaves the other empty, so one
// object owns each mapping; the self-check stops a self-move from unmapping the memory it would
// then keep.
GrowingBuffer& GrowingBuffer::operator=(GrowingBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    backed_ = std::exchange(other.backed_, 0);
  }
  return *this;
}

void GrowingBuffer::Reserve(size_t wanted) {
  if (wanted <= capacity_) return;
  wanted = RoundUpToMemoryPage(wanted);
  // The first reservation maps fresh anonymous memory; later ones let mremap grow the mapping,
  // possibly moving it, so pointers taken from data() go stale. E.g. 5000 bytes on 4096-byte pages
  // maps 8192.
  void* moved = base_ == nullptr
                    ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(base_, capacity_, wanted, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED)
    throw platform::RuntimeError(platform::kErrOutOfMemory);
  base_ = static_cast<char*>(moved);
  capacity_ = wanted;
}

void GrowingBuffer::Back(size_t to) noexcept {
  // Only the pages between backed_ and the target are advised, so each page is populated at most
  // once across calls.
  to = RoundUpToMemoryPage(std::min(to, capacity_));
  if (to <= backed_) return;
#if defined(MADV_POPULATE_WRITE)
  (void)::madvise(base_ + backed_, to - backed_, MADV_POPULATE_WRITE);
#endif
  backed_ = to;
}

platform::PageBuffer GrowingBuffer::ToPage() {
  if (base_ == nullptr) return platform::PageBuffer();
  // The PageBuffer now owns the mapping, so every field is cleared and neither Free nor the
  // destructor unmaps it.
  backed_ = 0;
  const size_t capacity = std::exchange(capacity_, 0);
  const size_t size = std::exchange(size_, 0);
  return platform::PageBuffer::AdoptMapping(std::exchange(base_, nullptr),
                                            capacity, size);
}

void GrowingBuffer::Free() noexcept {
  if (base_ != nullptr) ::munmap(base_, capacity_);
  base_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  backed_ = 0;
}

}  // namespace quenlaris::warc::detail
