/*
 * Checks both averages on short runs of samples whose results can be worked out by hand.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace zq::ewma {
namespace {

TEST(SimpleEWMA, TakesTheFirstSampleThenDecaysOverThirty) {
  SimpleEWMA a;
  a.Add(5);
  EXPECT_EQ(a.Value(), 5);
  a.Add(36);
  // 36 × 2/31 + 5 × 29/31 = 217/31 = 7.
  EXPECT_DOUBLE_EQ(a.Value(), 7);
  EXPECT_EQ(a.Value(), 36 * 0.06451612903225806 + 5 * 0.935483870967742);
}

TEST(SimpleEWMA, ZeroCountsAsNoAverageYet) {
  SimpleEWMA a;
  a.Add(0);
  EXPECT_EQ(a.Value(), 0);
  // The average is still 0, so 12 is taken whole and not weighted by 2/31.
  a.Add(12);
  EXPECT_EQ(a.Value(), 12);
  a.Set(3);
  EXPECT_EQ(a.Value(), 3);
}

TEST(VariableEWMA, WarmsUpOverTenSamples) {
  VariableEWMA a(0.5);
  for (int i = 0; i < 10; ++i) {
    a.Add(1);
    EXPECT_EQ(a.Value(), 0) << i;
  }
  a.Add(3);
  EXPECT_EQ(a.Value(), 2);  // 1 × 0.5 + 3 × 0.5
  a.Add(4);
  EXPECT_EQ(a.Value(), 3);
}

TEST(VariableEWMA, SetEndsTheWarmUp) {
  VariableEWMA a(0.5);
  a.Set(9);
  EXPECT_EQ(a.Value(), 9);
  a.Add(1);
  EXPECT_EQ(a.Value(), 5);
}

TEST(VariableEWMA, DecayOfOneFollowsTheLatestSample) {
  VariableEWMA a(1);
  // With a decay of 1 the old average has weight 0, so these samples leave no trace.
  for (int i = 0; i < 10; ++i) a.Add(100);
  a.Add(7);
  EXPECT_EQ(a.Value(), 7);
  a.Add(8);
  EXPECT_EQ(a.Value(), 8);
}

}  // namespace
}  // namespace zq::ewma
