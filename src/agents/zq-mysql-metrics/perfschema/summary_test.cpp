/*
 * Checks the path from counter values to rates and from rates to metric points, without a result
 * set. The deriver tests feed successive rows at chosen seconds and compare exact rates, covering
 * the first read, a falling counter, a clock that does not move forward and a moved time base. The
 * addMetrics tests check which prefix wins, which fields are left out and when the time is
 * replaced by 1.
 */
#include "agents/zq-mysql-metrics/perfschema/summary.h"

#include <gtest/gtest.h>

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

namespace telemetry = core::telemetry;

// Fields not named here stay 0, so addMetrics leaves them out.
stmtParsedSummary summaryOf(double count, double timeUs, double errors = 0, double rowsSent = 0) {
  stmtParsedSummary s;
  s[kCountStar] = count;
  s[kSumTimerWait] = timeUs;
  s[kSumErrors] = errors;
  s[kSumRowsSent] = rowsSent;
  return s;
}

TEST(StmtSummaryDeriv, RatesOfSuccessiveRows) {
  struct Case {
    const char* name;
    double firstCount;
    core::ts::Ts firstTs;
    double secondCount;
    core::ts::Ts secondTs;
    double want;
  };
  // The first case is (40 - 10) / (110 - 100) = 3; the others have a negative difference or no
  // elapsed time and must give 0, not a negative or infinite rate.
  const Case cases[] = {
      {"rate per second", 10, 100, 40, 110, 3},
      {"decrease gives 0", 40, 100, 10, 101, 0},
      {"same second gives 0", 10, 100, 20, 100, 0},
      {"earlier second gives 0", 10, 100, 20, 99, 0},
  };
  for (const auto& c : cases) {
    stmtSummaryDeriv d;
    // A fresh deriver has no base yet, so the first row only sets one.
    EXPECT_EQ(d.Derive(summaryOf(c.firstCount, 0), c.firstTs)[kCountStar], 0) << c.name << ": first read";
    EXPECT_EQ(d.Derive(summaryOf(c.secondCount, 0), c.secondTs)[kCountStar], c.want) << c.name;
    EXPECT_EQ(d.countTotal, c.secondCount) << c.name;
  }
}

TEST(StmtSummaryDeriv, DecreaseBecomesTheNewBase) {
  stmtSummaryDeriv d;
  d.Derive(summaryOf(40, 0), 100);
  EXPECT_EQ(d.Derive(summaryOf(10, 0), 101)[kCountStar], 0);
  // Measured from the lower value: (16 - 10) / (103 - 101) = 3. Had 40 stayed the base, this would
  // still be a decrease and give 0.
  EXPECT_EQ(d.Derive(summaryOf(16, 0), 103)[kCountStar], 3);
}

TEST(StmtSummaryDeriv, AdvanceMovesOnlyTheTimeBase) {
  stmtSummaryDeriv d;
  d.Advance(100);  // a deriver made in this poll: the whole value counts
  // The base is value 0 at second 100, so ten seconds pass: 50 / 10 = 5, 500 / 10 = 50 and 5 / 10
  // = 0.5.
  stmtParsedSummary r = d.Derive(summaryOf(50, 500, 5), 110);
  EXPECT_EQ(r[kCountStar], 5);
  EXPECT_EQ(r[kSumTimerWait], 50);
  EXPECT_EQ(r[kSumErrors], 0.5);
  // The value 50 stays while its time moves from 110 to 200, so the next rate is (70 - 50) / 10 =
  // 2 instead of 20 / 100 = 0.2.
  d.Advance(200);
  EXPECT_EQ(d.Derive(summaryOf(70, 500), 210)[kCountStar], 2);
  stmtSummaryDeriv first;
  // Time 0 does not count as a base; otherwise the next row would give 50 / 110.
  first.Advance(0);  // the first poll of a run: no previous time
  EXPECT_EQ(first.Derive(summaryOf(50, 500), 110)[kCountStar], 0);
}

TEST(AddMetrics, OneFamilyOfCountsUnderItsPrefix) {
  telemetry::Sample s;
  stmtParsedSummary q = summaryOf(2, 30, 1, 4);
  addMetrics(s, "00000000000000ab", "", "", q);
  // Collected into a full map so that the comparison fails on an extra metric as well as on a
  // missing one.
  std::map<std::string, double> got;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(sp.Type, telemetry::kTypeCount) << name;
    EXPECT_EQ(sp.Name, name);
    got[name] = sp.Value;
  }
  const std::map<std::string, double> want = {
      {"host.queries.q.00000000000000ab.tput", 2},
      {"host.queries.q.00000000000000ab.time_us", 30},
      {"host.queries.q.00000000000000ab.errors.tput", 1},
      {"host.queries.q.00000000000000ab.errors.mysql.tput", 1},
      {"host.queries.q.00000000000000ab.rows_sent.tput", 4},
  };
  EXPECT_EQ(got, want);
}

TEST(AddMetrics, PrefixesAndTheMeasuredTime) {
  struct Case {
    const char* id;
    const char* schema;
    const char* verb;
    stmtParsedSummary sum;
    const char* name;  // the ".time_us" metric
    double want;       // 0: absent
  };
  const Case cases[] = {
      {"", "", "select", summaryOf(3, 0), "host.verbs.select.time_us", 1},
      {"", "Shop DB", "", summaryOf(3, 7), "host.dbs.shop_db.time_us", 7},
      {"", "", "", summaryOf(3, 9), "host.totals.queries.time_us", 9},
      {"", "", "", summaryOf(0, 0), "host.totals.queries.time_us", 0},
      {"", "", "", summaryOf(0, 4), "host.totals.queries.time_us", 4},
  };
  // Taken by value, since addMetrics may change the summary and the table is const.
  for (auto c : cases) {
    telemetry::Sample s;
    addMetrics(s, c.id, c.schema, c.verb, c.sum);
    EXPECT_EQ(s.Has(c.name), c.want != 0) << c.name;
    if (c.want != 0) {
      EXPECT_EQ(s.Get(c.name).Value, c.want) << c.name;
      EXPECT_EQ(c.sum[kSumTimerWait], c.want) << "the summary keeps the time written";
    }
  }
  // With all fields at 0 not even the time is written, so the sample stays empty.
  telemetry::Sample empty;
  stmtParsedSummary none;
  addMetrics(empty, "", "", "", none);
  EXPECT_EQ(empty.GetNumMetrics(), 0u);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
