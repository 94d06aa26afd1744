/*
 * Checks the list's order, its slot indices and its failures on small lists whose states can be
 * followed by hand. Forward reads the list through Front, Next and Get, which depend on the next
 * links, while GetAllElements also walks back along prev. Most tests start from Full, where the
 * values 10, 20 and 30 sit in slots 0, 1 and 2.
 */
#include "agents/proto/utils/u64dllist/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace zq::agents::proto::utils::u64dllist {
namespace {

using ::testing::ElementsAre;
using V = std::vector<ElemType>;

// Front to back, read through the public walk.
V Forward(const List& l) {
  V out;
  for (IdxType i = l.Front(); i != kNoIdx; i = l.Next(i)) out.push_back(l.Get(i));
  return out;
}

// A full list 10, 20, 30 at indices 0, 1, 2.
List Full() {
  List l = List::New(3);
  l.PushBack(10);
  l.PushBack(20);
  l.PushBack(30);
  return l;
}

// Requires both that f fails and that the message matches, since the message tells which check
// refused the call.
void ExpectFailure(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    // Records the failure without throwing under default settings, so the catch below does not
    // take it for the expected one.
    ADD_FAILURE() << "no failure, wanted " << message;
  } catch (const base::InternalFailure& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(U64List, PushBackReturnsIndicesAndRemoveFreesThemForReuse) {
  List l = List::New(3);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(20), 1u);
  EXPECT_EQ(l.PushBack(30), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0);
  EXPECT_THAT(l.GetAllElements(), ElementsAre(10, 20, 30, 30, 20, 10));
  EXPECT_EQ(l.Remove(1), 20u);
  // The value joins at the back although its slot is 1: slot numbers say nothing about the order.
  EXPECT_EQ(l.PushBack(40), 1u);
  EXPECT_THAT(Forward(l), ElementsAre(10, 30, 40));
  EXPECT_THAT(l.GetAllElements(), ElementsAre(10, 30, 40, 40, 30, 10));
}

TEST(U64List, FreedNodesAreReusedLastFreedFirst) {
  List l = Full();
  l.Remove(0);
  // The free stack now has slot 2 at freelist_[1] and slot 0 at freelist_[2]. Pushes read it at
  // the current length, 1 and then 2, so slot 2 comes out first.
  l.Remove(2);
  EXPECT_EQ(l.PushBack(1), 2u);
  EXPECT_EQ(l.PushBack(2), 0u);
  EXPECT_THAT(Forward(l), ElementsAre(20, 1, 2));
}

TEST(U64List, RemovingTheFrontAdvancesItAndTheLastNodeEmptiesTheList) {
  List l = Full();
  EXPECT_EQ(l.Remove(0), 10u);
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.Remove(2), 30u);
  // With 0 and 2 gone, node 1 is linked to itself and is both front and back.
  EXPECT_EQ(l.Back(), 1u);
  EXPECT_EQ(l.Remove(1), 20u);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), kNoIdx);
  EXPECT_EQ(l.Back(), kNoIdx);
  EXPECT_TRUE(l.GetAllElements().empty());
}

TEST(U64List, ForceBackEvictsTheFrontWhenFull) {
  List l = Full();
  // The result reads new index, evicted index, evicted value: 10 leaves slot 0 and 40 takes it
  // over.
  EXPECT_EQ(l.ForceBack(40), (ForceResult{0, 0, 10}));
  EXPECT_THAT(Forward(l), ElementsAre(20, 30, 40));
  List roomy = List::New(3);
  EXPECT_EQ(roomy.ForceBack(7), (ForceResult{0, kNoIdx, 0}));
}

TEST(U64List, ForceFrontEvictsTheBackWhenFull) {
  List l = Full();
  EXPECT_EQ(l.ForceFront(5), (ForceResult{2, 2, 30}));
  EXPECT_THAT(Forward(l), ElementsAre(5, 10, 20));
  EXPECT_EQ(l.Get(l.Front()), 5u);
  List roomy = List::New(2);
  roomy.PushBack(1);
  // The evicted value 0 is only the default here; evictedIdx being kNoIdx is what tells that
  // nothing was removed.
  EXPECT_EQ(roomy.ForceFront(0), (ForceResult{1, kNoIdx, 0}));
  EXPECT_THAT(Forward(roomy), ElementsAre(0, 1));
}

TEST(U64List, PushFrontMakesTheNewNodeTheFront) {
  List l = List::New(3);
  // In a circle the front and back are neighbours, so PushFront links the node at the back and
  // then points the front index at it.
  l.PushFront(1);
  l.PushFront(2);
  l.PushBack(3);
  EXPECT_THAT(l.GetAllElements(), ElementsAre(2, 1, 3, 3, 1, 2));
}

TEST(U64List, MovesRotateOrRelink) {
  // want is the order after one move on 10, 20, 30. For "middle to back", unlinking node 1 leaves
  // 10, 30 and relinking gives 10, 30, 20. For "back to front", node 2 is relinked where it was
  // and only the front index changes, giving 30, 10, 20.
  struct Case {
    const char* name;
    bool toBack;
    IdxType idx;
    V want;
  } cases[] = {
      {"front to back", true, 0, {20, 30, 10}},
      {"middle to back", true, 1, {10, 30, 20}},
      {"back to back", true, 2, {10, 20, 30}},
      {"back to front", false, 2, {30, 10, 20}},
      {"middle to front", false, 1, {20, 10, 30}},
      {"front to front", false, 0, {10, 20, 30}},
  };
  for (const auto& c : cases) {
    List l = Full();
    if (c.toBack) {
      l.MoveToBack(c.idx);
    } else {
      l.MoveToFront(c.idx);
    }
    EXPECT_EQ(Forward(l), c.want) << c.name;
    // Adds the reversed order, so a move that mended next but not prev would be caught.
    V both = c.want;
    both.insert(both.end(), c.want.rbegin(), c.want.rend());
    EXPECT_EQ(l.GetAllElements(), both) << c.name;
  }
  // A single node is both front and back, so both moves return before touching its links.
  List one = List::New(1);
  IdxType i = one.PushBack(9);
  one.MoveToBack(i);
  one.MoveToFront(i);
  EXPECT_THAT(one.GetAllElements(), ElementsAre(9, 9));
}

TEST(U64List, NextAndPrevStopAtTheEnds) {
  List l = Full();
  EXPECT_EQ(l.Next(2), kNoIdx);
  EXPECT_EQ(l.Prev(0), kNoIdx);
  EXPECT_EQ(l.Next(0), 1u);
  EXPECT_EQ(l.Prev(2), 1u);
  EXPECT_EQ(l.Next(kNoIdx), kNoIdx);
  EXPECT_EQ(l.Prev(kNoIdx), kNoIdx);
  l.Remove(1);
  EXPECT_EQ(l.Next(1), kNoIdx);
  // Remove clears next but leaves prev as it was, so Prev has to recognise the free node by its
  // next. Being in range, the node gives kNoIdx and not a failure.
  EXPECT_EQ(l.Prev(1), kNoIdx);
  List empty = List::New(2);
  EXPECT_EQ(empty.Front(), kNoIdx);
  EXPECT_EQ(empty.Back(), kNoIdx);
}

TEST(U64List, MisuseIsAnInternalFailureThatChangesNothing) {
  ExpectFailure([] { List::New(0); }, "invalid list capacity");
  // kNoIdx marks the absence of a node, so it is refused as a capacity too.
  ExpectFailure([] { List::New(kNoIdx); }, "invalid list capacity");
  List empty = List::New(3);
  ExpectFailure([&] { empty.Remove(0); }, "Remove and item not present");
  List l = Full();
  // Slot 1 is now free but in range, which the calls below on index 1 rely on.
  l.Remove(1);
  ExpectFailure([&] { l.Remove(1); }, "Remove and item not present");
  ExpectFailure([&] { l.Get(1); }, "Get with invalid idx");
  // Indices at or beyond the capacity.
  ExpectFailure([&] { l.Get(3); }, "Get with invalid idx");
  // kNoIdx is an ordinary out-of-range index to Remove, whereas Next and Prev accept it and return
  // it.
  ExpectFailure([&] { l.Remove(kNoIdx); }, "Remove and item not present");
  ExpectFailure([&] { l.MoveToBack(7); }, "MoveToBack with invalid idx");
  ExpectFailure([&] { l.MoveToFront(1); }, "MoveToFront with invalid idx");
  ExpectFailure([&] { l.Next(3); }, "Next with invalid idx");
  ExpectFailure([&] { l.Prev(3); }, "Prev with invalid idx");
  // The refused calls left both directions intact.
  EXPECT_THAT(l.GetAllElements(), ElementsAre(10, 30, 30, 10));
  // Refills slot 1, so the list is full for the two refused pushes.
  l.PushBack(40);
  ExpectFailure([&] { l.PushBack(50); }, "PushBack on full list");
  ExpectFailure([&] { l.PushFront(50); }, "PushFront on full list");
  EXPECT_THAT(l.GetAllElements(), ElementsAre(10, 30, 40, 40, 30, 10));
  List moved = std::move(l);
  // The move leaves l with length 0 and capacity 0, which counts as full, so the push is refused
  // before it touches the arrays.
  ExpectFailure([&] { l.PushBack(1); }, "PushBack on full list");  // NOLINT: use after move on purpose
  EXPECT_EQ(moved.Len(), 3u);
}

TEST(U64List, InitEmptiesTheList) {
  List l = Full();
  // Leaves the free stack as 0, 1, 0. Init must rebuild it as 0, 1, 2, or a third push would be
  // given slot 0 again while it is in use.
  l.Remove(0);
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Cap(), 3u);
  EXPECT_EQ(l.SpaceLeft(), 3);
  EXPECT_EQ(l.PushBack(1), 0u);
  EXPECT_EQ(l.PushBack(2), 1u);
}

}  // namespace
}  // namespace zq::agents::proto::utils::u64dllist
