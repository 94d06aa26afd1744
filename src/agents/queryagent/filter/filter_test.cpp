/*
 * Checks the two halves of the filter core: how a result byte is printed, and how a chain is built
 * and run. The chain tests use a small filter that adds fixed bits and counts its calls, so both
 * the combined result and the filters that ran can be seen.
 */
#include "agents/queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter {
namespace {

TEST(Result, StringNamesThePredicatesThatHold) {
  struct Case {
    uint8_t value;
    const char* want;
  };
  // 0x08 is audit without important, so no predicate holds and the brackets stay empty; 0xC0 holds
  // no defined bit and prints the same. Only 0 prints as a passthrough.
  const Case cases[] = {
      {0x00, "[PASSTHROUGH]"},        {0x06, "[SAMPLE|IMPORTANT]"}, {0x0C, "[IMPORTANT|AUDIT]"},
      {0x24, "[IMPORTANT]"},          {0x20, "[UNIMPORTANT]"},      {0x08, "[]"},
      {0x13, "[DROP|SAMPLE|RATELIMITED]"}, {0xC0, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.value).String(), c.want) << int(c.value);
}

// Adds its bits and counts its calls.
class Adder final : public Filter {
 public:
  explicit Adder(uint8_t bits) : bits_(bits) {}
  Result Check(base::WallTime, const Event&, Result in) override {
    ++calls;
    return in.With(bits_);
  }
  int calls = 0;

 private:
  uint8_t bits_;
};

TEST(FilterChain, LeavesOutNullAndDummyEntries) {
  auto a = std::make_shared<Adder>(kSample);
  auto b = std::make_shared<Adder>(kImportant);
  auto c = std::make_shared<Adder>(kAudit);
  // Three of the six entries do real work. Their bits differ, so losing one would show in the
  // combined result.
  FilterChain chain = NewFilterChain({a, nullptr, std::make_shared<DummyFilter>(), b,
                                      std::make_shared<DummyFilter>(), c});
  EXPECT_EQ(chain.size(), 3u);
  tests::FakeQueryEvent e({});
  EXPECT_EQ(chain.Check({}, e), Result(kSample | kImportant | kAudit));
  EXPECT_EQ(NewFilterChain({}).Check({}, e), Result(0));
}

TEST(FilterChain, StopsAtTheFirstDrop) {
  auto a = std::make_shared<Adder>(kSample);
  auto drop = std::make_shared<Adder>(kDrop);
  auto after = std::make_shared<Adder>(kImportant);
  FilterChain chain = NewFilterChain({a, drop, after});
  tests::FakeQueryEvent e({});
  EXPECT_EQ(chain.Check({}, e), Result(kSample | kDrop));
  // The result alone could not tell a filter that was skipped from one whose output was discarded;
  // the call count can.
  EXPECT_EQ(after->calls, 0);
}

}  // namespace
}  // namespace zq::agents::queryagent::filter
