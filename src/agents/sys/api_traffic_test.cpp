/*
 * Checks the traffic report in two layers. Three tests call Report directly with made-up
 * statistics, so the expected totals and increases are exact. The last one runs the GetApiTraffic
 * loop on its own task, with a plain channel as the ticker and one request to a fake service.
 * Report keeps the highest totals between calls, so calls on one object form a sequence.
 */
#include "agents/sys/api_traffic.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "tests/fakes/service/service.h"

namespace zq::agents::sys {
namespace {

using core::telemetry::Sample;
using core::telemetry::Specimen;

constexpr const char* kP = "agents.zq_mysql_metrics.";

// An ordered map lets one comparison cover names, values and types, and fail on an extra entry.
std::map<std::string, Specimen> Points(const Sample& s) {
  return {s.Points.begin(), s.Points.end()};
}

TEST(ApiTraffic, FirstReportCarriesWholeTotalsAsIncreases) {
  ApiTraffic traffic(7, "zq-mysql-metrics");
  Sample s = traffic.Report(1700000000, {3, 900, {{"hosts", 600}, {"events", 300}}});
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp, 1700000000u);
  std::map<std::string, Specimen> want{
      {std::string(kP) + "api.total.req_count", {std::string(kP) + "api.total.req_count", 3, 'd'}},
      {std::string(kP) + "api.total.bytes_sent", {std::string(kP) + "api.total.bytes_sent", 900, 'd'}},
      {std::string(kP) + "api.hosts.bytes_sent", {std::string(kP) + "api.hosts.bytes_sent", 600, 'd'}},
      {std::string(kP) + "api.events.bytes_sent", {std::string(kP) + "api.events.bytes_sent", 300, 'd'}},
      {"agents.all.api.total.req_count", {"agents.all.api.total.req_count", 3, 'c'}},
      {"agents.all.api.total.bytes_sent", {"agents.all.api.total.bytes_sent", 900, 'c'}},
  };
  EXPECT_EQ(Points(s), want);
}

TEST(ApiTraffic, IncreasesOnlyWhenTotalsGrow) {
  struct Case {
    const char* what;
    api_client::Stats stats;
    std::optional<double> reqIncrease, bytesIncrease;
  };
  ApiTraffic traffic(1, "zq-mysql-metrics");
  // Sets the marks to 10 requests and 1000 bytes. The rows below move them to 12/1500 and 13/1500,
  // leave them there when the totals fall to 5/100, and end at 14/1600, so the rows can't be
  // reordered.
  traffic.Report(1, {10, 1000, {}});
  const Case cases[] = {
      {"no traffic", {10, 1000, {{"hosts", 1000}}}, std::nullopt, std::nullopt},
      {"both grew", {12, 1500, {}}, 2, 500},
      {"a request without a body", {13, 1500, {}}, 1, std::nullopt},
      // A total that went back (a client gone) reports nothing and keeps the mark...
      {"totals went back", {5, 100, {}}, std::nullopt, std::nullopt},
      // ... so the increase is measured from the highest total seen.
      {"grew past the mark", {14, 1600, {}}, 1, 100},
  };
  for (const auto& c : cases) {
    Sample s = traffic.Report(2, c.stats);
    EXPECT_EQ(s.Get(std::string(kP) + "api.total.req_count").Value, double(c.stats.requests)) << c.what;
    EXPECT_EQ(s.Get(std::string(kP) + "api.total.bytes_sent").Value, double(c.stats.bytes)) << c.what;
    EXPECT_EQ(s.Has("agents.all.api.total.req_count"), c.reqIncrease.has_value()) << c.what;
    EXPECT_EQ(s.Has("agents.all.api.total.bytes_sent"), c.bytesIncrease.has_value()) << c.what;
    if (c.reqIncrease) {
      EXPECT_EQ(s.Get("agents.all.api.total.req_count").Value, *c.reqIncrease) << c.what;
    }
    if (c.bytesIncrease) {
      EXPECT_EQ(s.Get("agents.all.api.total.bytes_sent").Value, *c.bytesIncrease) << c.what;
    }
    // Two totals, one entry per key and the increases due: 3 for "no traffic", 4 for "both grew".
    EXPECT_EQ(s.GetNumMetrics(), 2 + c.stats.bytesPerKey.size() + c.reqIncrease.has_value() +
                                     c.bytesIncrease.has_value())
        << c.what;
  }
}

TEST(ApiTraffic, KeysAreScrubbedAndALaterCollisionWins) {
  ApiTraffic traffic(1, "My Agent");
  // "Query-Samples" and "query samples" both scrub to "query_samples"; the
  // map's order puts "query samples" last.
  Sample s = traffic.Report(1, {0, 0, {{"Query-Samples", 5}, {"query samples", 9}}});
  const std::string name = "agents.my_agent.api.query_samples.bytes_sent";
  EXPECT_EQ(s.Get(name), (Specimen{name, 9, 'd'}));
  // Both totals are 0 and did not grow, so no increase is added: two totals and the one merged
  // key.
  EXPECT_EQ(s.GetNumMetrics(), 3u);
}

TEST(GetApiTraffic, ReportsProcessTrafficOncePerTickUntilTheStreamEnds) {
  tests::FakeService svc;
  api_client::SetApiURI(svc.url());
  api_client::Client client("token");
  // The statistics belong to the whole process and may not start at zero, so the expected values
  // build on this reading.
  api_client::Stats before = api_client::GetStats();
  ASSERT_TRUE(client.Ping.AuthPing().ok());

  base::Chan<Sample> samples(4);
  base::Chan<base::WallTime> ticks(1);
  auto state = checkin::StartWithTimeout("GetApiTraffic", base::Duration::zero());
  base::Task task = base::Spawn("GetApiTraffic", [&] { GetApiTraffic(samples, 42, "zq-mysql-metrics", ticks, *state); });
  ticks.Send(base::WallTime(std::chrono::seconds(1700000001)));
  auto s = samples.Receive();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, 1700000001u);
  EXPECT_EQ(s->Get(std::string(kP) + "api.total.req_count").Value, double(before.requests + 1));
  // The loop starts with previous totals of zero, so its first increase is the whole count.
  EXPECT_EQ(s->Get("agents.all.api.total.req_count").Value, double(before.requests + 1));

  ticks.Send(base::WallTime(std::chrono::seconds(1700000002)));
  s = samples.Receive();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Has("agents.all.api.total.req_count"));
  // The loop returns only when the stream is closed, so closing comes before the join. The join
  // comes before reading the state, because the check-in follows the sample and may still be
  // pending when Receive returns.
  ticks.Close();
  task.Join();
  EXPECT_EQ(state->Get(), "OK");
  checkin::ResetForTest();
}

}  // namespace
}  // namespace zq::agents::sys
