/*
 * Tests the gzip page inflater. IsGzip recognizes gzip data, InflateGzipPage inflates a whole
 * buffer at once, and GzipInflater takes the same data in pieces through Feed before Finish
 * returns the page. Concatenated members are joined in order, and the limit caps the inflated
 * bytes rather than the compressed ones. Failures come as RuntimeError: kErrOverflow once the
 * limit is passed, and kErrPathFileAccess for truncated or corrupt input, with kTruncatedGzip or
 * kCorruptGzip as the description telling the two apart.
 */
#include "platform/PageGzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <quenlaris/platform/RuntimeError.h>
#include "testing/Gzip.h"

namespace quenlaris::platform {
namespace {

using quenlaris::testing::Gzip;

// The page `gzip` inflates to.
std::string Inflate(std::string_view gzip, int64_t limit) {
  // Copies the view into a string so the result outlives the object InflateGzipPage returns.
  return std::string(InflateGzipPage(gzip, limit).view());
}

// The error number InflateGzipPage throws for `gzip` (0 for none).
int32_t InflateError(std::string_view gzip, int64_t limit) {
  // Only RuntimeError is caught, so any other exception fails the test through gtest.
  try {
    (void)InflateGzipPage(gzip, limit);
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

// The description of the error InflateGzipPage throws ("" for none).
std::string InflateFailure(std::string_view gzip) {
  // A 1 MiB limit is far above every page these tests pass, so only truncation or corruption can
  // make this fail.
  try {
    (void)InflateGzipPage(gzip, 1 << 20);
  } catch (const RuntimeError& e) {
    return e.description();
  }
  return "";
}

TEST(PageGzipTest, InflatesEveryMember) {
  const std::string html = "<a href=\"b.html\">b</a>\n";
  EXPECT_TRUE(IsGzip(Gzip(html)));
  EXPECT_FALSE(IsGzip(html));
  // A lone first byte is not enough to count as gzip.
  EXPECT_FALSE(IsGzip("\x1f"));
  EXPECT_EQ(Inflate(Gzip(html), 1 << 20), html);
  // The empty middle member adds no text, yet it must still be parsed so that the next member is
  // found.
  EXPECT_EQ(Inflate(Gzip("one ") + Gzip("") + Gzip("two"), 1 << 20), "one two")
      << "members joined as with cat";
  // A limit of zero still allows a page that inflates to nothing.
  EXPECT_EQ(Inflate(Gzip(""), 0), "");

  std::string big(3 << 20, 'x');  // grows the output many times
  // Stamping 'y' every 4099 bytes keeps the text from being one uniform run.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = 'y';
  // INT32_MAX keeps the limit out of the way, so only the repeated growing of the output is
  // tested.
  EXPECT_EQ(Inflate(Gzip(big + "end"), INT32_MAX), big + "end");
}

TEST(PageGzipTest, FedInPiecesAsWhole) {
  // Pieces of every size cut members, headers and trailers anywhere.
  const std::string html = "<a href=\"b.html\">b</a>\n";
  const std::string data = Gzip(html) + Gzip("") + Gzip(html + html);
  const std::string want = html + html + html;
  for (size_t piece : {1u, 2u, 3u, 7u, 10u, 64u}) {
    SCOPED_TRACE(piece);
    // A fresh inflater is used for each piece size, because each one is finished once.
    GzipInflater inflater(1 << 20);
    for (size_t at = 0; at < data.size(); at += piece) {
      inflater.Feed(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(inflater.Finish().view(), want);
  }
  GzipInflater cut(1 << 20);
  // Dropping only the final byte cuts the last member's trailer; Feed accepts this and Finish must
  // reject it.
  cut.Feed(std::string_view(data).substr(0, data.size() - 1));
  EXPECT_THROW((void)cut.Finish(), RuntimeError) << "the last byte missing";
}

TEST(PageGzipTest, LimitCountsInflatedBytes) {
  const std::string text(1000, 'a');
  EXPECT_EQ(InflateError(Gzip(text), 1000), 0) << "exactly the limit";
  // 999 is one short of the 1000 inflated bytes, even though the compressed form is far smaller.
  EXPECT_EQ(InflateError(Gzip(text), 999), kErrOverflow);
  EXPECT_EQ(InflateError(Gzip(""), 0), 0);
  EXPECT_EQ(InflateError(Gzip("x"), 0), kErrOverflow);
  // 1999 lets the first 1000-byte member through; the second takes the total to 2000, which passes
  // the limit.
  EXPECT_EQ(InflateError(Gzip(text) + Gzip(text), 1999), kErrOverflow)
      << "over the limit only in the second member";
}

TEST(PageGzipTest, BombEndsAtTheLimit) {
  // 64 MiB of zeros compress to about 64 KiB; with a 1 MiB limit only
  // about that much is ever inflated or held.
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper.
  ASSERT_EQ(
      deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
      Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string bomb(1 << 20, '\0');
  // The whole compressed output must fit in this 1 MiB buffer, and the ASSERT_LT below checks that
  // it did.
  zs.next_out = reinterpret_cast<Bytef*>(bomb.data());
  zs.avail_out = static_cast<uInt>(bomb.size());
  for (int k = 0; k < 64; ++k) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(zeros.size());
    // There are 64 passes of 1 MiB of zeros. Only the last uses Z_FINISH and must end the stream;
    // the others must return Z_OK.
    ASSERT_EQ(deflate(&zs, k == 63 ? Z_FINISH : Z_NO_FLUSH),
              k == 63 ? Z_STREAM_END : Z_OK);
  }
  // total_out is the compressed size, so the buffer is cut down to the bytes actually written.
  bomb.resize(zs.total_out);
  deflateEnd(&zs);
  ASSERT_LT(bomb.size(), 1u << 20);
  // 64 MiB of output against a 1 MiB limit must stop with kErrOverflow rather than be inflated in
  // full.
  EXPECT_EQ(InflateError(bomb, 1 << 20), kErrOverflow);
}

TEST(PageGzipTest, TruncatedOrCorruptDataIsError75) {
  const std::string good = Gzip("<a href=\"b.html\">b</a> and some more text");
  struct Case {
    std::string page;
    const char* why;
  };
  std::string bad_crc = good;
  // In a gzip trailer the CRC-32 comes before the four-byte length, so size - 8 is the first CRC
  // byte and the last byte belongs to the length.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string bad_method = good;
  // Byte 2 of the gzip header names the compression method, and 7 is not deflate.
  bad_method[2] = 7;
  std::string bad_data = good;
  // Byte 12 lies past the fixed ten-byte header.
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
    // Every case, truncated or corrupt, gives the same error number; only the description differs,
    // as the next test checks.
    EXPECT_EQ(InflateError(c.page, 1 << 20), kErrPathFileAccess);
  }
}

TEST(PageGzipTest, FailureSaysWhetherDataIsTruncatedOrCorrupt) {
  const std::string good = Gzip("<a href=\"b.html\">b</a> and some more text");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_data = good;
  bad_data[12] = '\xff';
  struct Case {
    std::string page;
    std::string_view description;
    const char* why;
  };
  // Input that stops inside a member is truncated, even a member begun by just the magic bytes.
  // Input whose checksum or deflate data contradicts the format is corrupt, and so are trailing
  // bytes that start no member.
  const Case cases[] = {
      {"\x1f\x8b", kTruncatedGzip, "the magic bytes alone"},
      {good.substr(0, good.size() / 2), kTruncatedGzip, "cut in the data"},
      {good.substr(0, good.size() - 1), kTruncatedGzip, "cut in the trailer"},
      {good + "\x1f\x8b", kTruncatedGzip, "a second member cut off"},
      {bad_crc, kCorruptGzip, "wrong checksum"},
      {bad_data, kCorruptGzip, "bad deflate data"},
      {good + "trailing", kCorruptGzip, "bytes after the member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(InflateFailure(c.page), c.description);
  }
}

}  // namespace
}  // namespace quenlaris::platform
