/*
 * Checks the rate arithmetic and the cases that yield 0, using readings whose rates are exact in
 * floating point so that plain equality works.
 */
#include "core/telemetry/timeseries/deriver.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zq::core::telemetry::timeseries {
namespace {

// (160 - 100) / 3 = 20; the drop to 150 yields 0 but becomes the base, so the next rate is (170 -
// 150) / 2 = 10.
TEST(Deriver, WorkedSequenceYieldsZeroOnFirstReadingAndOnReset) {
  struct Step {
    double x;
    ts::Ts t;
    double rate;
  } steps[] = {{100, 10, 0}, {160, 13, 20}, {150, 14, 0}, {170, 16, 10}};
  Deriver d;
  for (const auto& s : steps) {
    EXPECT_EQ(d.Add(s.x, s.t), s.rate) << s.x << "@" << s.t;
    EXPECT_EQ(d.CurrentTs(), s.t);
  }
  EXPECT_EQ(d.Wrap(), (DeriverWrap{{170, 16}}));
}

TEST(Deriver, SameTimeTwiceYieldsZeroButStoresTheValue) {
  Deriver d;
  d.Add(10, 100);
  EXPECT_EQ(d.Add(50, 100), 0);
  // Derived from the stored 50, not from 10: (60 - 50) / 1.
  EXPECT_EQ(d.Add(60, 101), 10);
}

TEST(Deriver, DerivativeChangesNothingWhileAddDoes) {
  Deriver d;
  d.Add(10, 100);
  EXPECT_EQ(d.Derivative(30, 102), 10);
  EXPECT_EQ(d.Derivative(30, 102), 10);
  EXPECT_EQ(d.Add(30, 102), 10);
  EXPECT_EQ(d.Add(30, 102), 0);
}

TEST(Deriver, AdvanceMovesTheTimeAndKeepsTheValue) {
  Deriver d;
  d.Add(10, 100);
  d.Advance(110);
  EXPECT_EQ(d.CurrentTs(), 110u);
  EXPECT_EQ(d.Add(20, 110), 0);
  d.Advance(120);
  // The base is 20 at the advanced time 120, so (40 - 20) / 4 = 5.
  EXPECT_EQ(d.Add(40, 124), 5);
}

TEST(Deriver, NaNAndEarlierTimesYieldZero) {
  Deriver d;
  d.Add(10, 100);
  EXPECT_EQ(d.Derivative(std::nan(""), 105), 0);
  EXPECT_EQ(d.Derivative(20, 99), 0);
  d.Add(std::nan(""), 105);
  // The stored NaN makes this rate 0 too, but 20 replaces it, so the next is (26 - 20) / 3 = 2.
  EXPECT_EQ(d.Add(20, 106), 0);
  EXPECT_EQ(d.Add(26, 109), 2);
}

TEST(Deriver, WrapRoundTripsTheState) {
  Deriver a;
  a.Add(100, 10);
  Deriver b;
  b.Unwrap(a.Wrap());
  EXPECT_EQ(b.Add(160, 13), 20);
}

}  // namespace
}  // namespace zq::core::telemetry::timeseries
