/*
 * Checks the set with short sequences whose results are worked out by hand, then with long random
 * sequences applied in step to the set and to a plain list that keeps the same rules. The list
 * finds values by scanning and has no index, so a disagreement points at the set's probing, its
 * backward shift or its order. Fixed seeds drive the random runs, so a failing seed and step can
 * be replayed.
 */
#include "agents/proto/utils/u64lru/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

#include "base/errors.h"

namespace zq::agents::proto::utils::u64lru {
namespace {

using S = PushStatus;

// The repeated push of 1 leaves 2 as the oldest, so 3 evicts 2 although 1 was added first.
TEST(U64Lru, WorkedSequenceEvictsTheLeastRecentlyUsed) {
  Lru lru = Lru::New(2);
  EXPECT_EQ(lru.Push(1), (PushResult{0, S::PushAdded}));
  EXPECT_EQ(lru.Push(2), (PushResult{0, S::PushAdded}));
  EXPECT_EQ(lru.Push(1), (PushResult{0, S::PushRefreshed}));
  EXPECT_EQ(lru.Push(3), (PushResult{2, S::PushEvicted}));
  EXPECT_EQ(lru.String(), "3 1");
  EXPECT_FALSE(lru.Exists(2));
  EXPECT_TRUE(lru.Exists(1));
  EXPECT_EQ(lru.Len(), 2);
  EXPECT_EQ(lru.Cap(), 2);
}

TEST(U64Lru, AbsentValuesChangeNothing) {
  Lru lru = Lru::New(3);
  lru.Push(5);
  lru.Push(6);
  EXPECT_FALSE(lru.Refresh(7));
  EXPECT_FALSE(lru.Evict(7));
  EXPECT_EQ(lru.String(), "6 5");
  EXPECT_TRUE(lru.Refresh(5));
  EXPECT_EQ(lru.String(), "5 6");
  EXPECT_TRUE(lru.Evict(5));
  EXPECT_FALSE(lru.Exists(5));
  EXPECT_EQ(lru.Push(5), (PushResult{0, S::PushAdded}));
  EXPECT_EQ(lru.String(), "5 6");
}

// An evicted 0 looks the same as the 0 that stands for no eviction, so only the status tells them
// apart.
TEST(U64Lru, ZeroIsAnOrdinaryValue) {
  Lru lru = Lru::New(1);
  EXPECT_FALSE(lru.Exists(0));
  EXPECT_EQ(lru.Push(0), (PushResult{0, S::PushAdded}));
  EXPECT_TRUE(lru.Exists(0));
  EXPECT_EQ(lru.Push(0), (PushResult{0, S::PushRefreshed}));
  EXPECT_EQ(lru.Push(9), (PushResult{0, S::PushEvicted}));
  EXPECT_EQ(lru.String(), "9");
  EXPECT_EQ(lru.Push(~uint64_t{0}), (PushResult{9, S::PushEvicted}));
  EXPECT_EQ(lru.String(), "18446744073709551615");
}

// With capacity 4 the ten pushes leave 6 to 9 in the set. Init has to clear the index as well as
// the list, or lookups would still reach nodes through old slots.
TEST(U64Lru, InitEmptiesAndKeepsTheCapacity) {
  Lru lru = Lru::New(4);
  for (uint64_t v = 0; v < 10; ++v) lru.Push(v);
  lru.Init();
  EXPECT_EQ(lru.Len(), 0);
  EXPECT_EQ(lru.Cap(), 4);
  EXPECT_EQ(lru.String(), "");
  for (uint64_t v = 0; v < 10; ++v) EXPECT_FALSE(lru.Exists(v));
  EXPECT_EQ(lru.Push(3), (PushResult{0, S::PushAdded}));
}

TEST(U64Lru, ZeroCapacityFails) {
  EXPECT_THROW(Lru::New(0), base::InternalFailure);
}

// The same set as a plain list, most recently used first.
class Model {
 public:
  explicit Model(size_t cap) : cap_(cap) {}
  bool Exists(uint64_t v) const { return std::find(l_.begin(), l_.end(), v) != l_.end(); }
  bool Refresh(uint64_t v) {
    auto it = std::find(l_.begin(), l_.end(), v);
    if (it == l_.end()) return false;
    l_.erase(it);
    l_.push_front(v);
    return true;
  }
  PushResult Push(uint64_t v) {
    // Refresh comes first so that a value already present evicts nothing, even at full capacity.
    if (Refresh(v)) return {0, S::PushRefreshed};
    PushResult r{0, S::PushAdded};
    if (l_.size() == cap_) {
      r = {l_.back(), S::PushEvicted};
      l_.pop_back();
    }
    l_.push_front(v);
    return r;
  }
  bool Evict(uint64_t v) {
    auto it = std::find(l_.begin(), l_.end(), v);
    if (it == l_.end()) return false;
    l_.erase(it);
    return true;
  }
  std::string String() const {
    std::string s;
    for (auto v : l_) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
  }
  size_t Len() const { return l_.size(); }

 private:
  size_t cap_;
  std::list<uint64_t> l_;
};

TEST(U64Lru, AgreesWithAReferenceModelOverRandomOperations) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    const IdxType cap = 1 + rng() % 40;
    // Few distinct values so that hits, refreshes and evictions all happen;
    // some seeds use large, clustered values to stress the index's probing.
    const uint64_t range = 1 + rng() % 120;
    // Clearing the low 16 bits leaves room for the at most 120 values above base, so neither base
    // + range nor the closing loop can wrap around.
    const uint64_t base = seed % 2 ? 0 : (rng() & ~uint64_t{0xFFFF});
    Lru lru = Lru::New(cap);
    Model model(cap);
    for (int step = 0; step < 5000; ++step) {
      uint64_t v = base + rng() % range;
      // Six of ten draws push, which keeps the set filling up; a reset needs a second draw of one
      // in 50, so about ten fall in 5000 steps.
      switch (rng() % 10) {
        case 0:
          ASSERT_EQ(lru.Evict(v), model.Evict(v)) << seed << " " << step;
          break;
        case 1:
          ASSERT_EQ(lru.Refresh(v), model.Refresh(v)) << seed << " " << step;
          break;
        case 2:
          ASSERT_EQ(lru.Exists(v), model.Exists(v)) << seed << " " << step;
          break;
        case 3:
          if (rng() % 50 == 0) {
            lru.Init();
            model = Model(cap);
          }
          break;
        default:
          ASSERT_EQ(lru.Push(v), model.Push(v)) << seed << " " << step;
      }
      ASSERT_EQ(lru.Len(), static_cast<int64_t>(model.Len()));
      // Len is compared after each step, the full order on every 97th step and once more at the
      // end.
      if (step % 97 == 0) {
        ASSERT_EQ(lru.String(), model.String()) << seed << " " << step;
      }
    }
    ASSERT_EQ(lru.String(), model.String());
    for (uint64_t v = base; v < base + range; ++v) ASSERT_EQ(lru.Exists(v), model.Exists(v));
  }
}

}  // namespace
}  // namespace zq::agents::proto::utils::u64lru
