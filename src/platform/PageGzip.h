// Pages stored gzip-compressed: recognised by their magic bytes and inflated
// with zlib before a run reads them. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlaris::platform {

// True when `bytes` starts with the gzip magic bytes 1F 8B.
[[nodiscard]] bool IsGzip(std::string_view bytes);

// Replaces the gzip data in `page` by what it inflates to: every member of
// the file in order (as concatenated .gz files are read). The output grows
// as it is written, never to the size the data claims, and never beyond
// `limit` + 1 bytes. Throws RuntimeError 6 when the inflated page is longer
// than `limit` (so a small file that inflates to gigabytes costs at most
// `limit` bytes and the time to inflate them), 75 when the data is
// truncated or corrupt (bad header, bad deflate data, wrong checksum or
// length, or bytes after the last member that begin no member), 7 when
// memory runs out. On a throw `page` is unchanged.
void InflateGzipPage(std::string& page, int64_t limit);

}  // namespace quenlaris::platform
