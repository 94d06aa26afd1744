// The agent program off-host against an RDS instance named by its
// credentials ("awsRDSInstanceId", "awsRegion"), with AWS on the fake: the
// CloudWatch statistics go to the aggregator every second, the instance
// class and Enhanced Monitoring state to the service as host variables, and
// the "CloudWatch Metrics" feature turns Ok.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "tests/agent_live/live_agent.h"
#include "tests/fakes/aws/fake_aws.h"

namespace zq::tests::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

MariaDb& CwServer() {
  static MariaDb db;
  return db;
}

TEST(AgentLive, AnRdsInstanceSendsItsCloudWatchStatisticsEverySecond) {
  fakes::aws::FakeAws aws;
  aws.AcceptKeys({"AKIDLIVE", "live-secret-key", ""});
  aws.ExpectRegion("eu-west-1");
  aws.AddCwMetric("AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db-live"}});
  const int64_t now = ::time(nullptr);
  aws.SetDatapoints("CPUUtilization", {{now - 120, 4, 40, 2, 18}, {now - 60, 5, 50, 3, 21}});
  aws.AddDbInstance({"db-live", "db.r6g.large", "mysql", "8.0.35", "", -1});

  LiveAgent live(CwServer(), {{"awsRDSInstanceId", "db-live"}, {"awsRegion", "eu-west-1"}});
  ChildOptions opts = live.ChildOpts();
  for (const auto& [k, v] : aws.ClientEnv("eu-west-1")) opts.env.push_back(k + "=" + v);
  opts.drop_env.push_back("AWS_");
  Child agent(kAgent, live.Args({"-enable-perf-schema"}), opts);

  ASSERT_TRUE(live.WaitForMetric("aws.aws_rds.cpu_utilization.max", 30s)) << live.Log();
  EXPECT_EQ(live.Latest("aws.aws_rds.cpu_utilization.max"), 21);
  EXPECT_EQ(live.Latest("aws.aws_rds.cpu_utilization.count"), 5);
  // Every second, not once a minute.
  ASSERT_TRUE(Eventually(
      [&] {
        int seconds = 0;
        for (const auto& [t, metrics] : live.BySecond()) seconds += metrics.count("aws.aws_rds.cpu_utilization.sum");
        return seconds >= 3;
      },
      10s));

  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : live.env().Requests("PUT", "/v2/hosts/42/variables")) {
          json v = json::parse(r.body, nullptr, false);
          if (v.is_object() && v.value("awsRdsInstanceType", "") == "db.r6g.large" &&
              v.value("awsRdsEnhancedMonitoring", "") == "OFF") {
            return true;
          }
        }
        return false;
      },
      30s))
      << live.Log();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : live.env().Requests("POST", "/v2/hosts/42/agents/zq-mysql-metrics/features")) {
          json list = json::parse(r.body, nullptr, false);
          if (!list.is_array()) continue;
          for (const auto& f : list) {
            if (f.value("name", "") == "CloudWatch Metrics" && f.value("state", "") == "Ok") return true;
          }
        }
        return false;
      },
      40s))
      << live.Log();
  for (const auto& c : aws.QueryCalls()) EXPECT_TRUE(c.signature_ok) << c.action;
  EXPECT_THAT(live.Log(), testing::Not(testing::HasSubstr("live-secret-key")));
  ExpectCleanStop(agent, live);
}

}  // namespace
}  // namespace zq::tests::agent
