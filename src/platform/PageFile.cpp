#include "platform/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

PageFile PageFile::Open(std::u16string_view path) {
  if (path.empty()) throw RuntimeError(kErrFileNotFound);
  std::string native = Utf16ToUtf8(path);
  if (native.find('\0') != std::string::npos) {
    throw RuntimeError(kErrPathFileAccess);
  }
  // O_RDONLY without O_CREAT: a missing page is reported, never created.
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) ThrowForErrno(errno);
  PageFile file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowForErrno(errno);
  if (S_ISDIR(info.st_mode)) throw RuntimeError(kErrPathFileAccess);
  return file;
}

PageFile::PageFile(PageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

PageFile::~PageFile() { Close(); }

void PageFile::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string PageFile::ReadAll() {
  if (fd_ < 0) throw RuntimeError(kErrPathFileAccess);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) ThrowForErrno(errno);
  // Positions are signed 32-bit: a longer page cannot be addressed, so it is
  // refused before a byte is read.
  if (info.st_size > std::numeric_limits<int32_t>::max()) {
    throw RuntimeError(kErrOverflow);
  }
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowForErrno(errno == EISDIR ? EISDIR : errno);
    }
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace quenlaris::platform
