/*
 * Checks that a seed fixes the sequence, that a test source feeds all three kinds of draw, and
 * that results stay in range.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::base {
namespace {

std::vector<uint64_t> Draw(int n) {
  std::vector<uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(RandomUint64());
  return out;
}

TEST(Random, TheSameSeedGivesTheSameSequence) {
  SeedRandom(42);
  const auto a = Draw(5);
  SeedRandom(42);
  EXPECT_EQ(Draw(5), a);
  SeedRandom(43);
  EXPECT_NE(Draw(5), a);
}

TEST(Random, ATestSourceReplacesTheGenerator) {
  uint64_t next = 10;
  // The lambda refers to the local `next`, so the source must be removed before this test returns.
  SetRandomSourceForTest([&] { return next++; });
  EXPECT_EQ(RandomUint64(), 10u);
  // The value 11 is below the rejection limit, so this takes one draw and leaves 12 for the next.
  EXPECT_EQ(RandomInt63n(7), 11 % 7);
  EXPECT_EQ(RandomFloat64(), 0.0);  // 12 >> 11 is 0
  SetRandomSourceForTest(nullptr);
  SeedRandom(1);
  for (int i = 0; i < 1000; ++i) {
    const int64_t v = RandomInt63n(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    const double f = RandomFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  EXPECT_EQ(RandomInt63n(0), 0);
}

}  // namespace
}  // namespace zq::base
