// Reading a page file whole, as bytes. Only opens what the caller names, for
// reading; never creates or changes a file. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quenlaris::platform {

class GzipInflater;

// `n` rounded up to whole memory pages of the system: the size of a mapping
// that holds n bytes.
[[nodiscard]] size_t RoundUpToMemoryPage(size_t n);

// Unmaps the `length` bytes of a mapping a PageBuffer took over.
struct PageUnmap {
  size_t length = 0;
  void operator()(char* base) const noexcept;
};

// The bytes of a page as read, in memory that is not filled before the read
// writes it. Movable only. Handed back through PageFile::Recycle, its memory
// serves the thread's next page.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&&) noexcept = default;
  PageBuffer& operator=(PageBuffer&&) noexcept = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // A page made rather than read (inflated, or converted to UTF-8): the
  // buffer takes the text over without a copy, and is never recycled.
  [[nodiscard]] static PageBuffer Adopt(std::string&& text) noexcept {
    PageBuffer page;
    page.owned_ = std::move(text);
    page.size_ = page.owned_.size();
    return page;
  }

  // A page made in memory mapped for it (inflated as it was read): the
  // buffer takes over the `mapped` bytes at `base`, of which the first
  // `size` are the page, unmaps them when done, and is never recycled.
  [[nodiscard]] static PageBuffer AdoptMapping(char* base, size_t mapped,
                                               size_t size) noexcept {
    PageBuffer page;
    page.mapped_ = std::unique_ptr<char, PageUnmap>(base, PageUnmap{mapped});
    page.size_ = size;
    return page;
  }

  // A page in memory that `owner` points to and keeps alive: the buffer
  // holds it while it lives, and what becomes of the memory then is the
  // owner's deleter's business (given back to a pool that reuses it for the
  // next page, so no fresh memory is faulted in). Never recycled.
  [[nodiscard]] static PageBuffer Share(std::shared_ptr<char> owner,
                                        size_t size) noexcept {
    PageBuffer page;
    page.shared_ = std::move(owner);
    page.size_ = size;
    return page;
  }

  [[nodiscard]] char* data() noexcept {
    char* base = Base();
    return base != nullptr ? base : owned_.data();
  }
  [[nodiscard]] const char* data() const noexcept {
    const char* base = Base();
    return base != nullptr ? base : owned_.data();
  }
  [[nodiscard]] size_t size() const noexcept { return size_; }
  [[nodiscard]] size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::string_view view() const noexcept {
    return {data(), size_};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  [[nodiscard]] std::span<char> span() noexcept { return {data(), size_}; }

 private:
  friend class PageFile;
  // The memory the page is in, unless it is an adopted string's.
  [[nodiscard]] char* Base() const noexcept {
    if (bytes_) return bytes_.get();
    if (mapped_) return mapped_.get();
    return shared_.get();
  }

  std::string owned_;  // the text of an adopted page; empty otherwise
  std::unique_ptr<char, PageUnmap> mapped_;  // an adopted mapping
  std::shared_ptr<char> shared_;             // memory owned elsewhere
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t backed_ = 0;  // the first bytes_ that pages have been read into
};

// An open page file; closed by Close or the destructor.
class PageFile {
 public:
  // The longest page that can be read: positions are signed 32-bit.
  static constexpr int64_t kMaxSizeLimit = INT32_MAX;

  // Opens `path` (UTF-16; passed to the system through Utf16ToFileName, so a
  // name that came from FileNameToUtf16 reaches the same bytes) for reading.
  // Never waits for a writer: a FIFO without one reads as empty. Throws
  // RuntimeError 53 when it does not exist (nothing is created), 70 when
  // access is denied, 75 for a directory, a name with a NUL or a surrogate
  // that stands for no byte, or any other failure to open.
  static PageFile Open(std::u16string_view path);

  // The size limit of every later ReadAll in the process: 0 to
  // kMaxSizeLimit (values outside are clamped). Default kMaxSizeLimit.
  static void SetSizeLimit(int64_t bytes);
  [[nodiscard]] static int64_t SizeLimit();

  PageFile(PageFile&& other) noexcept;
  PageFile& operator=(PageFile&&) = delete;
  PageFile(const PageFile&) = delete;
  ~PageFile();

  // Reads the whole file as its bytes: a regular file in one read of its
  // size; anything else (pipe, FIFO, device, or a file that reports size 0)
  // to its end. Throws 6 when the page is longer than SizeLimit() (a regular
  // file is refused before a byte is read; anything else after at most the
  // limit and one byte), 7 when memory runs out, 75 (or 70) when reading
  // fails.
  // The buffer is the thread's recycled one when it is large enough.
  [[nodiscard]] PageBuffer ReadAll();

  // The page a run reads: the file's bytes as ReadAll reads them or, when
  // they begin with the gzip magic bytes 1F 8B, what they inflate to (see
  // GzipInflater), inflated as the file is read. SizeLimit() counts the
  // page as returned: the inflated bytes of a gzip page, whatever the size
  // of the file. A gzip file larger than kGzipPiece is read and inflated
  // kGzipPiece bytes at a time, so that it costs its inflated page and one
  // piece; a smaller one is read whole first. Throws as ReadAll and
  // GzipInflater do (6 for a page over the limit, 75 with the description
  // "truncated gzip data" or "corrupt gzip data").
  [[nodiscard]] PageBuffer ReadPage();
  static constexpr size_t kGzipPiece = 1024 * 1024;

  // Hands a page that is no longer needed back to this thread, so that the
  // next ReadAll on it reads into the same memory: no fresh pages from the
  // system and nothing filled before the read. Only on a thread that keeps
  // a spare (KeepSpareOnThisThread); elsewhere the page is freed.
  static void Recycle(PageBuffer&& page) noexcept;
  // Whether this thread keeps one page buffer of at most kSpareLimit bytes
  // between its pages (default no): for a thread that reads page after
  // page, such as the command line's. A thread that may idle for long, such
  // as a server connection's, gives each page's memory back instead.
  static void KeepSpareOnThisThread(bool keep) noexcept;
  static constexpr size_t kSpareLimit = 8 * 1024 * 1024;

  void Close();

 private:
  explicit PageFile(int fd) : fd_(fd) {}
  // Reads to the end, `prefix` (bytes already read from the file) first.
  [[nodiscard]] PageBuffer ReadToEnd(size_t limit, std::string_view prefix);
  // Inflates the rest of the file, read in pieces, into `inflater`.
  [[nodiscard]] PageBuffer InflateRest(GzipInflater& inflater);

  int fd_ = -1;
  // What Open found, so that reading needs no second look at the file: the
  // size of a regular file, or -1 for anything to be read to its end.
  int64_t regular_size_ = -1;
};

}  // namespace quenlaris::platform
