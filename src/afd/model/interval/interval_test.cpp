/*
 * Checks that both bounds belong to the interval and that undefined bounds match no value.
 */
#include "afd/model/interval/interval.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zq::afd::model::interval {
namespace {

TEST(Interval, BoundsAreClosed) {
  Interval i{1, 3};
  EXPECT_TRUE(i.Contains(1));
  EXPECT_TRUE(i.Contains(3));
  EXPECT_FALSE(i.Above(3));
  EXPECT_TRUE(i.Above(3.5));
  EXPECT_TRUE(i.Below(0.5));
  EXPECT_FALSE(i.Below(1));
  EXPECT_EQ(i.String(), "(1.000000, 3.000000)");
}

TEST(Interval, UndefinedBoundsHoldNothing) {
  Interval i{NAN, NAN};
  // Comparisons with NaN are false, so all three checks fail without a special case.
  EXPECT_FALSE(i.Contains(0));
  EXPECT_FALSE(i.Above(1e300));
  EXPECT_FALSE(i.Below(-1e300));
  EXPECT_EQ(i.String(), "(NaN, NaN)");
}

}  // namespace
}  // namespace zq::afd::model::interval
