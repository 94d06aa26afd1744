/*
 * Exercises the set sketch from sizing and fingerprints to grading, counting, reset and text
 * output. Size 0 gives seven rows with 58 slots in all, small enough to force collisions and to
 * fill completely. Sizes of 1000 and more keep the small keys used here in separate slots, so
 * their grades and counts are exact. Make unwraps the result of NewSketch for the tests that
 * expect success.
 */
#include "core/stats/sketch/set/sketch.h"

#include <gtest/gtest.h>

namespace zq::core::stats::sketch::set {
namespace {

using C = SeenCertainty;

std::unique_ptr<Sketch> Make(int64_t n) {
  auto s = NewSketch(n);
  // A failure is reported here without ending the test, because ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

// Sizes 0 and 1 get the same rows, since no prime is smaller than 2. Capacity is seven tenths of
// the first row rounded up, so 1000 comes back as 1001.
TEST(SetSketch, SizesRowsAndCapacityFromTheKeyCount) {
  using Rows = std::array<uint32_t, 7>;
  struct Case {
    int64_t n;
    Rows rows;
    uint32_t capacity;
  } cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}, 2},
      {1, {2, 3, 5, 7, 11, 13, 17}, 2},
      {1000, {1429, 1433, 1439, 1447, 1451, 1453, 1459}, 1001},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}, 7507},
  };
  for (const auto& c : cases) {
    auto s = Make(c.n);
    EXPECT_EQ(s->RowLengths(), c.rows) << c.n;
    EXPECT_EQ(s->GetStats(), (Stats{c.capacity, 0, 0})) << c.n;
  }
  auto rows7500 = Make(7500)->RowLengths();
  uint32_t total = 0;
  for (auto r : rows7500) total += r;
  EXPECT_EQ(total, 75229u);
  EXPECT_EQ(Make(1048588)->RowLengths()[0], 1497983u);
}

TEST(SetSketch, RejectsSizesWithoutSevenPrimes) {
  for (int64_t n : {int64_t{1048589}, int64_t{-1}, int64_t{1} << 40}) {
    auto s = NewSketch(n);
    // ASSERT ends the test before error() is read from a successful result.
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.error().text(), "NewSketch unsupported size");
    // A failed result still offers a value here, and it must be the null pointer.
    EXPECT_EQ(s.value(), nullptr);
  }
}

TEST(SetSketch, FingerprintNeverZero) {
  EXPECT_EQ(Fingerprint(0), 0x89A50209u);
  // Key 0 and the key equal to its substitute share one fingerprint, so the sketch tells them
  // apart only by their slots.
  EXPECT_EQ(Fingerprint(0x89A50209), 0x89A50209u);
  EXPECT_EQ(Fingerprint(0x0000000500000000), 5u);
  EXPECT_EQ(Fingerprint(5), 5u);
  EXPECT_EQ(Fingerprint(0xFFFFFFFF00000007), 7u);
}

TEST(SetSketch, UpdateAnswersBeforeStoringAndCounts) {
  auto s = Make(7500);
  // The keys include 0 and the largest 64-bit value; in an empty sketch both must meet a zero
  // slot.
  for (uint64_t k : {uint64_t{0}, uint64_t{42}, ~uint64_t{0}}) EXPECT_EQ(s->Lookup(k), C::NotSeen);
  EXPECT_EQ(s->Update(42), C::NotSeen);
  EXPECT_EQ(s->Lookup(42), C::Seen);
  EXPECT_EQ(s->GetStats(), (Stats{7507, 1, 1}));
  EXPECT_EQ(s->Update(42), C::Seen);
  EXPECT_EQ(s->LookupAndUpdate(42), C::Seen);
  // The counters stay at 1 because the two repeats were answered Seen.
  EXPECT_EQ(s->GetStats(), (Stats{7507, 1, 1}));
  EXPECT_EQ(s->Lookup(43), C::NotSeen);
}

// 510510 is a multiple of every row length, so adding it keeps all seven slots. Added to the low
// half it changes the fingerprint; shifted left by 32 it leaves the fingerprint at 5.
TEST(SetSketch, CollidingKeysShareSlotsAndMaybeFingerprints) {
  auto s = Make(0);  // rows 2..17, whose product is 510510
  EXPECT_EQ(s->Update(5), C::NotSeen);
  EXPECT_EQ(s->Lookup(5 + 510510), C::MaybeSeen);                  // same slots, other fingerprint
  EXPECT_EQ(s->Lookup(5 + (uint64_t{510510} << 32)), C::Seen);     // same slots, same fingerprint
  // Same fingerprint 5, same slot in the first row only: an empty slot later wins.
  EXPECT_EQ(s->Lookup((uint64_t{1} << 32) + 5), C::NotSeen);
  EXPECT_EQ(s->Update(5 + 510510), C::MaybeSeen);
  // The first store raised both counters, and the MaybeSeen one raised only the upper.
  EXPECT_EQ(s->GetStats(), (Stats{2, 1, 2}));
}

TEST(SetSketch, OverfilledSketchAnswersMaybeSeenForNewKeys) {
  auto s = Make(0);
  int maybe = 0;
  for (uint64_t k = 1; k <= 2000; ++k) {
    // The largest key is 2000 * 1000003 = 2000006000, below 2^32, so each key is its own
    // fingerprint and no two are equal.
    if (s->Update(k * 1000003) == C::MaybeSeen) ++maybe;
  }
  auto st = s->GetStats();
  EXPECT_GT(maybe, 1900);
  // NotSeen raises both counters, so their difference counts exactly the MaybeSeen answers.
  EXPECT_EQ(st.usedUpper - st.usedLower, static_cast<uint32_t>(maybe));
  EXPECT_EQ(st.usedUpper, 2000u);  // distinct fingerprints: never Seen
  // Once every slot is taken, a new key can no longer be NotSeen.
  EXPECT_EQ(s->Lookup(999999999999), C::MaybeSeen);
}

TEST(SetSketch, ResetEmptiesSlotsAndCountersButKeepsRows) {
  auto s = Make(1000);
  for (uint64_t k = 0; k < 500; ++k) s->Update(k);
  s->Reset();
  EXPECT_EQ(s->GetStats(), (Stats{1001, 0, 0}));
  EXPECT_EQ(s->RowLengths()[0], 1429u);
  // Looking up the same 500 keys shows that no fingerprint survived the reset.
  for (uint64_t k = 0; k < 500; ++k) ASSERT_EQ(s->Lookup(k), C::NotSeen);
  EXPECT_EQ(s->CountDistinct(false), 0u);
}

TEST(SetSketch, CountDistinctQuickOrFull) {
  auto s = Make(7500);
  s->Update(1);
  s->Update(2);
  // The repeat is answered Seen, so it adds nothing to the quick count, and it writes the same
  // fingerprint, so the full count also stays at 2.
  s->Update(2);
  EXPECT_EQ(s->CountDistinct(false), 2u);
  EXPECT_EQ(s->CountDistinct(true), 2u);
  s->Update(3);
  EXPECT_EQ(s->CountDistinct(true), s->GetStats().usedLower);
  EXPECT_EQ(s->CountDistinct(false), 3u);
}

// The position of 5 on each line is its remainder: 1, 2 and 0 in the first three rows, then 5 in
// the longer ones.
TEST(SetSketch, StringListsEveryRow) {
  auto s = Make(0);
  s->Update(5);
  EXPECT_EQ(s->String(),
            "Modulus 2: [0 5]\n"
            "Modulus 3: [0 0 5]\n"
            "Modulus 5: [5 0 0 0 0]\n"
            "Modulus 7: [0 0 0 0 0 5 0]\n"
            "Modulus 11: [0 0 0 0 0 5 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 0 0 5 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 0 0 5 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace zq::core::stats::sketch::set
