#include "platform/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include "platform/CodePage.h"
#include "platform/RuntimeError.h"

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

}  // namespace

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
  int fd =
      ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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

std::string PageFile::ReadAll() {
  if (fd_ < 0) throw RuntimeError(kErrPathFileAccess);
  const int64_t limit = SizeLimit();
  // Only a regular file's size says how much it holds; pipes, devices and
  // files such as those of /proc are read to their end.
  if (regular_size_ < 0) return ReadToEnd(static_cast<size_t>(limit));
  // Positions are signed 32-bit: a longer page cannot be addressed, so it is
  // refused before a byte is read.
  if (regular_size_ > limit) throw RuntimeError(kErrOverflow);
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(regular_size_));
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno);
    }
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string PageFile::ReadToEnd(size_t limit) {
  std::string bytes;
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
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
      try {
        bytes.resize(std::min(limit, std::max(used * 2, kFirstChunk)));
      } catch (const std::bad_alloc&) {
        throw RuntimeError(kErrOutOfMemory);
      }
    }
    ssize_t n = ::read(fd_, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace quenlaris::platform
