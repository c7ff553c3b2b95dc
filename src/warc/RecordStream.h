// The bytes an archive's records are read from: the file's own bytes, or
// what its gzip members inflate to, one after the other, as one stream of
// "logical" bytes. Reads its source forward only (a pipe works) and holds
// only the bytes asked for plus one read ahead. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include <quenlaris/platform/PageFile.h>
#include <quenlaris/warc/WarcReader.h>
#include "warc/GrowingBuffer.h"
#include "warc/PagePool.h"

struct libdeflate_decompressor;

namespace quenlaris::warc::detail {

class RecordStream {
 public:
  // Why the logical bytes stopped before the end of the source.
  enum class Failure { kNone, kTruncated, kCorrupt };

  // Reads `source`; gzip when it begins with the magic bytes 1F 8B. Throws
  // RuntimeError 7 when memory runs out, and what the source throws.
  explicit RecordStream(std::unique_ptr<Source> source);
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  ~RecordStream();

  // Makes at least `n` bytes available from the current position, unless
  // the data ends or a gzip member fails first; returns how many are
  // available (possibly more than `n`). Throws what the source throws, 7.
  size_t Fill(size_t n);
  // The bytes available from the current position; valid until the next
  // call of anything but Available/MutableData/Position.
  [[nodiscard]] std::string_view Available() const {
    return {buf_.data() + pos_, end_ - pos_};
  }
  [[nodiscard]] char* MutableData() { return buf_.data() + pos_; }
  // Moves the position on by `n` (at most the bytes available).
  void Consume(size_t n);
  // Discards the next `n` bytes, holding at most one read of them; returns
  // how many there were.
  size_t Skip(size_t n);

  // The logical position: bytes consumed since the start.
  [[nodiscard]] int64_t Position() const { return position_; }
  // Where the record at logical position `logical` (not yet consumed) is
  // found in the file: the first byte of the gzip member that begins there,
  // else the logical position itself (the file offset of a plain file).
  [[nodiscard]] int64_t OffsetOf(int64_t logical) const;
  [[nodiscard]] bool compressed() const { return compressed_; }

  // Why the data stopped (kNone: at the end of the source, or not yet).
  [[nodiscard]] Failure failure() const { return failure_; }
  // The file offset of the member (or of the bytes) that failed.
  [[nodiscard]] int64_t failure_offset() const { return failure_offset_; }

  // Takes `size` bytes from `begin` (relative to the position) as a page,
  // then consumes `consumed` bytes. A large page takes the memory it was
  // read into, so it is never copied nor held twice; a smaller one is
  // copied into memory that earlier pages handed back.
  [[nodiscard]] platform::PageBuffer TakePage(size_t begin, size_t size,
                                              size_t consumed);

  // When every byte inflated so far has been consumed, inflates the rest
  // of the current member up to its end, so that a member that fails after
  // its last record's bytes is noticed; false when it fails.
  bool Settle();

  // After a failure: drops the bytes pending and goes on with the next
  // gzip member after the one that failed (nothing more when there is
  // none, or in a plain file).
  void Recover();

 private:
  struct Boundary {
    int64_t logical;
    int64_t file_offset;
  };

  void MakeRoom(size_t wanted_available);
  void ReadPlain();
  // Reads more compressed bytes; false at the end of the source.
  bool ReadCompressed();
  void EnsureCompressed(size_t n);
  // Begins the next member at cpos_ (inflating it whole when it can);
  // false at the end of the data or on a failure.
  bool StartMember();
  void InflateStep(size_t want);
  void Fail(Failure failure, int64_t offset);
  [[nodiscard]] int64_t FileOffsetOfCompressed(size_t index) const {
    return cfile_ + static_cast<int64_t>(index);
  }

  std::unique_ptr<Source> source_;
  bool source_done_ = false;
  bool compressed_ = false;
  bool finished_ = false;  // no more logical bytes will come
  Failure failure_ = Failure::kNone;
  int64_t failure_offset_ = 0;

  // Logical bytes [pos_, end_) of buf_ are pending; position_ is the
  // logical position of buf_[pos_].
  GrowingBuffer buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t position_ = 0;
  std::deque<Boundary> boundaries_;
  std::shared_ptr<PagePool> pages_;

  // Compressed bytes [cpos_, cend_) of cbuf_ are not yet inflated; cbuf_[0]
  // is at file offset cfile_.
  GrowingBuffer cbuf_;
  size_t cpos_ = 0;
  size_t cend_ = 0;
  int64_t cfile_ = 0;
  size_t member_index_ = SIZE_MAX;  // the current member's start in cbuf_
  int64_t member_offset_ = 0;
  size_t member_out_ = 0;
  bool in_member_ = false;     // a member is being inflated with zlib
  bool whole_members_ = true;  // members are tried whole with libdeflate

  struct Zlib;
  std::unique_ptr<Zlib> zlib_;
  libdeflate_decompressor* libdeflate_ = nullptr;
};

}  // namespace quenlaris::warc::detail
