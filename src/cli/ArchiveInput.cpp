#include "cli/ArchiveInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <quenlaris/platform/RuntimeError.h>

namespace quenlaris::cli {
namespace {

// The step a run reports a page file that cannot be opened at, and one that
// cannot be read at: an archive fails at the same steps.
constexpr int32_t kOpenStep = 82;
constexpr int32_t kReadStep = 83;

// The error a page file that cannot be opened ends with, for `error`.
int32_t OpenErrorNumber(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return platform::kErrFileNotFound;
    case EACCES:
    case EPERM:
      return platform::kErrPermissionDenied;
    case ENOMEM:
      return platform::kErrOutOfMemory;
    default:
      return platform::kErrPathFileAccess;
  }
}

PageTask ArchiveFailure(const std::string& name, int32_t number, int32_t step,
                        std::string description) {
  PageTask task;
  task.page = name;
  task.archive_error = number;
  task.error_step = step;
  task.error_description = std::move(description);
  return task;
}

}  // namespace

void ArchiveReader::CloseFile() {
  reader_.reset();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<PageTask> ArchiveReader::Next() {
  for (;;) {
    if (reader_) {
      std::optional<warc::Item> item;
      try {
        item = reader_->Next();
      } catch (...) {
        // The archive cannot be read any further (a failing disk, memory
        // refused): what it gave so far stands, and the next archive
        // follows.
        const platform::RuntimeError e = platform::CurrentRuntimeError();
        CloseFile();
        return ArchiveFailure(name_, e.number(), kReadStep, e.description());
      }
      if (item) {
        PageTask task;
        task.page = name_;
        if (const auto* page = std::get_if<warc::Page>(&*item)) {
          task.url = page->record.target_uri;
        }
        task.record = std::make_shared<warc::Item>(std::move(*item));
        return task;
      }
      CloseFile();
    }
    if (next_file_ == files_.size()) return std::nullopt;
    name_ = files_[next_file_++];
    int fd = STDIN_FILENO;
    if (name_ != "-") {
      // As a page file is opened: never created, and a FIFO without a
      // writer reads as empty rather than waiting for one.
      fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) {
        const int32_t number = OpenErrorNumber(errno);
        return ArchiveFailure(name_, number, kOpenStep,
                              platform::DescribeError(number));
      }
      fd_ = fd;
      struct stat info {};
      const bool directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
      const int flags = ::fcntl(fd, F_GETFL);
      if (directory || flags < 0 ||
          ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        CloseFile();
        return ArchiveFailure(
            name_, platform::kErrPathFileAccess, kOpenStep,
            platform::DescribeError(platform::kErrPathFileAccess));
      }
    }
    try {
      // The reader may read its first bytes here.
      reader_.emplace(warc::DescriptorSource(fd), max_body_bytes_);
    } catch (...) {
      const platform::RuntimeError e = platform::CurrentRuntimeError();
      CloseFile();
      return ArchiveFailure(name_, e.number(), kReadStep, e.description());
    }
  }
}

}  // namespace quenlaris::cli
