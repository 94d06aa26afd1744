/*
 * Checks the text of wall times: fraction digits, instants before 1970 and zone offsets. Each
 * change of TZ needs a tzset to take effect.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zq::base {
namespace {

TEST(FormatTime, WritesTheDefaultFormInLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  WallTime t = FakeClock::DefaultStart();
  EXPECT_EQ(FormatTime(t), "2024-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatTime(t + std::chrono::milliseconds(500)), "2024-01-01 00:00:00.5 +0000 UTC");
  EXPECT_EQ(FormatTime(t + std::chrono::nanoseconds(1)), "2024-01-01 00:00:00.000000001 +0000 UTC");
  // The fraction counts upward even before the epoch: -1ns is second -1 plus 999999999ns.
  EXPECT_EQ(FormatTime(FromUnixNano(-1)), "1969-12-31 23:59:59.999999999 +0000 UTC");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2023-12-31 19:00:00 -0500 EST");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zq::base
