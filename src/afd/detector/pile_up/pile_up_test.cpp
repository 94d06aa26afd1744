/*
 * Checks that the pile-up detector needs 60 unbroken observations at its threshold before it
 * reports, and that one low or NaN reading starts the count over.
 */
#include "afd/detector/pile_up/pile_up.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zq::afd::detector::pile_up {
namespace {

TEST(PileUp, FaultFromTheSixtiethSecondAtOrAbove100) {
  Detector d;
  for (int i = 1; i < 60; ++i) EXPECT_FALSE(d.Update(0, 100)) << i;
  std::optional<Fault> f = d.Update(0, 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 10);
  EXPECT_EQ(f->Duration, 0);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 100.000000}");
  f = d.Update(0, 150);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Severity, 15);
}

TEST(PileUp, ALowerSecondResetsTheCount) {
  for (double low : {99.9, double(NAN)}) {
    Detector d;
    for (int i = 0; i < 59; ++i) EXPECT_FALSE(d.Update(0, 100));
    EXPECT_FALSE(d.Update(0, low));
    // The low second left the count at 0, so 59 more seconds stay silent and the 60th reports.
    for (int i = 1; i < 60; ++i) EXPECT_FALSE(d.Update(0, 100)) << i;
    EXPECT_TRUE(d.Update(0, 100));
  }
}

}  // namespace
}  // namespace zq::afd::detector::pile_up
