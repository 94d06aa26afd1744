#include "agents/common/atomicbool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agents/common/placeholder.h"
#include "agents/common/trilean.h"
#include "core/ident/ident.h"

namespace zq::agents::common {
namespace {

TEST(AtomicBool, SetReturnsThePreviousValue) {
  auto b = NewAtomicBool(false);
  EXPECT_FALSE(b->Get());
  EXPECT_FALSE(b->Set(true));
  EXPECT_TRUE(b->Get());
  EXPECT_TRUE(b->Set(true));
  EXPECT_TRUE(b->Set(false));
  EXPECT_FALSE(b->Get());
  EXPECT_TRUE(NewAtomicBool(true)->Get());
}

TEST(AtomicBool, ExactlyOneOfManyConcurrentSettersSeesFalse) {
  auto b = NewAtomicBool(false);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!b->Set(true)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(Trilean, ZeroValueIsUninitializedAndUnknown) {
  Trilean t;
  EXPECT_FALSE(t.IsInitialized());
  EXPECT_TRUE(t.IsUnknown());
  EXPECT_FALSE(t.IsKnown());
  EXPECT_FALSE(t.IsTrue());
  EXPECT_FALSE(t.IsFalse());
  EXPECT_EQ(t.String(), "uninitialized");
}

TEST(Trilean, OperationsFollowTheStoredValue) {
  struct Case {
    void (*set)(Trilean&);
    uint8_t value;
    bool initialized, known, isTrue, isFalse;
    const char* text;
  };
  const Case cases[] = {
      {[](Trilean& t) { t.SetUnknown(); }, 1, true, false, false, false, "unknown"},
      {[](Trilean& t) { t.SetBool(false); }, 2, true, true, false, true, "false"},
      {[](Trilean& t) { t.SetFalse(); }, 2, true, true, false, true, "false"},
      {[](Trilean& t) { t.SetBool(true); }, 3, true, true, true, false, "true"},
      {[](Trilean& t) { t.SetTrue(); }, 3, true, true, true, false, "true"},
  };
  for (const Case& c : cases) {
    Trilean t;
    c.set(t);
    EXPECT_EQ(t.value(), c.value);
    EXPECT_EQ(t.IsInitialized(), c.initialized) << c.text;
    EXPECT_EQ(t.IsKnown(), c.known) << c.text;
    EXPECT_EQ(t.IsUnknown(), !c.known) << c.text;
    EXPECT_EQ(t.IsTrue(), c.isTrue) << c.text;
    EXPECT_EQ(t.IsFalse(), c.isFalse) << c.text;
    EXPECT_EQ(t.String(), c.text);
  }
  EXPECT_EQ(Trilean(7).String(), "invalid");
  EXPECT_EQ(GetTrileanUnknown(), Trilean(1));
}

TEST(Placeholder, MalformedQueryIdIsTheTextIdOfItsText) {
  EXPECT_EQ(MalformedQueryID(), core::ident::IDFromString("malformed query"));
  EXPECT_NE(MalformedQueryID(), 0u);
}

}  // namespace
}  // namespace zq::agents::common
