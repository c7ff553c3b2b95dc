// Checked writes: the first failure's errno is kept for the closing message.
#include "cli/Output.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quenlaris::cli {
namespace {

// Set once by a compare-and-exchange, so the errno kept is always the first failure's, even when
// threads fail together.
std::atomic<bool> g_failed{false};
std::atomic<int> g_errno{0};

// Only the caller that flips the flag stores its error; it returns false so a caller can return
// its result directly.
bool Fail(int error) {
  bool expected = false;
  if (g_failed.compare_exchange_strong(expected, true)) g_errno.store(error);
  return false;
}

}  // namespace

bool WriteOutput(std::FILE* file, std::string_view text) {
  if (g_failed.load(std::memory_order_relaxed)) return false;
  if (text.empty()) return true;
  // Cleared so that a short write that sets no errno reports EIO rather than an older value.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    return Fail(errno != 0 ? errno : EIO);
  }
  return true;
}

bool FlushOutput(std::FILE* file) {
  if (g_failed.load(std::memory_order_relaxed)) return false;
  errno = 0;
  // ferror also catches an error an earlier buffered write left on the stream.
  if (std::fflush(file) != 0 || std::ferror(file) != 0) {
    return Fail(errno != 0 ? errno : EIO);
  }
  return true;
}

bool OutputFailed() { return g_failed.load(); }

int FinishOutput(std::FILE* out, std::FILE* err, int status) {
  if (FlushOutput(out)) return status;
  const int error = g_errno.load();
  // A reader that closed the pipe gets status 1 but no message.
  if (error != EPIPE) {
    std::fprintf(err, "quenlaris: cannot write the output: %s\n",
                 std::strerror(error));
  }
  return 1;
}

void ResetOutputForTesting() {
  g_failed.store(false);
  g_errno.store(0);
}

}  // namespace quenlaris::cli
