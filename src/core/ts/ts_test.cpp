#include "core/ts/ts.h"

#include "base/clock.h"

#include <gtest/gtest.h>

namespace zq::core::ts {
namespace {

TEST(RandomlyWithinNext, HashesTheBigEndianInstantPlusFirstSeed) {
  // MD5 of four zero bytes begins f1 d3 ff 84: 4057202564 mod 60 = 44.
  EXPECT_EQ(RandomlyWithinNext(0, 60), 44u);
  EXPECT_EQ(RandomlyWithinNext(100, 60, {7, 9}), RandomlyWithinNext(100, 60, {7}));
  EXPECT_NE(RandomlyWithinNext(100, 60, {7}), RandomlyWithinNext(100, 60));
  // t + seed wraps before hashing: the same four zero bytes.
  EXPECT_EQ(RandomlyWithinNext(4294967295u, 60, {1}), static_cast<Ts>(4294967295u + 44u));
  for (Ts t = 1000; t < 1100; ++t) {
    Ts r = RandomlyWithinNext(t, 37, {3});
    EXPECT_GE(r, t);
    EXPECT_LT(r, t + 37);
  }
}

TEST(RandomlyWithin, IsStableAcrossOnePeriod) {
  Ts want = RandomlyWithinNext(120, 60);
  for (Ts t = 120; t < 180; ++t) EXPECT_EQ(RandomlyWithin(t, 60), want) << t;
  EXPECT_NE(RandomlyWithinNext(120, 60), RandomlyWithinNext(121, 60));
}

TEST(Ts, CalendarOperations) {
  struct Case {
    Ts got, want;
  } cases[] = {
      {Ceil(120, 60), 120},
      {Ceil(121, 60), 180},
      {Floor(179, 60), 120},
      {Yesterday(86400 * 5 + 10), 86400 * 4},
      {Tomorrow(86400 * 5 + 10), 86400 * 6},
      // Within the first day, t - 86400 wraps before flooring.
      {Yesterday(10), static_cast<Ts>(static_cast<Ts>(10u - 86400u) - static_cast<Ts>(10u - 86400u) % 86400)},
      {Add(4294967295u, 2), 1},
      {Sub(1, 2), 4294967295u},
      {Ceil(4294967290u, 60), static_cast<Ts>(4294967290u + 60 - 4294967290u % 60)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Ts, TimeAndFromTimeRoundTrip) {
  auto t = Time(1700000000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 1700000000);
  EXPECT_EQ(FromTime(t + std::chrono::milliseconds(999)), 1700000000u);
  // Read as unsigned: the top half of the range is after 2038.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(Time(4294967295u).time_since_epoch()).count(),
            4294967295LL);
  Ts now = Now();
  EXPECT_GT(now, 1700000000u);
}

}  // namespace
}  // namespace zq::core::ts

namespace zq::core::ts {
namespace {

TEST(Ts, NowReadsTheDefaultClock) {
  base::FakeClock clock(Time(1700000000) + std::chrono::milliseconds(700));
  base::ScopedDefaultClock use(clock);
  EXPECT_EQ(Now(), 1700000000u);
  clock.Advance(std::chrono::milliseconds(300));
  EXPECT_EQ(Now(), 1700000001u);
}

}  // namespace
}  // namespace zq::core::ts
