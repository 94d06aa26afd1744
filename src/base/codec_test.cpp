/*
 * Checks the codecs against fixed digests and encodings, by round trips, and with input that must
 * be refused. Gzip gets truncated, foreign, empty and oversized data.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

namespace zq::base {
namespace {

TEST(Md5, KnownDigests) {
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The explicit length is needed, since a plain literal would end at its first zero byte.
  auto d = Md5(std::string("\0\0\0\0", 4));
  EXPECT_EQ(d[0], 0xf1);
  EXPECT_EQ(d[3], 0x84);
}

TEST(Crc64, IsTheXzVariant) {
  EXPECT_EQ(Crc64("123456789"), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64Update(Crc64("1234"), "56789"), Crc64("123456789"));
}

TEST(Base64, RoundTripsAndPads) {
  // The lengths cover both kinds of padding and none; the last row adds bytes above 0x7f and the
  // alphabet's final character.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out);
    auto r = Base64Decode(c.out);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.in);
  }
  // One failure each: a wrong length, data after padding, and a character outside the alphabet.
  EXPECT_FALSE(Base64Decode("Zm9").ok());
  EXPECT_FALSE(Base64Decode("Zm=v").ok());
  EXPECT_FALSE(Base64Decode("Z!9v").ok());
}

TEST(Gzip, RoundTripsAndRejectsCorruptOrOversizedData) {
  std::string text(100000, 'x');
  auto z = GzipCompress(text);
  ASSERT_TRUE(z.ok());
  EXPECT_LT(z.value().size(), 1000u);
  EXPECT_EQ(static_cast<unsigned char>(z.value()[0]), 0x1f);
  auto back = GzipDecompress(z.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), text);
  // Two members concatenated decode as one stream.
  auto two = GzipDecompress(GzipCompress("ab").value() + GzipCompress("cd").value());
  EXPECT_EQ(two.value(), "abcd");
  EXPECT_FALSE(GzipDecompress(z.value().substr(0, z.value().size() / 2)).ok());
  EXPECT_FALSE(GzipDecompress("not gzip").ok());
  EXPECT_FALSE(GzipDecompress(z.value(), 1000).ok());
  EXPECT_FALSE(GzipDecompress("").ok());
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  RandomBytes(a);
  RandomBytes(b);
  EXPECT_NE(a, b);
  // 4096 / 256 gives the expected 16; a run of 64 or more unfilled bytes would break the limit.
  size_t zeros = 0;
  for (auto x : a) zeros += x == 0;
  EXPECT_LT(zeros, 64u);  // ~16 expected
}

}  // namespace
}  // namespace zq::base
