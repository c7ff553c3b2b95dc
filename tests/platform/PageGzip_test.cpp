#include "platform/PageGzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "platform/RuntimeError.h"

namespace quenlaris::platform {
namespace {

// `text` as one gzip member.
std::string Gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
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

// The error number InflateGzipPage throws for `page` (0 for none), with
// `page` left as it was on a throw.
int32_t InflateError(std::string page, int64_t limit) {
  const std::string before = page;
  try {
    InflateGzipPage(page, limit);
  } catch (const RuntimeError& e) {
    EXPECT_EQ(page, before) << "unchanged on failure";
    return e.number();
  }
  return 0;
}

TEST(PageGzipTest, InflatesEveryMember) {
  const std::string html = "<a href=\"b.html\">b</a>\n";
  std::string page = Gzip(html);
  EXPECT_TRUE(IsGzip(page));
  EXPECT_FALSE(IsGzip(html));
  EXPECT_FALSE(IsGzip("\x1f"));
  InflateGzipPage(page, 1 << 20);
  EXPECT_EQ(page, html);

  page = Gzip("one ") + Gzip("") + Gzip("two");
  InflateGzipPage(page, 1 << 20);
  EXPECT_EQ(page, "one two") << "members joined as with cat";

  const std::string big(1 << 20, 'x');  // grows the output many times
  page = Gzip(big + "end");
  InflateGzipPage(page, INT32_MAX);
  EXPECT_EQ(page, big + "end");
}

TEST(PageGzipTest, LimitCountsInflatedBytes) {
  const std::string text(1000, 'a');
  EXPECT_EQ(InflateError(Gzip(text), 1000), 0) << "exactly the limit";
  EXPECT_EQ(InflateError(Gzip(text), 999), kErrOverflow);
  EXPECT_EQ(InflateError(Gzip(""), 0), 0);
  EXPECT_EQ(InflateError(Gzip("x"), 0), kErrOverflow);
  EXPECT_EQ(InflateError(Gzip(text) + Gzip(text), 1999), kErrOverflow)
      << "over the limit only in the second member";
}

TEST(PageGzipTest, BombEndsAtTheLimit) {
  // 64 MiB of zeros compress to about 64 KiB; with a 1 MiB limit only
  // about that much is ever inflated or held.
  z_stream zs{};
  ASSERT_EQ(
      deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
      Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string bomb(1 << 20, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(bomb.data());
  zs.avail_out = static_cast<uInt>(bomb.size());
  for (int k = 0; k < 64; ++k) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(zeros.size());
    ASSERT_EQ(deflate(&zs, k == 63 ? Z_FINISH : Z_NO_FLUSH),
              k == 63 ? Z_STREAM_END : Z_OK);
  }
  bomb.resize(zs.total_out);
  deflateEnd(&zs);
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(InflateError(bomb, 1 << 20), kErrOverflow);
}

TEST(PageGzipTest, TruncatedOrCorruptDataIsError75) {
  const std::string good = Gzip("<a href=\"b.html\">b</a> and some more text");
  struct Case {
    std::string page;
    const char* why;
  };
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string bad_method = good;
  bad_method[2] = 7;
  std::string bad_data = good;
  bad_data[12] = '\xff';
  const Case cases[] = {
      {"\x1f\x8b", "the magic bytes alone"},
      {good.substr(0, 10), "the header alone"},
      {good.substr(0, good.size() / 2), "cut in the data"},
      {good.substr(0, good.size() - 1), "cut in the trailer"},
      {bad_crc, "wrong checksum"},
      {bad_length, "wrong length"},
      {bad_method, "unknown compression method"},
      {bad_data, "bad deflate data"},
      {good + "trailing", "bytes after the member that begin no member"},
      {good + "\x1f\x8b", "a second member cut off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(InflateError(c.page, 1 << 20), kErrPathFileAccess);
  }
}

}  // namespace
}  // namespace quenlaris::platform
