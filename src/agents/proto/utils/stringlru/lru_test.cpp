/*
 * Checks the recency order through Members and the outcome of a push through its status and
 * evicted string. Pushes and refreshes reorder the set, while lookups must leave the order alone.
 */
#include "agents/proto/utils/stringlru/lru.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zq::agents::proto::utils::stringlru {
namespace {

using ::testing::ElementsAre;

// Pushes in the order given, so the first member listed is the least recently used.
Lru Of(IdxType capacity, std::initializer_list<const char*> members) {
  Lru l(stringdllist::List::New(capacity));
  for (auto* m : members) l.Push(m);
  return l;
}

TEST(StringLru, PushAddsRefreshesAndEvictsTheLeastRecentlyUsed) {
  Lru l = Of(3, {"a", "b"});
  EXPECT_EQ(l.Push("c"), (PushResult{"", PushStatus::PushAdded}));
  // Present in a full set: refreshed, nothing evicted; "a" is now the newest.
  EXPECT_EQ(l.Push("a"), (PushResult{"", PushStatus::PushRefreshed}));
  EXPECT_THAT(l.Members(), ElementsAre("b", "c", "a"));
  // The refresh left the order b, c, a, so "b" goes; without it "a" would have been evicted.
  EXPECT_EQ(l.Push("d"), (PushResult{"b", PushStatus::PushEvicted}));
  EXPECT_FALSE(l.Exists("b"));
  EXPECT_THAT(l.Members(), ElementsAre("c", "a", "d"));
  EXPECT_EQ(l.Len(), 3);
  EXPECT_EQ(l.Cap(), 3);
}

TEST(StringLru, RefreshExistsAndEvict) {
  Lru l = Of(3, {"a", "b", "c"});
  EXPECT_TRUE(l.Exists("a"));
  EXPECT_THAT(l.Members(), ElementsAre("a", "b", "c"));  // Exists touches no order
  EXPECT_TRUE(l.Refresh("a"));
  EXPECT_FALSE(l.Refresh("z"));
  EXPECT_FALSE(l.Evict("z"));
  EXPECT_THAT(l.Members(), ElementsAre("b", "c", "a"));
  EXPECT_TRUE(l.Evict("c"));
  // Evicting "c" freed a slot in a full set, so this push has nothing to evict.
  EXPECT_EQ(l.Push("e"), (PushResult{"", PushStatus::PushAdded}));
  EXPECT_THAT(l.Members(), ElementsAre("b", "a", "e"));
  l.Init();
  EXPECT_EQ(l.Len(), 0);
  EXPECT_FALSE(l.Exists("a"));
}

}  // namespace
}  // namespace zq::agents::proto::utils::stringlru
