/*
 * Checks the window test, the change detection and the locked map without a server or a clock.
 * Seconds are plain numbers, and the tests set lastTry themselves where a checker would, because
 * CanUpdate only reads it.
 */
#include "agents/zq-mysql-metrics/checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq::agents::zq_mysql_metrics {
namespace {

// The 45 seconds span three windows of 15, each of which must give one reading. The literal
// 1800000012 pins the chosen second itself, which the comparison with RandomlyWithinNext alone
// would not.
TEST(VariableManager, AFifteenSecondWindowReadsOnceAtTheSameSecondForEveryAgent) {
  VariableManager vm(15);
  std::vector<Ts> read;
  for (Ts t = 1800000000; t < 1800000000 + 45; ++t) {
    if (vm.CanUpdate(t)) {
      read.push_back(t);
      vm.lastTry = t;
    }
  }
  // 1800000000 is a multiple of 15; the first window's chosen second is its 12th.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], 1800000012u);
  for (Ts t : read) {
    const Ts start = t - t % 15;
    EXPECT_EQ(t, core::ts::RandomlyWithinNext(start, 15));
  }
}

// Seconds 1800000003 to 1800000014 all divide to window 120000000, so the forced try blocks the
// rest of it; 1800000015 opens window 120000001.
TEST(VariableManager, AForcedReadingUsesUpItsWindow) {
  VariableManager vm(15);
  vm.lastTry = 1800000003;  // forced at second 3 of the window
  for (Ts t = 1800000004; t < 1800000015; ++t) EXPECT_FALSE(vm.CanUpdate(t)) << t;
  bool next = false;
  for (Ts t = 1800000015; t < 1800000030; ++t) next = next || vm.CanUpdate(t);
  EXPECT_TRUE(next);
}

TEST(VariableManager, AFrequencyOfOneOrLessReadsEverySecondOnce) {
  for (Ts f : {Ts(0), Ts(1)}) {
    VariableManager vm(f);
    EXPECT_TRUE(vm.CanUpdate(100));
    vm.lastTry = 100;
    EXPECT_FALSE(vm.CanUpdate(100));
    EXPECT_TRUE(vm.CanUpdate(101));
  }
}

// The steps run in order on one manager, each starting from what the last one stored. PreviousTs
// is the time of the step before, not ts - 1: the step at 14 reports 12. In the last step a is
// stored as empty and then vanishes, so it is reported with both texts empty.
TEST(VariableManager, ChangesOfNewChangedVanishedAndReturningNames) {
  VariableManager vm(1);
  struct Step {
    Ts ts;
    VarMap reading;
    ChangeMap want;
    VarMap stored;
  };
  const std::vector<Step> steps = {
      // The first reading: every non-empty value is new; an empty new value
      // is neither stored nor reported.
      {10,
       {{"a", "1"}, {"b", "x"}, {"e", ""}},
       {{"a", {"", "1", 0, 10}}, {"b", {"", "x", 0, 10}}},
       {{"a", "1"}, {"b", "x"}}},
      {11, {{"a", "1"}, {"b", "x"}}, {}, {{"a", "1"}, {"b", "x"}}},
      // b vanishes; a changes.
      {12, {{"a", "2"}}, {{"a", {"1", "2", 11, 12}}, {"b", {"x", "", 11, 12}}}, {{"a", "2"}}},
      // b comes back.
      {14, {{"a", "2"}, {"b", "y"}}, {{"b", {"", "y", 12, 14}}}, {{"a", "2"}, {"b", "y"}}},
      // A known value that becomes empty stays stored as empty.
      {15, {{"a", ""}, {"b", "y"}}, {{"a", {"2", "", 14, 15}}}, {{"a", ""}, {"b", "y"}}},
      // New names between and after vanishing ones.
      {16,
       {{"a0", "n"}, {"c", "z"}},
       {{"a", {"", "", 15, 16}}, {"a0", {"", "n", 15, 16}}, {"b", {"y", "", 15, 16}}, {"c", {"", "z", 15, 16}}},
       {{"a0", "n"}, {"c", "z"}}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(vm.Update(s.ts, s.reading), s.want) << s.ts;
    EXPECT_EQ(vm.vars, s.stored) << s.ts;
    EXPECT_EQ(vm.lastUpdate, s.ts);
  }
  EXPECT_EQ(vm.GetVariable("a0"), std::optional<std::string>("n"));
  EXPECT_EQ(vm.GetVariable("a"), std::nullopt);
}

// The second reading changes a and drops b; the map fetched before it must keep both old values,
// which shows that it is a copy.
TEST(VariableManager, GetVariablesListsEveryAskedNameOrCopiesAll) {
  VariableManager vm(1);
  vm.Update(1, {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(vm.GetVariables({"a", "missing"}), (VarMap{{"a", "1"}, {"missing", ""}}));
  VarMap all = vm.GetVariables({});
  vm.Update(2, {{"a", "9"}});
  EXPECT_EQ(all, (VarMap{{"a", "1"}, {"b", "2"}}));
}

// The values read during the writing are not checked, since the empty text or any number written
// so far may be seen. The exact checks wait for the join.
TEST(syncStr2StrMap, PutGetDeleteKeysFromSeveralThreads) {
  auto m = NewSyncString2StringMap();
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) m->Put("masters_visible", std::to_string(i));
    m->Put("k", "v");
  });
  for (int i = 0; i < 200; ++i) (void)m->Get("masters_visible");
  writer.join();
  EXPECT_EQ(m->Get("masters_visible"), "199");
  EXPECT_EQ(m->Get("none"), "");
  m->Delete("k");
  EXPECT_EQ(m->GetKeys(), std::vector<std::string>{"masters_visible"});
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
