/*
 * Builds filters from good, empty and broken patterns. Good ones are tried both directly through
 * CanSample and through Check, which must agree: a refused text gains DROP and keeps its sample
 * bit.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

#include "tests/fakes/queryevent/queryevent.h"

namespace zq::agents::queryagent::filter::pattern {
namespace {

TEST(PatternFilter, BlacklistWinsOverWhitelist) {
  auto f = New("^SELECT", "\\bpayroll\\b");
  ASSERT_TRUE(f.ok()) << f.error().text();
  struct Case {
    const char* text;
    bool can;
  };
  // The first text matches both patterns and is refused, so the blacklist wins. The second fails
  // the whitelist. "payrolls" passes because \b needs a word boundary right after "payroll".
  const Case cases[] = {
      {"SELECT name FROM payroll", false},
      {"UPDATE t SET a = 1", false},
      {"SELECT name FROM staff", true},
      {"SELECT name FROM payrolls", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*f)->CanSample(c.text), c.can) << c.text;
    tests::FakeQueryEvent e({.text = c.text});
    EXPECT_EQ((*f)->Check({}, e, kSample), c.can ? Result(kSample) : Result(kSample | kDrop)) << c.text;
  }
}

TEST(PatternFilter, EmptyPatternsPassEverything) {
  auto f = New("", "");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)->CanSample(""));
  EXPECT_TRUE((*f)->CanSample("DELETE FROM payroll"));
}

TEST(PatternFilter, BadPatternsNameTheirSide) {
  // Both patterns are broken, and the error must name the whitelist, which is compiled first.
  auto w = New("(", "(");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text().rfind("Invalid whitelist pattern: ", 0), 0u) << w.error().text();
  // The whitelist is valid here, so the error can only come from the blacklist.
  auto b = New("x", "[a");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text().rfind("Invalid blacklist pattern: ", 0), 0u) << b.error().text();
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::pattern
