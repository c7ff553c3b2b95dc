// The logical bytes of an archive, plain or inflated member by member. One
// thread at a time.
#include "warc/RecordStream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <quenlaris/platform/RuntimeError.h>
#include "platform/ZlibLibrary.h"
#include "warc/DecoderLibraries.h"

namespace quenlaris::warc::detail {
namespace {

// The pending buffer's usual size (mapped, so only what is written costs
// memory): a member that inflates to at most this much is inflated whole
// with libdeflate, which is two to three times faster than zlib.
constexpr size_t kPendingSize = 4 * 1024 * 1024;
// A plain file is read, and a member inflated with zlib, this much at a
// time.
constexpr size_t kReadChunk = 256 * 1024;
// Compressed bytes read ahead: enough that most members are wholly in
// memory when libdeflate is given them.
constexpr size_t kCompressedSize = 4 * 1024 * 1024;
constexpr size_t kCompressedAhead = 1024 * 1024;
// A page at least this long takes the memory it was read into, so that it
// is never held twice; a shorter one is copied out into memory of the
// readers' page pool, which costs less than the fresh memory the reader
// would then fault in for what follows (the copy stays well within the few
// megabytes a reader may hold besides its largest page).
constexpr size_t kTakeOverAt = 8 * 1024 * 1024;

bool IsGzipMagic(const char* p) {
  return static_cast<unsigned char>(p[0]) == 0x1F &&
         static_cast<unsigned char>(p[1]) == 0x8B;
}

// A gzip member header as far as three bytes show it: the magic bytes, the
// deflate method, and flags with their reserved bits clear.
bool LooksLikeMemberStart(const char* p) {
  return IsGzipMagic(p) && p[2] == 8 &&
         (static_cast<unsigned char>(p[3]) & 0xE0) == 0;
}

}  // namespace

struct RecordStream::Zlib {
  z_stream stream{};
  bool initialised = false;
  ~Zlib() {
    if (initialised) platform::Zlib().end(&stream);
  }
};

RecordStream::RecordStream(std::unique_ptr<Source> source)
    : source_(std::move(source)), pages_(PagePool::Shared()) {
  buf_.Reserve(kPendingSize);
  // The first bytes decide what the file is; a source may give fewer than
  // asked, so reading goes on until two bytes are in or the source ends.
  // They are read as a plain file's bytes are, so that a plain file is read
  // into its own buffer only.
  while (end_ < 2 && !finished_) ReadPlain();
  // A file of one byte 0x1F is taken for gzip cut after its first byte.
  compressed_ =
      (end_ >= 2 && IsGzipMagic(buf_.data())) ||
      (end_ == 1 && static_cast<unsigned char>(buf_.data()[0]) == 0x1F);
  if (!compressed_) return;
  // Mapped: only what is read into it costs memory.
  cbuf_.Reserve(kCompressedSize);
  std::memcpy(cbuf_.data(), buf_.data(), end_);
  cend_ = end_;
  end_ = 0;
  finished_ = false;
  zlib_ = std::make_unique<Zlib>();
  // 16 + MAX_WBITS: gzip framing, its checksum and length checked.
  const int status = platform::Zlib().Init2(&zlib_->stream, 16 + MAX_WBITS);
  if (status != Z_OK) throw platform::RuntimeError(platform::kErrOutOfMemory);
  zlib_->initialised = true;
  libdeflate_ = Deflate().alloc_decompressor();
  if (libdeflate_ == nullptr) {
    throw platform::RuntimeError(platform::kErrOutOfMemory);
  }
}

RecordStream::~RecordStream() {
  if (libdeflate_ != nullptr) Deflate().free_decompressor(libdeflate_);
}

void RecordStream::MakeRoom(size_t wanted_available) {
  if (pos_ == end_) {
    // A buffer grown for a large record is given back once it is used up.
    if (buf_.capacity() > kPendingSize * 2) {
      buf_.Free();
      buf_.Reserve(kPendingSize);
    }
    pos_ = end_ = 0;
  }
  if (pos_ + wanted_available <= buf_.capacity()) return;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (wanted_available > buf_.capacity()) {
    buf_.Reserve(std::max(wanted_available, buf_.capacity() * 2));
  }
}

void RecordStream::ReadPlain() {
  // What is pending moves to the front before each read (it is at most the
  // record being read), so that reading goes through the same memory, which
  // stays backed and in the cache, rather than through fresh pages of the
  // whole buffer.
  if (pos_ > 0 && pos_ < end_) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  MakeRoom(end_ - pos_ + kReadChunk);
  const size_t room = std::min(buf_.capacity() - end_, kReadChunk);
  buf_.Back(end_ + room);
  const size_t got = source_->Read(buf_.data() + end_, room);
  if (got == 0) {
    source_done_ = true;
    finished_ = true;
  }
  end_ += got;
}

bool RecordStream::ReadCompressed() {
  if (source_done_) return false;
  if (cend_ == kCompressedSize) {
    // Bytes before the current member are dropped; the member's own are
    // kept while it is short, so that a member found broken can be
    // searched for the start of the next one.
    size_t keep_from = cpos_;
    if (member_index_ != SIZE_MAX && member_index_ < cpos_ &&
        cpos_ - member_index_ <= kCompressedSize / 2) {
      keep_from = member_index_;
    }
    if (keep_from == 0) keep_from = cpos_;
    if (keep_from == 0) return true;  // all unread: nothing to make room for
    std::memmove(cbuf_.data(), cbuf_.data() + keep_from, cend_ - keep_from);
    cend_ -= keep_from;
    cpos_ -= keep_from;
    cfile_ += static_cast<int64_t>(keep_from);
    member_index_ = member_index_ != SIZE_MAX && member_index_ >= keep_from
                        ? member_index_ - keep_from
                        : SIZE_MAX;
  }
  const size_t got =
      source_->Read(cbuf_.data() + cend_, kCompressedSize - cend_);
  if (got == 0) {
    source_done_ = true;
    return false;
  }
  cend_ += got;
  return true;
}

void RecordStream::EnsureCompressed(size_t n) {
  while (cend_ - cpos_ < n && ReadCompressed()) {
  }
}

void RecordStream::Fail(Failure failure, int64_t offset) {
  failure_ = failure;
  failure_offset_ = offset;
  in_member_ = false;
}

bool RecordStream::StartMember() {
  EnsureCompressed(whole_members_ ? kCompressedAhead : 4);
  if (cpos_ == cend_) {
    finished_ = true;
    return false;
  }
  if (cend_ - cpos_ < 2 || !IsGzipMagic(cbuf_.data() + cpos_)) {
    // Zero bytes are padding that some writers add to fill whole blocks;
    // anything else is not a member.
    const int64_t at = FileOffsetOfCompressed(cpos_);
    for (;;) {
      while (cpos_ < cend_ && cbuf_.data()[cpos_] == 0) ++cpos_;
      if (cend_ - cpos_ >= 2 || !ReadCompressed()) break;
    }
    if (cpos_ == cend_) {
      finished_ = true;
      return false;
    }
    if (cend_ - cpos_ < 2 || !IsGzipMagic(cbuf_.data() + cpos_)) {
      member_index_ = cpos_;
      // One byte of the magic at the very end: the file was cut there.
      const bool cut = cend_ - cpos_ == 1 &&
                       static_cast<unsigned char>(cbuf_.data()[cpos_]) == 0x1F;
      Fail(cut ? Failure::kTruncated : Failure::kCorrupt, at);
      return false;
    }
  }
  member_index_ = cpos_;
  member_offset_ = FileOffsetOfCompressed(cpos_);
  member_out_ = 0;
  boundaries_.push_back(
      {position_ + static_cast<int64_t>(end_ - pos_), member_offset_});
  if (whole_members_ && pos_ == end_) {
    MakeRoom(kPendingSize);
    size_t used_in = 0;
    size_t produced = 0;
    const libdeflate_result result = Deflate().gzip_decompress_ex(
        libdeflate_, cbuf_.data() + cpos_, cend_ - cpos_, buf_.data(),
        buf_.capacity(), &used_in, &produced);
    if (result == LIBDEFLATE_SUCCESS) {
      cpos_ += used_in;
      end_ = produced;
      return true;
    }
    // Too long, not all read yet, or broken: zlib streams it and tells
    // which; whole members are tried again once one turns out short.
    whole_members_ = false;
  }
  platform::Zlib().reset(&zlib_->stream);
  in_member_ = true;
  return true;
}

void RecordStream::InflateStep(size_t want) {
  const size_t step = std::max(want, kReadChunk);
  MakeRoom(end_ - pos_ + step);
  if (cpos_ == cend_ && !ReadCompressed()) {
    Fail(Failure::kTruncated, member_offset_);
    return;
  }
  z_stream& zs = zlib_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(cbuf_.data() + cpos_);
  zs.avail_in = static_cast<uInt>(std::min<size_t>(cend_ - cpos_, UINT_MAX));
  zs.next_out = reinterpret_cast<Bytef*>(buf_.data() + end_);
  zs.avail_out = static_cast<uInt>(
      std::min<size_t>({buf_.capacity() - end_, step, UINT_MAX}));
  const uInt in_given = zs.avail_in;
  const uInt out_given = zs.avail_out;
  const int status = platform::Zlib().inflate(&zs, Z_NO_FLUSH);
  const size_t used_in = in_given - zs.avail_in;
  const size_t produced = out_given - zs.avail_out;
  cpos_ += used_in;
  end_ += produced;
  member_out_ += produced;
  if (status == Z_STREAM_END) {
    in_member_ = false;
    if (member_out_ <= kPendingSize / 2) whole_members_ = true;
    return;
  }
  if (status == Z_MEM_ERROR) {
    throw platform::RuntimeError(platform::kErrOutOfMemory);
  }
  if ((status != Z_OK && status != Z_BUF_ERROR) ||
      (used_in == 0 && produced == 0)) {
    Fail(Failure::kCorrupt, member_offset_);
  }
}

size_t RecordStream::Fill(size_t n) {
  while (end_ - pos_ < n && !finished_ && failure_ == Failure::kNone) {
    if (!compressed_) {
      ReadPlain();
    } else if (in_member_) {
      InflateStep(n - (end_ - pos_));
    } else {
      StartMember();
    }
  }
  return end_ - pos_;
}

void RecordStream::Consume(size_t n) {
  n = std::min(n, end_ - pos_);
  pos_ += n;
  position_ += static_cast<int64_t>(n);
  while (!boundaries_.empty() && boundaries_.front().logical < position_) {
    boundaries_.pop_front();
  }
}

size_t RecordStream::Skip(size_t n) {
  size_t skipped = 0;
  while (skipped < n) {
    const size_t available = Fill(std::min(n - skipped, kReadChunk));
    if (available == 0) break;
    const size_t take = std::min(available, n - skipped);
    Consume(take);
    skipped += take;
  }
  return skipped;
}

int64_t RecordStream::OffsetOf(int64_t logical) const {
  for (const Boundary& b : boundaries_) {
    if (b.logical == logical) return b.file_offset;
    if (b.logical > logical) break;
  }
  return logical;
}

platform::PageBuffer RecordStream::TakePage(size_t begin, size_t size,
                                            size_t consumed) {
  const size_t leftover_at = pos_ + consumed;
  const size_t leftover = end_ - leftover_at;
  if (size < kTakeOverAt || leftover > kReadChunk * 4) {
    platform::PageBuffer page =
        pages_->Copy(std::string_view(buf_.data() + pos_ + begin, size));
    Consume(consumed);
    return page;
  }
  // The page moves to the front of its own memory (the bytes before it are
  // headers), and what was read after it moves to fresh memory.
  GrowingBuffer next;
  next.Reserve(kPendingSize);
  std::memcpy(next.data(), buf_.data() + leftover_at, leftover);
  std::memmove(buf_.data(), buf_.data() + pos_ + begin, size);
  buf_.set_size(size);
  platform::PageBuffer page = buf_.ToPage();
  buf_ = std::move(next);
  position_ += static_cast<int64_t>(consumed);
  pos_ = 0;
  end_ = leftover;
  while (!boundaries_.empty() && boundaries_.front().logical < position_) {
    boundaries_.pop_front();
  }
  return page;
}

bool RecordStream::Settle() {
  while (compressed_ && in_member_ && pos_ == end_ &&
         failure_ == Failure::kNone) {
    InflateStep(1);
  }
  return failure_ == Failure::kNone;
}

void RecordStream::Recover() {
  position_ += static_cast<int64_t>(end_ - pos_);
  pos_ = end_ = 0;
  boundaries_.clear();
  const bool failed = failure_ != Failure::kNone;
  failure_ = Failure::kNone;
  in_member_ = false;
  if (!compressed_ || !failed) return;
  // The next member is searched for from the byte after the start of the
  // one that failed: a broken member may have been read into the next.
  size_t from = member_index_ != SIZE_MAX ? member_index_ + 1 : cpos_;
  member_index_ = SIZE_MAX;
  for (;;) {
    while (from + 4 <= cend_) {
      const void* hit =
          std::memchr(cbuf_.data() + from, 0x1F, cend_ - from - 3);
      if (hit == nullptr) {
        from = cend_ - 3;
        break;
      }
      from = static_cast<size_t>(static_cast<const char*>(hit) - cbuf_.data());
      if (LooksLikeMemberStart(cbuf_.data() + from)) {
        cpos_ = from;
        return;
      }
      ++from;
    }
    cpos_ = std::min(from, cend_);
    if (!ReadCompressed()) {
      cpos_ = cend_;
      finished_ = true;
      return;
    }
    from = cpos_;
  }
}

}  // namespace quenlaris::warc::detail
