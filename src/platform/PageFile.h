// Reading a page file whole, in one piece, as bytes. Only opens what the
// caller names, for reading; never creates or changes a file. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlaris::platform {

// An open page file; closed by Close or the destructor.
class PageFile {
 public:
  // Opens `path` (UTF-16; passed to the system as UTF-8) for reading.
  // Throws RuntimeError 53 when it does not exist (nothing is created), 70
  // when access is denied, 75 for a directory, a name with a NUL, or any
  // other failure to open.
  static PageFile Open(std::u16string_view path);

  PageFile(PageFile&& other) noexcept;
  PageFile& operator=(PageFile&&) = delete;
  PageFile(const PageFile&) = delete;
  ~PageFile();

  // Reads the whole file as its bytes. Throws 6 when the file is longer
  // than the 32-bit position range (nothing is read), 7 when memory runs
  // out, 75 (or 70) when reading fails.
  [[nodiscard]] std::string ReadAll();

  void Close();

 private:
  explicit PageFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quenlaris::platform
