/*
 * Exercises the plain last-seen sketch through its public calls: sizing, storing, shared cells,
 * shared handles and diagnostics. The collision tests use the smallest sketch, whose rows are 2 to
 * 17 cells long, so that a key's cells can be worked out by hand. Larger sizes are used where
 * small keys must stay apart.
 */
#include "core/stats/sketch/lastseen32/sketch.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errors.h"

namespace zq::core::stats::sketch::lastseen32 {
namespace {

// Capacity is the total cell count divided by 10, rounded down. For 120 the rows add up to 1313,
// giving 131; for 1 they add up to 58, giving 5, well above the size asked for.
TEST(Lastseen32, RowsAndCapacityFollowTheSeenSetLengths) {
  struct Case {
    int64_t n;
    std::array<uint32_t, 7> rows;
    int64_t capacity;
  };
  const Case cases[] = {
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}, 7522},
      {120, {173, 179, 181, 191, 193, 197, 199}, 131},
      {1, {2, 3, 5, 7, 11, 13, 17}, 5},
  };
  for (const auto& c : cases) {
    Sketch s = NewSketch(c.n);
    EXPECT_EQ(s.RowLengths(), c.rows) << c.n;
    EXPECT_EQ(s.Capacity(), c.capacity) << c.n;
  }
}

TEST(Lastseen32, UnsupportedSizeIsAnInternalFailure) {
  EXPECT_THROW(NewSketch(1048589), base::InternalFailure);
  EXPECT_THROW(NewSketch(0), base::InternalFailure);
  // The largest size is still accepted; one more entry fails above.
  EXPECT_EQ(NewSketch(kMaxEntries).RowLengths()[0], 1497983u);
}

TEST(Lastseen32, StoresLooksUpAndResets) {
  Sketch s = NewSketch(100);
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_FALSE(s.Update(42, 100));
  EXPECT_EQ(s.Lookup(42), 100u);
  // The key's own earlier store filled all seven cells, so the second Update answers true.
  EXPECT_TRUE(s.Update(42, 101));
  EXPECT_EQ(s.Lookup(42), 101u);
  s.Reset();
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_FALSE(s.Update(42, 1));

  // A second sketch shows that LookupAndUpdate returns the value from before its own store: 0,
  // then 5.
  Sketch fresh = NewSketch(100);
  EXPECT_EQ(fresh.LookupAndUpdate(7, 5), 0u);
  EXPECT_EQ(fresh.Lookup(7), 5u);
  EXPECT_EQ(fresh.LookupAndUpdate(7, 6), 5u);
  EXPECT_EQ(fresh.Lookup(7), 6u);
}

TEST(Lastseen32, KeysThatShareEveryCellSeeEachOthersValue) {
  Sketch s = NewSketch(1);
  // The product of all seven lengths leaves remainder 0 in each row.
  const uint64_t other = 2ull * 3 * 5 * 7 * 11 * 13 * 17;  // cell 0 of every row, as key 0
  s.Update(0, 9);
  EXPECT_EQ(s.Lookup(other), 9u);
  EXPECT_TRUE(s.Update(other, 10));
  // Key 1 takes cell 1 of every row: no cell in common.
  EXPECT_EQ(s.Lookup(1), 0u);
  // A smaller value stored into one shared cell becomes the answer.
  s.Update(2, 4);  // cell 0 of row 2
  // Storing 10 under the other key replaced the 9 in every cell, so key 0 now reads one 4 and six
  // 10s.
  EXPECT_EQ(s.Lookup(0), 4u);
}

TEST(Lastseen32, CopiesShareTheCells) {
  Sketch a = NewSketch(10);
  Sketch b = a;
  b.Update(5, 77);
  EXPECT_EQ(a.Lookup(5), 77u);
}

TEST(Lastseen32, CountDistinctCountsValuesAfterSince) {
  Sketch s = NewSketch(1000);
  // 1, 2 and 3 collide in no row of this size.
  for (uint64_t k : {1, 2, 3}) s.Update(k, 7);
  EXPECT_EQ(s.CountDistinct(0), 3);
  // The comparison is strict: a value equal to since is left out.
  EXPECT_EQ(s.CountDistinct(7), 0);
  s.Update(4, 8);
  EXPECT_EQ(s.CountDistinct(7), 1);
  // Value 7 contributes 3 and value 8 contributes 1.
  EXPECT_EQ(s.CountDistinct(0), 4);
}

// Key 1 has remainder 1 in every row, so the 7 stands second on each line.
TEST(Lastseen32, StringListsEveryRow) {
  Sketch s = NewSketch(1);
  s.Update(1, 7);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 7]\nModulus 3: [0 7 0]\nModulus 5: [0 7 0 0 0]\nModulus 7: [0 7 0 0 0 0 0]\n"
            "Modulus 11: [0 7 0 0 0 0 0 0 0 0 0]\nModulus 13: [0 7 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace zq::core::stats::sketch::lastseen32
