#include "agents/dbagent/familystats.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/dbagent/dbagent.h"

namespace zq::agents::dbagent {
namespace {

using core::telemetry::Sample;

// name -> value of every specimen, all of the given type.
std::map<std::string, double> Values(const Sample& s, uint8_t type = 'c') {
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(sp.Type, type) << name;
    out[name] = sp.Value;
  }
  return out;
}

std::string BandName(int i) {
  static const char* kParts[] = {"0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us",
                                 "0001000us_0005000us", "0005000us_0010000us", "0010000us_0020000us",
                                 "0020000us_0040000us", "0040000us_0080000us", "0080000us_0160000us",
                                 "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
                                 "1000000us_inf"};
  return std::string("host.totals.queries.latency.band_") + kParts[i - 1] + ".count";
}

TEST(Histogram, IncCountsInTheFirstBandThatHoldsTheLatency) {
  struct Case {
    double seconds;
    int band;  // 0: none
  } cases[] = {{0.000001, 0}, {0.0000011, 1}, {0.0001, 1}, {0.00010001, 2}, {0.002, 4}, {1.0, 12}, {2, 13}};
  for (const auto& c : cases) {
    histogram h = queryLatencyHistogram();
    h.Inc(c.seconds);
    Sample s;
    h.AddSpecimen(s);
    auto got = Values(s);
    for (int i = 1; i <= 13; ++i) EXPECT_EQ(got[BandName(i)], i == c.band ? 1 : 0) << c.seconds << " band " << i;
  }
}

TEST(Histogram, FreshHistogramWritesThirteenZeroBands) {
  histogram h = queryLatencyHistogram();
  Sample s;
  h.AddSpecimen(s);
  std::map<std::string, double> want;
  for (int i = 1; i <= 13; ++i) want[BandName(i)] = 0;
  EXPECT_EQ(Values(s), want);

  h.Inc(0.5);
  h.Reset();
  Sample again;
  h.AddSpecimen(again);
  EXPECT_EQ(Values(again), want);
}

class AddSpecimens : public ::testing::Test {
 protected:
  void SetUp() override { hostType = "mysql"; }
  void TearDown() override { hostType.clear(); }
};

TEST_F(AddSpecimens, RowsWithoutCountedExecutions) {
  familyStats f;
  f.AffectedRows = 5;
  Sample s;
  addSpecimens("P", true, f, s);
  EXPECT_EQ(Values(s), (std::map<std::string, double>{{"P.affected_rows.tput", 5}}));
}

TEST_F(AddSpecimens, TimesInWholeMicrosecondsAndTheP99) {
  familyStats f;
  f.Count = 3;
  f.Duration = 1999;
  Sample s;
  addSpecimens("P", true, f, s);
  EXPECT_EQ(Values(s), (std::map<std::string, double>{{"P.tput", 3}, {"P.time_us", 1}}));

  f.Count = 2;
  f.Duration = 4000000;
  f.LockTime = 2500;
  f.Quantiles.Insert(2000000);
  f.Quantiles.Insert(2000000);
  Sample t;
  addSpecimens("P", true, f, t);
  EXPECT_EQ(Values(t), (std::map<std::string, double>{
                           {"P.tput", 2}, {"P.time_us", 4000}, {"P.lock_time_us", 2}, {"P.p99_latency_us", 2000}}));
}

TEST_F(AddSpecimens, ErrorsWithAndWithoutTheHostType) {
  struct Case {
    bool withHostType;
    std::string hostType;
    std::map<std::string, double> want;
  } cases[] = {
      {true, "mysql",
       {{"P.errors.tput", 2}, {"P.errors.mysql.tput", 2}, {"P.errors.1062.tput", 2}, {"P.errors.mysql.1062.tput", 2}}},
      {false, "mysql", {{"P.errors.tput", 2}, {"P.errors.1062.tput", 2}}},
      {true, "", {{"P.errors.tput", 2}, {"P.errors.1062.tput", 2}}},
  };
  for (const auto& c : cases) {
    hostType = c.hostType;
    familyStats f;
    f.addError("1062");
    f.addError("1062");
    Sample s;
    addSpecimens("P", c.withHostType, f, s);
    EXPECT_EQ(Values(s), c.want) << c.withHostType << " " << c.hostType;
  }
}

TEST_F(AddSpecimens, EveryCounterAndTheFamilyResetAfterWriting) {
  familyStats f;
  f.Count = 1;
  f.Duration = 5000;
  f.Warnings = 1;
  f.AffectedRows = 2;
  f.ExaminedRows = 3;
  f.SentRows = 4;
  f.NoIndexFlag = 5;
  f.NoGoodIndexFlag = 6;
  f.SlowFlag = 7;
  f.addError("1064");
  f.addError("1146");
  f.Quantiles.Insert(5000);
  Sample s;
  addSpecimens("host.queries.q.0000000000000007", false, f, s);
  const std::string p = "host.queries.q.0000000000000007";
  EXPECT_EQ(Values(s), (std::map<std::string, double>{{p + ".tput", 1},
                                                      {p + ".time_us", 5},
                                                      {p + ".p99_latency_us", 5},
                                                      {p + ".warnings.tput", 1},
                                                      {p + ".affected_rows.tput", 2},
                                                      {p + ".rows_examined.tput", 3},
                                                      {p + ".rows_sent.tput", 4},
                                                      {p + ".no_index.tput", 5},
                                                      {p + ".no_good_index.tput", 6},
                                                      {p + ".slow.tput", 7},
                                                      {p + ".errors.tput", 2},
                                                      {p + ".errors.1064.tput", 1},
                                                      {p + ".errors.1146.tput", 1}}));

  EXPECT_EQ(f.Count + f.Warnings + f.AffectedRows + f.ExaminedRows + f.SentRows + f.NoIndexFlag + f.NoGoodIndexFlag +
                f.SlowFlag + f.TotalErrors,
            0u);
  EXPECT_EQ(f.Duration, 0);
  EXPECT_TRUE(f.Errors.empty());
  EXPECT_EQ(f.Quantiles.Count(), 0);
  Sample again;
  addSpecimens(p, false, f, again);
  EXPECT_TRUE(again.Points.empty());
}

}  // namespace
}  // namespace zq::agents::dbagent
