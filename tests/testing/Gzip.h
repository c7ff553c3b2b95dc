// Gzip data made in the tests, so that pages and fixtures can be kept as
// plain text. Links zlib (the test target's own dependency).
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quenlaris::testing {

// `text` compressed with deflate in the wrapping zlib's `window_bits` picks:
// 16 + MAX_WBITS a gzip member, MAX_WBITS a zlib stream, -MAX_WBITS raw.
inline std::string Deflate(std::string_view text, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// `text` as one gzip member, as gzip(1) writes it with -n.
inline std::string Gzip(std::string_view text) {
  return Deflate(text, 16 + MAX_WBITS);
}

}  // namespace quenlaris::testing
