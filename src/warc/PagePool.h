// Memory for the pages a reader copies out of its read-ahead, reused from
// one page to the next: a page handed back (on whatever thread it ends) is
// the memory of a later page, so the reader does not fault in fresh memory
// for every record, and what the copy writes is often still in the cache.
// Blocks are mapped memory (only what is written costs memory) and a page
// grows a block in place. A pool lives while pages of it are alive. Any
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <quenlaris/platform/PageFile.h>

namespace quenlaris::warc::detail {

class PagePool : public std::enable_shared_from_this<PagePool> {
 public:
  // Blocks of at most `largest_kept` bytes are kept for reuse, up to
  // `kept_total` bytes of them; memory beyond that goes back to the system.
  [[nodiscard]] static std::shared_ptr<PagePool> Make(size_t largest_kept,
                                                      size_t kept_total);

  // The pool the readers of the process share, so that archive after
  // archive (a reader for each) reuses the same memory rather than growing
  // its own: blocks of up to kSharedLargestKept bytes, kSharedKeptTotal in
  // all; longer pages take over the memory they were read into instead.
  [[nodiscard]] static std::shared_ptr<PagePool> Shared();
  // Enough for the pages that the workers of a run hold at once when pages
  // are of a usual size, and bounded so that reading stays within a few
  // megabytes besides its largest page.
  static constexpr size_t kSharedLargestKept = 8 * 1024 * 1024;
  static constexpr size_t kSharedKeptTotal = 8 * 1024 * 1024;

  // A page holding a copy of `bytes`. Throws RuntimeError 7 when the
  // system refuses memory.
  [[nodiscard]] platform::PageBuffer Copy(std::string_view bytes);

  // The bytes of the blocks kept for reuse now.
  [[nodiscard]] size_t kept() const;

  struct Token {};  // so that only Make constructs a pool
  PagePool(Token, size_t largest_kept, size_t kept_total)
      : largest_kept_(largest_kept), kept_total_(kept_total) {}
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  ~PagePool();

 private:
  struct Block {
    char* base = nullptr;
    size_t capacity = 0;
  };

  // A block of at least `size` bytes: a kept one when there is any (grown
  // when it is too small), else a new one.
  Block Take(size_t size);
  void GiveBack(Block block) noexcept;

  const size_t largest_kept_;
  const size_t kept_total_;
  mutable std::mutex mutex_;
  std::vector<Block> free_;  // the last given back last
  size_t free_bytes_ = 0;
};

}  // namespace quenlaris::warc::detail
