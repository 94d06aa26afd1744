/*
 * Checks the smoothing arithmetic step by step with small numbers that can be followed by hand.
 * Expected values that involve the decay are written as the same expressions the model evaluates,
 * because they are compared exactly.
 */
#include "afd/model/ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zq::afd::model::ewma {
namespace {

// The error decay that both stall configurations use.
constexpr double kDecay = 0.036866359447004630;

TEST(EwmaModel, FirstObservationOnlySetsTheLevel) {
  Model m(0.01, 0, kDecay, 2.1);
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  // One observation leaves the trend undefined, and level plus NaN makes both bounds NaN.
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Upper()));
  EXPECT_EQ(m.Coverage(), 0);
  EXPECT_TRUE(std::isnan(m.SquareError()));
}

// The worked case: alpha 0.5, beta 0, observations 10, 14, 12.
TEST(EwmaModel, WorkedCaseWithWholeMultipliers) {
  for (double mult : {1.0, 2.0, 3.0}) {
    Model m(0.5, 0, kDecay, mult);
    m.Update(10);
    m.Update(14);
    EXPECT_EQ(m.Level(), 12);
    EXPECT_EQ(m.Trend(), 0);
    EXPECT_EQ(m.ErrorBelow(), 16);
    EXPECT_EQ(m.ErrorAbove(), 16);
    EXPECT_EQ(m.Coverage(), 0);
    EXPECT_EQ(m.PredictionInterval().Lower(), 12 - 4 * mult);
    EXPECT_EQ(m.PredictionInterval().Upper(), 12 + 4 * mult);

    // The forecast is 12, so this is a hit: coverage becomes 0.5 * 1 + 0.5 * 0. An observation
    // equal to the forecast counts as below it, so only the lower error decays.
    m.Update(12);
    EXPECT_EQ(m.Coverage(), 0.5);
    EXPECT_EQ(m.ErrorAbove(), 16);
    EXPECT_EQ(m.ErrorBelow(), (1 - kDecay) * 16);
    EXPECT_EQ(m.Level(), 12);
  }
}

TEST(EwmaModel, SecondObservationSetsTrendOnlyWithBeta) {
  Model m(0.5, 0.25, kDecay, 2);
  m.Update(10);
  m.Update(14);
  // Level 12, trend beta * (x - L) = 0.25 * 2.
  EXPECT_EQ(m.Trend(), 0.5);
  // Forecast 12.5; an observation above it moves only the upper error.
  m.Update(20);
  EXPECT_EQ(m.ErrorBelow(), 16);
  EXPECT_EQ(m.ErrorAbove(), (1 - kDecay) * 16 + kDecay * 7.5 * 7.5);
  // The level is blended from the forecast 12.5, not the old level 12, giving 16.25; the trend
  // becomes 0.375 + 0.25 * 4.25 = 1.4375.
  const double level = 0.5 * 12.5 + 0.5 * 20;
  EXPECT_EQ(m.Level(), level);
  EXPECT_EQ(m.Trend(), 0.75 * 0.5 + 0.25 * (level - 12));
}

TEST(EwmaModel, IntervalRoundsErrorUnitsAndBoundsOutward) {
  Model m(0.5, 0, kDecay, 2.5);
  m.Update(10);
  m.Update(12.5);  // level 11.25, errors 6.25: error unit ceil(2.5) = 3
  // The half-width is 7.5, so 3.75 and 18.75 round outward to 3 and 19.
  EXPECT_EQ(m.PredictionInterval().Lower(), std::floor(11.25 - 3 * 2.5));
  EXPECT_EQ(m.PredictionInterval().Upper(), std::ceil(11.25 + 3 * 2.5));
  // An observation outside the interval lowers the coverage.
  m.Update(100);
  // The miss adds nothing, and the coverage was still 0 after two observations.
  EXPECT_EQ(m.Coverage(), 0);
}

TEST(EwmaModel, StringShowsParametersAndState) {
  Model m(0.5, 0, kDecay, 2);
  m.Update(10);
  m.Update(14);
  EXPECT_EQ(m.String(), "(a=0.5000, b=0.0000, m=2.0000){l=12.0000 t=0.0000 e=(16.0000, 16.0000) c=0.0000}");
}

}  // namespace
}  // namespace zq::afd::model::ewma
