#include "core/memcache/memcache.h"

#include <gtest/gtest.h>

#include "tests/fixtures/eventually.h"

namespace zq::core::memcache {
namespace {

using namespace std::chrono_literals;

// A cache on its own counter and fake clock; the counter reads 2 once the
// set-up is done.
class MemCacheTest : public ::testing::Test {
 protected:
  MemCacheTest() { toSecond(2); }

  std::unique_ptr<MemCache<std::string>> make(uint32_t ttl) {
    return NewMemCache<std::string>(ttl, {WithCounter(counter, clock)});
  }
  // Moves the fake clock a second at a time until the counter reads n.
  void toSecond(uint32_t n) {
    while (counter.Seconds() < n) {
      const uint32_t before = counter.Seconds();
      clock.Advance(1s);
      // The first tick passes without counting.
      if (before == 1 && !counted_) {
        counted_ = true;
        ASSERT_TRUE(clock.AwaitParked(1));
        continue;
      }
      ASSERT_TRUE(tests::Eventually([&] { return counter.Seconds() == before + 1; })) << counter.Seconds();
    }
  }

  base::FakeClock clock;
  uptime::Counter counter{clock};
  bool counted_ = false;
};

TEST_F(MemCacheTest, AnEntryLivesItsLifetimeInCounterSeconds) {
  struct Case {
    const char* name;
    std::optional<uint32_t> ttl;  // none: the default of 3
    std::vector<bool> hitAt;      // Get at 0, 1, 2, ... seconds after the Set
  };
  const std::vector<Case> cases = {
      {"default 3 s", std::nullopt, {true, true, true, false}},
      {"zero", 0u, {false}},
      {"one", 1u, {true, false}},
  };
  for (const Case& c : cases) {
    auto cache = make(3);
    const uint32_t start = counter.Seconds();
    cache->Set("k", "v", c.ttl);
    for (size_t i = 0; i < c.hitAt.size(); ++i) {
      toSecond(start + static_cast<uint32_t>(i));
      auto v = cache->Get("k");
      EXPECT_EQ(v.has_value(), c.hitAt[i]) << c.name << " at +" << i;
      if (v) {
        EXPECT_EQ(*v, "v") << c.name;
      }
    }
    // The last Get was a miss and removed the entry.
    EXPECT_EQ(cache->Count(), 0u) << c.name;
    const int64_t hits = std::count(c.hitAt.begin(), c.hitAt.end(), true);
    EXPECT_EQ(cache->Stats(), (CacheStats{hits, static_cast<int64_t>(c.hitAt.size()) - hits})) << c.name;
  }
}

TEST_F(MemCacheTest, StoringAgainReplacesTheValueAndStartsTheLifetimeAfresh) {
  auto cache = make(3);
  const uint32_t start = counter.Seconds();
  cache->Set("k", "old");
  toSecond(start + 2);
  cache->Set("k", "new");
  toSecond(start + 4);
  EXPECT_EQ(cache->GetOrNil("k"), "new");
  EXPECT_EQ(cache->Count(), 1u);
  toSecond(start + 5);
  EXPECT_EQ(cache->GetOrNil("k"), "");
  cache->Set("gone", "x");
  cache->Expire("gone");
  EXPECT_FALSE(cache->Get("gone"));
}

TEST_F(MemCacheTest, CountHoldsExpiredEntriesUntilThePurgerRuns) {
  // The purger runs every 5 s with the 3 s lifetime, from the cache's start.
  auto cache = make(3);
  const uint32_t start = counter.Seconds();
  cache->Set("a", "1");
  cache->Set("b", "2", 60);
  toSecond(start + 4);
  EXPECT_EQ(cache->Count(), 2u);  // "a" expired, still stored
  toSecond(start + 5);
  EXPECT_TRUE(tests::Eventually([&] { return cache->Count() == 1; })) << cache->Count();
  EXPECT_EQ(cache->GetOrNil("b"), "2");
  EXPECT_EQ(cache->Stats(), (CacheStats{1, 0}));  // the purger counts nothing
}

TEST_F(MemCacheTest, ResetEmptiesAndZeroesTheCountsAndTheCacheGoesOn) {
  auto cache = make(3);
  cache->Set("a", "1");
  cache->Get("a");
  cache->Get("b");
  cache->Reset();
  EXPECT_EQ(cache->Count(), 0u);
  EXPECT_EQ(cache->Stats(), CacheStats{});
  cache->Set("a", "2");
  EXPECT_EQ(cache->GetOrNil("a"), "2");
  EXPECT_EQ(cache->Stats(), (CacheStats{1, 0}));
}

TEST_F(MemCacheTest, AClosedCacheStoresAndFindsNothing) {
  auto cache = make(3);
  cache->Set("a", "1");
  cache->Get("a");
  cache->Close();
  EXPECT_EQ(cache->Count(), 0u);
  cache->Set("b", "2");
  EXPECT_EQ(cache->Count(), 0u);
  EXPECT_FALSE(cache->Get("b"));
  EXPECT_EQ(cache->Stats(), (CacheStats{1, 0}));  // no miss counted once closed
  cache->Reset();
  EXPECT_EQ(cache->Stats(), CacheStats{});
  EXPECT_EQ(cache->Count(), 0u);
  cache->Close();  // at once
}

TEST(MemCache, TheProcessCounterAndTheDefaultClockServeByDefault) {
  auto cache = NewMemCache<int>(3);
  cache->Set("a", 7);
  EXPECT_EQ(cache->GetOrNil("a"), 7);
  EXPECT_EQ(cache->GetOrNil("b"), 0);
}

}  // namespace
}  // namespace zq::core::memcache
