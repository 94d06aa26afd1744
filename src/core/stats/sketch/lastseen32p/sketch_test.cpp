/*
 * Exercises the timed last-seen sketch: its size, the rules for stored times, the three grades of
 * certainty and the counters. Make builds a sketch and unwraps the result for the tests. Size 0
 * gives rows of 2 to 17 slots, whose product 510510 is used to build different keys that land in
 * the same slots. Larger sizes keep small keys apart, so grades and counts are exact.
 */
#include "core/stats/sketch/lastseen32p/sketch.h"

#include <gtest/gtest.h>

namespace zq::core::stats::sketch::lastseen32p {
namespace {

using C = SeenCertainty;

std::unique_ptr<Sketch> Make(int64_t n) {
  auto s = NewSketch(n);
  // EXPECT is used because the fatal ASSERT macros work only in functions returning void.
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

TEST(LastSeenSketch, SizedLikeTheSetSketch) {
  auto s = Make(7500);
  EXPECT_EQ(s->RowLengths(), (std::array<uint32_t, 7>{10723, 10729, 10733, 10739, 10753, 10771, 10781}));
  EXPECT_EQ(s->GetStats(), (Stats{7507, 0, 0, 0, 0}));
  // The shortest row is 2, so capacity is (7 * 2 + 9) / 10 = 2.
  EXPECT_EQ(Make(1)->GetStats().capacity, 2u);
  auto bad = NewSketch(1048589);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "NewSketch unsupported size");
}

TEST(LastSeenSketch, StoresTimeOneForAFirstTimeOfZero) {
  auto s = Make(100);
  EXPECT_EQ(s->Lookup(7), (LookupResult{0, C::NotSeen}));
  EXPECT_EQ(s->Update(7, 0), C::NotSeen);
  // Both counters are 1, and the first and last times are 1 although 0 was passed.
  EXPECT_EQ(s->GetStats(), (Stats{s->GetStats().capacity, 1, 1, 1, 1}));
  EXPECT_EQ(s->Lookup(7), (LookupResult{1, C::Seen}));
}

TEST(LastSeenSketch, StoredTimesNeverGoBackwards) {
  auto s = Make(100);
  s->Update(7, 100);
  EXPECT_EQ(s->Update(7, 90), C::Seen);
  EXPECT_EQ(s->Lookup(7), (LookupResult{100, C::Seen}));
  // The latest time belongs to the whole sketch, not to a key: key 8 is new, yet its 50 is raised
  // to the 100 stored for key 7.
  s->Update(8, 50);
  EXPECT_EQ(s->Lookup(8), (LookupResult{100, C::Seen}));
  s->Update(8, 120);
  EXPECT_EQ(s->Lookup(8), (LookupResult{120, C::Seen}));
  auto st = s->GetStats();
  EXPECT_EQ(st.firstValue, 100u);
  EXPECT_EQ(st.lastValue, 120u);
  // Only the first store of 7 and of 8 was answered NotSeen; the repeats were Seen and count
  // nowhere.
  EXPECT_EQ(st.usedLower, 2u);
}

TEST(LastSeenSketch, LookupAndUpdateAnswersFromBeforeTheStore) {
  auto s = Make(100);
  EXPECT_EQ(s->LookupAndUpdate(9, 10), (LookupResult{0, C::NotSeen}));
  EXPECT_EQ(s->LookupAndUpdate(9, 20), (LookupResult{10, C::Seen}));
  EXPECT_EQ(s->LookupAndUpdate(9, 30), (LookupResult{20, C::Seen}));
  // The first call counts in both counters, and the two Seen answers add nothing.
  EXPECT_EQ(s->GetStats().usedLower, 1u);
  EXPECT_EQ(s->GetStats().usedUpper, 1u);
}

// Adding 510510 leaves every remainder unchanged but changes the low half, which gives MaybeSeen.
// Adding it shifted left by 32 keeps the low half as well, which gives Seen. Keys 5 and 6 have
// different remainders in all seven rows, so the slots of 5 keep time 10.
TEST(LastSeenSketch, MaybeSeenAnswersTheOldestSlotTime) {
  auto s = Make(0);  // rows 2..17, product 510510
  s->Update(5, 10);
  s->Update(6, 20);  // overwrites slot 0 of row 0 (5 and 6 differ in every other row)
  // Slots of 5 + 510510 are those of 5, whose first row now holds key 6 at 20.
  EXPECT_EQ(s->Lookup(5 + 510510), (LookupResult{10, C::MaybeSeen}));
  // Same slots and same low half: Seen, with the first row's time.
  EXPECT_EQ(s->Lookup(6 + (uint64_t{510510} << 32)), (LookupResult{20, C::Seen}));
  EXPECT_EQ(s->Update(5 + 510510, 30), C::MaybeSeen);
  // The two first stores raise both counters to 2, and the MaybeSeen answer raises only the upper
  // one to 3.
  EXPECT_EQ(s->GetStats().usedUpper - s->GetStats().usedLower, 1u);
}

TEST(LastSeenSketch, KeysWithZeroLowHalfAreStored) {
  auto s = Make(100);
  // The low half is 0, so only the time of at least 1 in the upper half keeps the slot from
  // reading as empty.
  uint64_t k = uint64_t{77} << 32;
  EXPECT_EQ(s->Update(k, 5), C::NotSeen);
  EXPECT_EQ(s->Lookup(k), (LookupResult{5, C::Seen}));
  // Key 0 has the same fingerprint as k but falls in slot 0 of each row, where k did not write.
  EXPECT_EQ(s->Update(0, 6), C::NotSeen);
  EXPECT_EQ(s->Lookup(0), (LookupResult{6, C::Seen}));
}

TEST(LastSeenSketch, CountDistinctBySince) {
  auto s = Make(1000);
  s->Update(1, 10);
  s->Update(2, 20);
  s->Update(3, 30);
  EXPECT_EQ(s->CountDistinct(0), 3u);  // usedLower, although every time is later than 0
  EXPECT_EQ(s->CountDistinct(9), 3u);
  // A time equal to since does not count, so 10 leaves out key 1.
  EXPECT_EQ(s->CountDistinct(10), 2u);
  EXPECT_EQ(s->CountDistinct(25), 1u);
  EXPECT_EQ(s->CountDistinct(30), 0u);
  s->Reset();
  EXPECT_EQ(s->GetStats(), (Stats{1001, 0, 0, 0, 0}));
  EXPECT_EQ(s->Lookup(1), (LookupResult{0, C::NotSeen}));
  EXPECT_EQ(s->CountDistinct(1), 0u);
  // After Reset the rule for a first time of 0 applies again.
  s->Update(1, 0);
  EXPECT_EQ(s->GetStats().firstValue, 1u);
}

TEST(LastSeenSketch, StringShowsTimeAndFingerprint) {
  auto s = Make(0);
  s->Update(5, 1);
  // Key 5 falls in slot 1 of the first row and slot 2 of the second. The later rows are checked
  // only by the number of lines.
  std::string slot = std::to_string((uint64_t{1} << 32) | 5);
  std::string text = s->String();
  EXPECT_EQ(text.substr(0, text.find("Modulus 5")),
            "Modulus 2: [0 " + slot + "]\nModulus 3: [0 0 " + slot + "]\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

}  // namespace
}  // namespace zq::core::stats::sketch::lastseen32p
