#include "agents/queryagent/filter/limit/limit.h"

#include <gtest/gtest.h>

#include "tests/fakes/queryevent/queryevent.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::queryagent::filter::limit {
namespace {

using std::chrono::seconds;

base::WallTime At(int64_t unix) { return base::WallTime(seconds(unix)); }

TEST(LimitFilter, LimitsImportantSamplesPerMinuteAndFamily) {
  tests::LogCapture logs(log::kDebug);
  auto f = New(2);
  tests::FakeQueryEvent a({.queryId = 1}), b({.queryId = 2}), c({.queryId = 3});
  const Result imp = kSample | kImportant;
  const Result limited = kImportant | kRateLimited;
  const int64_t m = 60 * 1000;  // the start of a minute
  EXPECT_EQ(f->Check(At(m), a, imp), imp);
  // The family already had one this minute: limited without using the budget.
  EXPECT_EQ(f->Check(At(m + 1), a, imp), limited);
  EXPECT_EQ(f->Check(At(m + 2), b, imp), imp);
  EXPECT_EQ(f->Check(At(m + 3), c, imp), limited);
  EXPECT_EQ(logs.Count("rate limiting sample for 0000000000000003/query"), 1u);
  // A sample that is not important is never limited here.
  EXPECT_EQ(f->Check(At(m + 4), c, kSample), Result(kSample));
  // Audited samples have their own budget and no per-family limit.
  const Result audit = kSample | kImportant | kAudit;
  EXPECT_EQ(f->Check(At(m + 5), a, audit), audit);
  EXPECT_EQ(f->Check(At(m + 6), a, audit), audit);
  EXPECT_EQ(f->Check(At(m + 7), a, audit), audit.Without(kSample).With(kRateLimited));
  // A new minute: both budgets back at 2.
  EXPECT_EQ(f->Check(At(m + 60), c, imp), imp);
  EXPECT_EQ(f->Check(At(m + 61), a, imp), imp);
  EXPECT_EQ(f->Check(At(m + 62), b, imp), limited);
  EXPECT_EQ(f->Check(At(m + 63), a, audit), audit);
}

TEST(LimitFilter, NoLimitBelowOne) {
  EXPECT_NE(dynamic_cast<DummyFilter*>(New(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(New(-5).get()), nullptr);
  EXPECT_NE(dynamic_cast<LimitFilter*>(New(1).get()), nullptr);
}

}  // namespace
}  // namespace zq::agents::queryagent::filter::limit
