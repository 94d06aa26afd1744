/*
 * Checks the prime bitmap, the search for consecutive primes and the sketch row lengths. Trial
 * division in IsPrime is the independent reference: one test compares it with single bits, another
 * with whole result lists. Hand-worked cases then cover word boundaries, the end of the table and
 * sizes it cannot serve.
 */
#include "core/stats/sketch/lastseen/primes.h"

#include <gtest/gtest.h>

namespace zq::core::stats::sketch::lastseen {
namespace {

bool IsPrime(uint32_t n) {
  if (n < 2) return false;
  // d * d stays within 32 bits because the tests pass only values within the table's range, about
  // 1.5 million at most.
  for (uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

TEST(PrimeBitmap, MarksExactlyTheOddPrimes) {
  // A word covers 128 consecutive integers but holds only the 64 odd ones. For example, 131 is
  // word 1, bit (131 % 128) / 2 = 1.
  auto bits = PrimeBitmap();
  ASSERT_EQ(bits.size(), kPrimeWords);
  auto marked = [&](uint32_t odd) { return (bits[odd / 128] >> ((odd % 128) / 2)) & 1; };
  // Every odd number at both ends of the table, and a stride through the middle.
  for (uint32_t n = 1; n < 200000; n += 2) ASSERT_EQ(marked(n), IsPrime(n)) << n;
  for (uint32_t n = 1300001; n <= kPrimeLimit; n += 2) ASSERT_EQ(marked(n), IsPrime(n)) << n;
  // The step 2 * 97 is even, so n stays odd as marked requires.
  for (uint32_t n = 200001; n < 1300001; n += 2 * 97) ASSERT_EQ(marked(n), IsPrime(n)) << n;
  EXPECT_TRUE(IsPrime(kLargestPrime));
  for (uint32_t n = kLargestPrime + 2; n <= kPrimeLimit; n += 2) EXPECT_FALSE(marked(n)) << n;
}

TEST(GetPrimesFrom, WorkedCases) {
  using V = std::vector<uint32_t>;
  struct Case {
    uint32_t from;
    int count;
    V want;
  } cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 7, {2, 3, 5, 7, 11, 13, 17}},
      {1, 3, {2, 3, 5}},
      {2, 1, {2}},
      {3, 2, {3, 5}},
      {10, 3, {11, 13, 17}},
      {11, 1, {11}},
      {0, 0, {}},
      {10, 0, {}},
      {1498112, 0, {}},
      {10, -1, {}},
      {127, 2, {127, 131}},  // crosses a word boundary
      {128, 1, {131}},
      {10715, 7, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {1429, 7, {1429, 1433, 1439, 1447, 1451, 1453, 1459}},
      {1497983, 1, {1497983}},
      {1498000, 7, {1498001, 1498009, 1498027, 1498073, 1498097}},
      {1498098, 1, {}},
      {1498112, 1, {}},
      {0xFFFFFFFE, 3, {}},
      {0xFFFFFFFF, 3, {}},
  };
  // A request that runs off the table yields a shorter list: from 1498000, seven are asked for and
  // five come back.
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.from, c.count), c.want) << "from " << c.from << " count " << c.count;
  }
}

TEST(GetPrimesFrom, AgreesWithTrialDivision) {
  for (uint32_t from = 0; from < 3000; from += 7) {
    std::vector<uint32_t> want;
    // The loop has no upper bound on n; it ends once nine primes are found.
    for (uint32_t n = from; want.size() < 9; ++n)
      if (IsPrime(n)) want.push_back(n);
    EXPECT_EQ(GetPrimesFrom(from, 9), want) << from;
  }
}

}  // namespace
}  // namespace zq::core::stats::sketch::lastseen

namespace zq::core::stats::sketch::lastseen {
namespace {

// The first row is the first prime at or above ceil(10n / 7): 7500 gives 10715, hence 10723. At
// 1048589 fewer than seven primes remain, so the answer is empty, not a partial list.
TEST(SeenSetRowLengths, SizesRowsFromTenSeventhsOfTheKeys) {
  using V = std::vector<uint32_t>;
  struct Case {
    int64_t n;
    V want;
  } cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {1, {2, 3, 5, 7, 11, 13, 17}},
      {1000, {1429, 1433, 1439, 1447, 1451, 1453, 1459}},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {-1, {}},
      {1048589, {}},
      {int64_t{1} << 62, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SeenSetRowLengths(c.n), c.want) << c.n;
  auto big = SeenSetRowLengths(1048588);
  ASSERT_EQ(big.size(), 7u);
  EXPECT_EQ(big[0], 1497983u);
}

}  // namespace
}  // namespace zq::core::stats::sketch::lastseen
