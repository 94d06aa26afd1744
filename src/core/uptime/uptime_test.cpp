/*
 * Steps a counter through fake time and checks the count after each step, then reads the
 * process-wide counter once.
 */
#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

namespace zq::core::uptime {
namespace {

using namespace std::chrono_literals;

TEST(Counter, CountsWholeSecondsAfterTheFirstTwo) {
  base::FakeClock clock;
  Counter c(clock);
  ASSERT_TRUE(clock.AwaitParked(1));
  EXPECT_EQ(c.Seconds(), 1u);
  clock.Advance(1500ms);  // the first tick, at 1 s, does not count
  ASSERT_TRUE(clock.AwaitParked(1));
  EXPECT_EQ(c.Seconds(), 1u);
  clock.Advance(500ms);
  ASSERT_TRUE(clock.AwaitParked(1));
  EXPECT_EQ(c.Seconds(), 2u);
  // Eight more ticks, at 3 s through 10 s, take the count from 2 to 10.
  for (int i = 0; i < 8; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(clock.AwaitParked(1));
  }
  clock.Advance(200ms);
  EXPECT_EQ(c.Seconds(), 10u);  // 10.2 s after start
}

TEST(Seconds, IsNeverZero) { EXPECT_GE(Seconds(), 1u); }

}  // namespace
}  // namespace zq::core::uptime
