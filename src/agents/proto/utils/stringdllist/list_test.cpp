/*
 * Exercises the list with strings, whose values are moved in and out of slots, through filling,
 * eviction, moves and refusals. Expected GetAllElements results read forwards and then backwards,
 * so they check the next and the prev links together.
 */
#include "agents/proto/utils/stringdllist/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace zq::agents::proto::utils::stringdllist {
namespace {

using ::testing::ElementsAre;

// Returns the failure's message for comparison; "no failure" makes a missing failure show up as a
// mismatch. Other exception types pass through.
std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::InternalFailure& e) {
    return e.what();
  }
  return "no failure";
}

TEST(StringList, RefusesCapacityZeroAndFreeSlots) {
  EXPECT_EQ(FailureOf([] { List::New(0); }), "invalid list capacity");
  List l = List::New(2);
  EXPECT_EQ(FailureOf([&] { l.Remove(0); }), "Remove and item not present");
  l.PushBack("a");
  EXPECT_EQ(FailureOf([&] { l.Get(1); }), "Get with invalid idx");
  // Slot 1 is within the capacity but was never filled, so its next is still kNoIdx and it counts
  // as free.
  EXPECT_EQ(FailureOf([&] { l.Remove(1); }), "Remove and item not present");
}

TEST(StringList, FillsSlotsInOrderAndReusesTheLastFreed) {
  List l = List::New(3);
  EXPECT_EQ(l.PushBack("a"), 0u);
  EXPECT_EQ(l.PushBack("b"), 1u);
  EXPECT_EQ(l.PushBack("c"), 2u);
  EXPECT_THAT(l.GetAllElements(), ElementsAre("a", "b", "c", "c", "b", "a"));
  EXPECT_EQ(l.Remove(1), "b");
  EXPECT_EQ(l.SpaceLeft(), 1);
  // Removing "b" lowered the length to 2 and stored slot 1 at freelist_[2], the very entry this
  // push reads.
  EXPECT_EQ(l.PushBack("d"), 1u);
  EXPECT_THAT(l.GetAllElements(), ElementsAre("a", "c", "d", "d", "c", "a"));
}

TEST(StringList, ForceOnAFullListEvictsTheFrontOrTheBack) {
  List one = List::New(1);
  one.PushBack("old");
  auto r = one.ForceBack("new");
  // The only node is removed before the push, so the list is briefly empty and "new" lands in slot
  // 0 again.
  EXPECT_EQ(r, (ForceResult{0, 0, "old"}));
  EXPECT_EQ(one.Get(0), "new");

  List l = List::New(3);
  for (auto* s : {"a", "b", "c"}) l.PushBack(s);
  EXPECT_EQ(l.ForceBack("d"), (ForceResult{0, 0, "a"}));
  EXPECT_THAT(l.GetAllElements(), ElementsAre("b", "c", "d", "d", "c", "b"));
  // "d" took slot 0 from "a" and is now the back, so evicting the back frees slot 0 once more.
  EXPECT_EQ(l.ForceFront("e"), (ForceResult{0, 0, "d"}));
  EXPECT_THAT(l.GetAllElements(), ElementsAre("e", "b", "c", "c", "b", "e"));
  List roomy = List::New(2);
  EXPECT_EQ(roomy.ForceFront("x"), (ForceResult{0, kNoIdx, ""}));
}

TEST(StringList, MovesAndWalks) {
  List two = List::New(2);
  IdxType a = two.PushBack("a");
  two.PushBack("b");
  // a is the front, so no links change: the front index advances to "b", which leaves "a" at the
  // back.
  two.MoveToBack(a);
  EXPECT_THAT(two.GetAllElements(), ElementsAre("b", "a", "a", "b"));
  two.MoveToFront(a);
  EXPECT_EQ(two.Front(), a);
  EXPECT_EQ(two.Next(two.Back()), kNoIdx);
  EXPECT_EQ(two.Prev(two.Front()), kNoIdx);
  EXPECT_EQ(two.Prev(two.Back()), a);

  List single = List::New(2);
  IdxType only = single.PushFront("x");
  EXPECT_EQ(single.Remove(only), "x");
  EXPECT_EQ(single.Front(), kNoIdx);
  EXPECT_EQ(single.Back(), kNoIdx);
  EXPECT_TRUE(single.GetAllElements().empty());
}

}  // namespace
}  // namespace zq::agents::proto::utils::stringdllist
