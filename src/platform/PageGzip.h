// Pages stored gzip-compressed: recognised by their magic bytes and inflated
// with zlib while they are read, before a run sees them. Stateless
// functions, any thread; a GzipInflater belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <quenlaris/platform/PageFile.h>

namespace quenlaris::platform {

// True when `bytes` starts with the gzip magic bytes 1F 8B.
[[nodiscard]] bool IsGzip(std::string_view bytes);

// Inflates gzip data handed over piece by piece, as it is read: every member
// in order (as concatenated .gz files are read). The inflated page is held
// in memory that grows in place as it fills (no copy, never doubled), and
// never beyond `limit` + 1 bytes, so a small file that inflates to
// gigabytes costs at most `limit` bytes and the time to inflate them; the
// compressed bytes are never held beyond the piece being inflated.
//
// Errors are RuntimeError: 6 when the inflated page is longer than `limit`,
// 75 described "corrupt gzip data" (a bad header, bad deflate data, a wrong
// checksum or length, bytes after a member that begin no member) or
// "truncated gzip data" (the data ends inside a member), 7 when memory runs
// out. After a throw the inflater is of no further use.
class GzipInflater {
 public:
  // `limit`: the longest page (negative counts as 0). Throws 7.
  explicit GzipInflater(int64_t limit);
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;
  ~GzipInflater();

  // Inflates the next bytes of the data (the first call gets its start,
  // with the magic bytes). Throws 6, 75 (corrupt) or 7.
  void Feed(std::string_view compressed);

  // The inflated page, once every byte has been fed. Throws 75 (truncated)
  // when the data ends inside a member.
  [[nodiscard]] PageBuffer Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The page that `gzip` (all of the data, in memory) inflates to; see
// GzipInflater for the limit and the errors.
[[nodiscard]] PageBuffer InflateGzipPage(std::string_view gzip, int64_t limit);

// The descriptions of the two failures of gzip data (error 75).
inline constexpr std::string_view kTruncatedGzip = "truncated gzip data";
inline constexpr std::string_view kCorruptGzip = "corrupt gzip data";

}  // namespace quenlaris::platform
