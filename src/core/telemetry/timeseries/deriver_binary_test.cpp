/*
 * Checks the saved form of a deriver against bytes written by Go, in both directions, and then the
 * zero state and damaged input. Deriver state is compared through Wrap, which exposes the previous
 * value and time.
 */
#include "core/telemetry/timeseries/deriver_binary.h"

#include <gtest/gtest.h>

namespace zq::core::telemetry::timeseries {
namespace {

// Written by Go's encoding/gob for DeriverWrap{DeriverPrivate{170, 16}}.
const std::string kGoState = [] {
  const char* hex =
      "26ff810301010b446572697665725772617001ff8200010101075072697661746501ff8400000033ff83"
      "0301010e446572697665725072697661746501ff8400010201075072657656616c010800010650726576547301060000000cff8201"
      "01fd40654001100000";
  std::string digits(hex);
  std::string out;
  // Each pair of hex digits becomes one byte, for example "ff" gives 0xFF.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}();

TEST(DeriverBinary, StateMatchesGoAndReadsBack) {
  Deriver d;
  d.Add(100, 10);
  d.Add(170, 16);
  auto bytes = MarshalBinary(d);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(*bytes, kGoState);
  Deriver back;
  ASSERT_FALSE(UnmarshalBinary(back, kGoState));
  EXPECT_EQ(back.Wrap(), d.Wrap());
  // The restored state continues the series: (176 - 170) / (19 - 16) = 2.
  EXPECT_EQ(back.Add(176, 19), 2);
}

TEST(DeriverBinary, ZeroStateRoundTrips) {
  Deriver d;
  auto bytes = MarshalBinary(d);
  ASSERT_TRUE(bytes.ok());
  Deriver back;
  // Start from a nonzero state, so that the test fails unless decoding really overwrites it with
  // zeros.
  back.Add(5, 5);
  ASSERT_FALSE(UnmarshalBinary(back, *bytes));
  EXPECT_EQ(back.Wrap(), DeriverWrap{});
}

TEST(DeriverBinary, BadBytesLeaveTheStateAlone) {
  Deriver d;
  d.Add(7, 3);
  // Empty, truncated and malformed streams; the explicit length 4 keeps the zero byte, which would
  // otherwise end the string.
  for (std::string bad : {std::string(), kGoState.substr(0, kGoState.size() - 3), std::string("\x03\x04\x00\x02", 4)}) {
    EXPECT_TRUE(UnmarshalBinary(d, bad));
    EXPECT_EQ(d.Wrap(), (DeriverWrap{{7, 3}}));
  }
}

}  // namespace
}  // namespace zq::core::telemetry::timeseries
