// Memory for a record or a decoded body that grows in place: mapped for it
// alone and moved by the system when it grows, so the bytes already written
// are never copied and old and new memory are never held together. Pages
// that are mapped but never written cost no memory. One thread at a time.
#pragma once

#include <cstddef>
#include <utility>

#include <quenlaris/platform/PageFile.h>

namespace quenlaris::warc::detail {

class GrowingBuffer {
 public:
  GrowingBuffer() = default;
  GrowingBuffer(GrowingBuffer&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)),
        backed_(std::exchange(other.backed_, 0)) {}
  GrowingBuffer& operator=(GrowingBuffer&& other) noexcept;
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;
  ~GrowingBuffer() { Free(); }

  [[nodiscard]] char* data() const noexcept { return base_; }
  [[nodiscard]] size_t capacity() const noexcept { return capacity_; }
  // The bytes written so far; the caller keeps it up to date.
  [[nodiscard]] size_t size() const noexcept { return size_; }
  void set_size(size_t size) noexcept { size_ = size; }

  // Makes the capacity at least `wanted` bytes (rounded up to whole pages).
  // Throws RuntimeError 7 when the system refuses.
  void Reserve(size_t wanted);

  // Has the system back the first `to` bytes (at most the capacity) with
  // memory now, in one call, rather than with a page fault at the first
  // write to each memory page: for bytes a read is about to write. Only a
  // hint; where the system does not support it the write faults them in.
  void Back(size_t to) noexcept;

  // Hands the first size() bytes over as a page; the buffer is then empty.
  [[nodiscard]] platform::PageBuffer ToPage();

  void Free() noexcept;

 private:
  char* base_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t backed_ = 0;  // the first bytes Back has had backed
};

}  // namespace quenlaris::warc::detail
