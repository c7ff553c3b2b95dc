#include <quenlaris/platform/PageFile.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <quenlaris/platform/CodePage.h>
#include <quenlaris/platform/RuntimeError.h>
#include "platform/PageGzip.h"

namespace quenlaris::platform {

namespace {

[[noreturn]] void ThrowForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      throw RuntimeError(kErrFileNotFound);
    case EACCES:
    case EPERM:
      throw RuntimeError(kErrPermissionDenied);
    case ENOMEM:
      throw RuntimeError(kErrOutOfMemory);
    default:
      throw RuntimeError(kErrPathFileAccess);
  }
}

std::atomic<int64_t> g_size_limit{PageFile::kMaxSizeLimit};

// Grows a buffer of a page of unknown length from this size up.
constexpr size_t kFirstChunk = 64 * 1024;

// The buffer of the thread's last page, given back by Recycle; empty while a
// page of the thread holds it (a run nested in another reads into its own).
thread_local PageBuffer t_spare;
thread_local bool t_keep_spare = false;

// Memory for `size` bytes, left unfilled (the read writes them).
std::unique_ptr<char[]> Allocate(size_t size) {
  // Default-initialised: no bytes are written here.
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[size]);
  if (bytes == nullptr) throw RuntimeError(kErrOutOfMemory);
  return bytes;
}

// Has the system back bytes [from, to) of `base` with memory now, in one
// call, rather than with a page fault at the first write to each memory
// page (the read would take them one by one). Only a hint: where the call
// is not supported the read faults the pages in as before.
void Back(char* base, size_t from, size_t to) {
#if defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(base + from) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(base + to) & ~(page - 1);
  if (end > start) {
    (void)::madvise(reinterpret_cast<void*>(start), end - start,
                    MADV_POPULATE_WRITE);
  }
#else
  (void)base;
  (void)from;
  (void)to;
#endif
}

// Reads up to `size` bytes into `into`; fewer only at the end of the file.
size_t ReadFully(int fd, char* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t RoundUpToMemoryPage(size_t n) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t p = page == 0 ? 4096 : page;
  return (n + p - 1) / p * p;
}

void PageUnmap::operator()(char* base) const noexcept {
  if (base != nullptr) ::munmap(base, length);
}

void PageFile::SetSizeLimit(int64_t bytes) {
  g_size_limit.store(std::clamp<int64_t>(bytes, 0, kMaxSizeLimit),
                     std::memory_order_relaxed);
}

int64_t PageFile::SizeLimit() {
  return g_size_limit.load(std::memory_order_relaxed);
}

PageFile PageFile::Open(std::u16string_view path) {
  if (path.empty()) throw RuntimeError(kErrFileNotFound);
  std::string native;
  if (!Utf16ToFileName(path, native) ||
      native.find('\0') != std::string::npos) {
    throw RuntimeError(kErrPathFileAccess);
  }
  // O_RDONLY without O_CREAT: a missing page is reported, never created.
  // O_NONBLOCK lets a FIFO open without a writer (it then reads as empty);
  // it is cleared again below so that reading waits for data that comes.
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) ThrowForErrno(errno);
  PageFile file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowForErrno(errno);
  if (S_ISDIR(info.st_mode)) throw RuntimeError(kErrPathFileAccess);
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    file.regular_size_ = info.st_size;
  } else if (!S_ISREG(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ThrowForErrno(errno);
    }
  }
  return file;
}

PageFile::PageFile(PageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      regular_size_(std::exchange(other.regular_size_, -1)) {}

PageFile::~PageFile() { Close(); }

void PageFile::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

PageBuffer PageFile::ReadAll() {
  if (fd_ < 0) throw RuntimeError(kErrPathFileAccess);
  const int64_t limit = SizeLimit();
  // Only a regular file's size says how much it holds; pipes, devices and
  // files such as those of /proc are read to their end.
  if (regular_size_ < 0) return ReadToEnd(static_cast<size_t>(limit), {});
  // Positions are signed 32-bit: a longer page cannot be addressed, so it is
  // refused before a byte is read.
  if (regular_size_ > limit) throw RuntimeError(kErrOverflow);
  const auto size = static_cast<size_t>(regular_size_);
  // The thread's last page when it is large enough; else a buffer of the
  // page's own size, the spare let go first.
  PageBuffer bytes;
  if (t_spare.capacity_ >= size && t_spare.bytes_ != nullptr) {
    bytes = std::move(t_spare);
  } else {
    t_spare = PageBuffer();
    // Where a spare is kept, room for the largest page that may be kept:
    // the system backs only the part that pages are read into, and later
    // pages of up to that size need no new memory.
    bytes.capacity_ = t_keep_spare ? std::max(size, kSpareLimit) : size;
    bytes.bytes_ = Allocate(bytes.capacity_);
  }
  if (size > bytes.backed_) {
    Back(bytes.bytes_.get(), bytes.backed_, size);
    bytes.backed_ = size;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd_, bytes.bytes_.get() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno);
    }
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<size_t>(n);
  }
  bytes.size_ = done;
  return bytes;
}

void PageFile::KeepSpareOnThisThread(bool keep) noexcept {
  t_keep_spare = keep;
  if (!keep) t_spare = PageBuffer();
}

void PageFile::Recycle(PageBuffer&& page) noexcept {
  if (t_keep_spare && page.bytes_ != nullptr && page.capacity_ <= kSpareLimit &&
      page.capacity_ > t_spare.capacity_) {
    t_spare = std::move(page);
    t_spare.size_ = 0;
  }
}

PageBuffer PageFile::ReadPage() {
  if (fd_ < 0) throw RuntimeError(kErrPathFileAccess);
  const int64_t limit = SizeLimit();
  if (regular_size_ >= 0) {
    // The common page: read in one read, as ReadAll does, and inflated
    // from memory when it is gzip data, which then costs little more.
    if (regular_size_ <= limit &&
        regular_size_ <= static_cast<int64_t>(kGzipPiece)) {
      PageBuffer bytes = ReadAll();
      if (!IsGzip(bytes)) return bytes;
      PageBuffer page = InflateGzipPage(bytes, limit);
      Recycle(std::move(bytes));
      return page;
    }
    // A larger file is looked at before it is read: a page over the limit
    // is refused unread, unless it is gzip data, whose limit counts what it
    // inflates to.
    char magic[2] = {};
    ssize_t n;
    do {
      n = ::pread(fd_, magic, sizeof(magic), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) ThrowForErrno(errno);
    if (!IsGzip(std::string_view(magic, static_cast<size_t>(n)))) {
      return ReadAll();
    }
    GzipInflater inflater(limit);
    return InflateRest(inflater);
  }
  // Anything else shows what it is by its first bytes; a page that is not
  // gzip data gets no further byte read than ReadAll would read.
  char magic[2] = {};
  size_t got = ReadFully(fd_, magic, 1);
  if (got == 1 && static_cast<unsigned char>(magic[0]) == 0x1F) {
    got += ReadFully(fd_, magic + 1, 1);
  }
  const std::string_view first(magic, got);
  if (!IsGzip(first)) return ReadToEnd(static_cast<size_t>(limit), first);
  GzipInflater inflater(limit);
  inflater.Feed(first);
  return InflateRest(inflater);
}

PageBuffer PageFile::InflateRest(GzipInflater& inflater) {
  // One piece of the file at a time: the compressed data is never held
  // whole, whatever its size.
  const std::unique_ptr<char[]> piece = Allocate(kGzipPiece);
  for (;;) {
    const size_t got = ReadFully(fd_, piece.get(), kGzipPiece);
    if (got == 0) break;
    inflater.Feed(std::string_view(piece.get(), got));
  }
  return inflater.Finish();
}

PageBuffer PageFile::ReadToEnd(size_t limit, std::string_view prefix) {
  PageBuffer bytes;
  size_t used = 0;
  if (!prefix.empty()) {
    if (prefix.size() > limit) throw RuntimeError(kErrOverflow);
    bytes.capacity_ = std::min(limit, std::max(prefix.size(), kFirstChunk));
    bytes.bytes_ = Allocate(bytes.capacity_);
    std::memcpy(bytes.bytes_.get(), prefix.data(), prefix.size());
    used = prefix.size();
  }
  for (;;) {
    if (used == bytes.capacity_) {
      if (used >= limit) {
        // Full to the limit: one byte more means the page is too long. An
        // endless device ends here, not after gigabytes.
        char extra = 0;
        ssize_t n;
        do {
          n = ::read(fd_, &extra, 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) ThrowForErrno(errno);
        if (n > 0) throw RuntimeError(kErrOverflow);
        break;
      }
      const size_t grown = std::min(limit, std::max(used * 2, kFirstChunk));
      std::unique_ptr<char[]> larger = Allocate(grown);
      if (used > 0) std::memcpy(larger.get(), bytes.bytes_.get(), used);
      bytes.bytes_ = std::move(larger);
      bytes.capacity_ = grown;
    }
    ssize_t n = ::read(fd_, bytes.bytes_.get() + used, bytes.capacity_ - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.size_ = used;
  return bytes;
}

}  // namespace quenlaris::platform
