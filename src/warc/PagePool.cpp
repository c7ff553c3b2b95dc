// Reused memory for pages copied out of a reader's read-ahead. Any thread.
#include "warc/PagePool.h"

#include <sys/mman.h>

#include <cstring>
#include <utility>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::warc::detail {
using platform::RoundUpToMemoryPage;

std::shared_ptr<PagePool> PagePool::Make(size_t largest_kept,
                                         size_t kept_total) {
  return std::make_shared<PagePool>(Token{}, largest_kept, kept_total);
}

std::shared_ptr<PagePool> PagePool::Shared() {
  // A page that ends after this handle while the process exits keeps the
  // pool alive by its own.
  static const std::shared_ptr<PagePool> shared =
      Make(kSharedLargestKept, kSharedKeptTotal);
  return shared;
}

PagePool::~PagePool() {
  for (const Block& block : free_) ::munmap(block.base, block.capacity);
}

size_t PagePool::kept() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return free_bytes_;
}

PagePool::Block PagePool::Take(size_t size) {
  const size_t wanted = RoundUpToMemoryPage(size == 0 ? 1 : size);
  Block block;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      // The most recently given back block that is large enough (its bytes
      // are the likeliest to be in the cache); else the largest, grown.
      size_t pick = free_.size();
      size_t largest = 0;
      for (size_t i = free_.size(); i-- > 0;) {
        if (free_[i].capacity >= wanted) {
          pick = i;
          break;
        }
        if (free_[i].capacity > free_[largest].capacity) largest = i;
      }
      if (pick == free_.size()) pick = largest;
      block = free_[pick];
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(pick));
      free_bytes_ -= block.capacity;
    }
  }
  if (block.base != nullptr && block.capacity >= wanted) return block;
  // Grown in place where the system can: the bytes the block already has
  // need no fresh memory.
  void* mapped =
      block.base != nullptr
          ? ::mremap(block.base, block.capacity, wanted, MREMAP_MAYMOVE)
          : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    if (block.base != nullptr) ::munmap(block.base, block.capacity);
    throw platform::RuntimeError(platform::kErrOutOfMemory);
  }
  // The new bytes are written at once by the copy: backed in one call
  // rather than by a page fault per memory page (only a hint).
  const size_t backed = block.base != nullptr ? block.capacity : 0;
#if defined(MADV_POPULATE_WRITE)
  (void)::madvise(static_cast<char*>(mapped) + backed, wanted - backed,
                  MADV_POPULATE_WRITE);
#endif
  return Block{static_cast<char*>(mapped), wanted};
}

void PagePool::GiveBack(Block block) noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (block.capacity <= largest_kept_ &&
        free_bytes_ + block.capacity <= kept_total_) {
      // push_back may throw only when memory runs out: the block is then
      // unmapped below like one that is not kept.
      try {
        free_.push_back(block);
        free_bytes_ += block.capacity;
        return;
      } catch (...) {
      }
    }
  }
  ::munmap(block.base, block.capacity);
}

platform::PageBuffer PagePool::Copy(std::string_view bytes) {
  Block block = Take(bytes.size());
  if (!bytes.empty()) std::memcpy(block.base, bytes.data(), bytes.size());
  std::shared_ptr<PagePool> self = shared_from_this();
  const size_t capacity = block.capacity;
  std::shared_ptr<char> owner;
  try {
    owner = std::shared_ptr<char>(
        block.base, [self = std::move(self), capacity](char* base) {
          self->GiveBack(Block{base, capacity});
        });
  } catch (...) {
    // The control block could not be allocated; the deleter has then run
    // already and given the block back.
    throw platform::RuntimeError(platform::kErrOutOfMemory);
  }
  return platform::PageBuffer::Share(std::move(owner), bytes.size());
}

}  // namespace quenlaris::warc::detail
