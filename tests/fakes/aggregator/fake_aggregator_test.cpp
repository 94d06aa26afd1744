#include "tests/fakes/aggregator/fake_aggregator.h"

#include <gtest/gtest.h>

namespace zq::tests::fakes::aggregator {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Host 7, timestamp 1600000000, one entry: 'a' = 1.0, type 'g'.
const std::string kFrame = Unhex("001b0001" "0000000000000007" "5f5e1000" "3ff0000000000000" "67" "01" "61");

TEST(FakeDecoder, Frames) {
  std::vector<Metric> got;
  base::Result<size_t> n = DecodeFrame(kFrame, got);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 27u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FormatMetric(got[0]), "7 1600000000 a 1 g");

  // A partial frame waits for more bytes; a lying header is an error.
  EXPECT_EQ(*DecodeFrame(kFrame.substr(0, 20), got), 0u);
  std::string bad = kFrame;
  bad[3] = 2;  // two entries announced, one present
  EXPECT_FALSE(DecodeFrame(bad, got).ok());
  bad = kFrame;
  bad[25] = 5;  // name runs past the frame
  EXPECT_FALSE(DecodeFrame(bad, got).ok());
}

TEST(FakeDecoder, TextLinesAndDatagrams) {
  std::vector<Metric> got;
  ASSERT_TRUE(DecodeDatagram("12 mysql.status.questions 1234 d\nm 2.5us t\n", got).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(FormatMetric(got[0]), "12 0 mysql.status.questions 1234 d");
  EXPECT_EQ(FormatMetric(got[1]), "0 0 m 2500 t");
  EXPECT_FALSE(DecodeTextLine("only two", got).ok());
  EXPECT_FALSE(DecodeTextLine("m 25 t", got).ok());
  EXPECT_FALSE(DecodeTextLine("-1 m 1 g", got).ok());
  ASSERT_TRUE(DecodeDatagram(kFrame, got).ok());
  EXPECT_TRUE(got.back().Binary);
}

}  // namespace
}  // namespace zq::tests::fakes::aggregator
