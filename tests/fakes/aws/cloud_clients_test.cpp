// The CloudWatch, CloudWatch Logs, EC2, STS and RDS description clients
// against the fake, which checks every request's signature for its service.
#include <gtest/gtest.h>

#include "base/time.h"
#include "platform/aws/cloudwatch.h"
#include "platform/aws/ec2.h"
#include "platform/aws/logs.h"
#include "platform/aws/rds.h"
#include "platform/aws/sts.h"
#include "tests/fakes/aws/fake_aws.h"

namespace zq::platform::aws {
namespace {

using zq::tests::fakes::aws::FakeAws;

// Each test runs on a new fixture object, so what one test scripts into the fake never reaches
// another. Clients are built inside the tests from the shared cfg, after the fake has been told
// what to answer.
class CloudClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before ClientEnv, which copies the accepted keys into the environment it
    // returns. The empty third key means no session token, so ClientEnv leaves AWS_SESSION_TOKEN
    // out.
    fake.AcceptKeys({"AKIDTEST", "test-secret", ""});
    fake.ExpectRegion("eu-west-1");
    auto c = LoadDefaultConfig(tests::fakes::aws::MapEnv(fake.ClientEnv("eu-west-1")));
    ASSERT_TRUE(c.ok()) << c.error().text();
    cfg = *c;
    // Waits that go through cfg->sleep return at once, so a retry costs the test no real time.
    cfg->sleep = [](base::Duration) {};
  }
  // Looks at form-encoded and Logs calls, including those the fake refused. It is also true when
  // nothing was sent, so it belongs after the calls a test makes.
  bool AllSigned() {
    for (const auto& c : fake.QueryCalls()) {
      if (!c.signature_ok) return false;
    }
    for (const auto& c : fake.LogsCalls()) {
      if (!c.signature_ok) return false;
    }
    return true;
  }

  // Declared before cfg, so it is destroyed after it: the server outlives the config that points
  // at it.
  FakeAws fake;
  std::shared_ptr<Config> cfg;
};

TEST_F(CloudClientsTest, ListMetricsPagesByTokenAndFiltersByDimension) {
  // Three metrics match db-1, so a page size of 2 gives one page of two and one of one.
  fake.SetCwPageSize(2);
  for (const char* m : {"CPUUtilization", "FreeableMemory", "ReadIOPS"}) {
    fake.AddCwMetric("AWS/RDS", m, {{"DBInstanceIdentifier", "db-1"}});
  }
  // Same metric name on another instance. If the dimension filter were lost, four metrics would
  // match and the second page would hold two.
  fake.AddCwMetric("AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db-2"}});
  CloudWatchClient cw(cfg);
  ListMetricsInput in{"AWS/RDS", {{"DBInstanceIdentifier", "db-1"}}, ""};
  auto p1 = cw.ListMetrics(in);
  ASSERT_TRUE(p1.ok()) << p1.error().text();
  ASSERT_EQ(p1->Metrics.size(), 2u);
  EXPECT_EQ(p1->Metrics[0].MetricName, "CPUUtilization");
  EXPECT_EQ(p1->Metrics[0].Dimensions, (std::vector<Dimension>{{"DBInstanceIdentifier", "db-1"}}));
  ASSERT_FALSE(p1->NextToken.empty());
  // The fake hands out "cw-1" here, and its page 1 starts at index 2, which is ReadIOPS.
  in.NextToken = p1->NextToken;
  auto p2 = cw.ListMetrics(in);
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(p2->Metrics.size(), 1u);
  EXPECT_EQ(p2->Metrics[0].MetricName, "ReadIOPS");
  EXPECT_TRUE(p2->NextToken.empty());
  EXPECT_EQ(fake.QueryCalls().back().params.at("Dimensions.member.1.Name"), "DBInstanceIdentifier");
  EXPECT_EQ(FormatDimensions(p1->Metrics[0].Dimensions), "[{Name: DBInstanceIdentifier, Value: db-1}]");
  EXPECT_TRUE(AllSigned());
}

TEST_F(CloudClientsTest, StatisticsCarryTheirPointsAndFailuresTheirCode) {
  // A time of 0 makes the fake leave the Timestamp element out, which is how the second point
  // comes back without one.
  fake.SetDatapoints("CPUUtilization", {{1704067200, 5, 50, 1.5, 20}, {0, 1, 2, 3, 4}});
  fake.FailStatsFor("ReadIOPS");
  CloudWatchClient cw(cfg);
  // 1704067500 is 2024-01-01T00:05:00Z. Ten minutes earlier is 23:55 on the last day of 2023, the
  // StartTime expected below.
  base::WallTime now = base::FromUnixNano(1704067500LL * 1'000'000'000);
  // The fake accepts only a period of 60 with SampleCount as the first statistic and Maximum as
  // the fourth, so the order of this list matters.
  GetMetricStatisticsInput in{"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db-1"}},
                              now - std::chrono::seconds(600), now, 60,
                              {"SampleCount", "Sum", "Minimum", "Maximum"}};
  auto out = cw.GetMetricStatistics(in);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->Datapoints.size(), 2u);
  const Datapoint& d = out->Datapoints[0];
  ASSERT_TRUE(d.Timestamp);
  EXPECT_EQ(base::UnixNano(*d.Timestamp), 1704067200LL * 1'000'000'000);
  EXPECT_EQ(*d.SampleCount, 5);
  EXPECT_EQ(*d.Minimum, 1.5);
  EXPECT_FALSE(out->Datapoints[1].Timestamp);
  EXPECT_EQ(fake.QueryCalls().back().params.at("StartTime"), "2023-12-31T23:55:00Z");

  // Nothing but the name changes, so the error can only come from FailStatsFor.
  in.MetricName = "ReadIOPS";
  auto bad = cw.GetMetricStatistics(in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ClientErrorCode(bad.error()), "InvalidParameterValue");
  EXPECT_TRUE(AllSigned());
}

TEST_F(CloudClientsTest, RdsDescribesInstancesClustersAndTags) {
  fake.AddDbInstance({"db-1", "db.r5.large", "mysql", "8.0.35", "arn:aws:logs:eu-west-1:1:log-group:RDSOSMetrics:log-stream:db-ABC", 60});
  // An empty class and an interval of -1 make the fake omit those elements. The client must then
  // leave the fields unset instead of reporting "" or 0.
  fake.AddDbInstance({"db-2", "", "mysql", "8.0.35", "", -1});
  fake.AddDbCluster({"aur", "aurora-mysql", "3.05", true});
  fake.SetRdsTags("arn:aws:rds:eu-west-1:123:db:db-1", {{"env", "prod"}, {"team", "a&b"}});
  RdsClient rds(cfg);
  auto one = rds.DescribeDBInstances({"db-1"});
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_EQ(one->DBInstances.size(), 1u);
  EXPECT_EQ(*one->DBInstances[0].DBInstanceClass, "db.r5.large");
  EXPECT_EQ(*one->DBInstances[0].MonitoringInterval, 60);
  // The fake sends a MasterUsername with every instance; the printed form must not show it.
  EXPECT_EQ(one->DBInstances[0].String().find("MasterUsername"), std::string::npos);
  auto two = rds.DescribeDBInstances({"db-2"});
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->DBInstances[0].DBInstanceClass);
  EXPECT_FALSE(two->DBInstances[0].MonitoringInterval);
  auto missing = rds.DescribeDBInstances({"db-9"});
  EXPECT_EQ(ClientErrorCode(missing.error()), "DBInstanceNotFound");

  auto cl = rds.DescribeDBClusters({"aur"});
  ASSERT_TRUE(cl.ok()) << cl.error().text();
  EXPECT_EQ(*cl->DBClusters[0].MultiAZ, true);
  // Compares the whole text, so field order and quoting are part of what is checked.
  EXPECT_EQ(cl->DBClusters[0].String(),
            R"(DBCluster{DBClusterIdentifier:"aur", Engine:"aurora-mysql", EngineVersion:"3.05", MultiAZ:true})");

  auto tags = rds.ListTagsForResource({"arn:aws:rds:eu-west-1:123:db:db-1"});
  ASSERT_TRUE(tags.ok()) << tags.error().text();
  ASSERT_EQ(tags->TagList.size(), 2u);
  // Travels as "a&amp;b" in the XML, so this also checks that the client decodes entities.
  EXPECT_EQ(tags->TagList[1].Value, "a&b");
  EXPECT_TRUE(AllSigned());
}

TEST_F(CloudClientsTest, Ec2TagsAndTheCallerAccount) {
  fake.SetEc2Tags("i-0abc", {{"Name", "web"}, {"env", "prod"}});
  fake.SetAccount("123456789012");
  Ec2Client ec2(cfg);
  auto tags = ec2.DescribeTags({{{"resource-id", {"i-0abc"}}}, ""});
  ASSERT_TRUE(tags.ok()) << tags.error().text();
  ASSERT_EQ(tags->Tags.size(), 2u);
  EXPECT_EQ(tags->Tags[0].Key, "Name");
  EXPECT_EQ(tags->Tags[1].Value, "prod");
  EXPECT_EQ(tags->Tags[0].ResourceId, "i-0abc");
  EXPECT_EQ(fake.QueryCalls().back().params.at("Filter.1.Value.1"), "i-0abc");
  // Without a filter the fake refuses in EC2's own error layout, so the code must be read from
  // there as well.
  auto unfiltered = ec2.DescribeTags({});
  EXPECT_EQ(ClientErrorCode(unfiltered.error()), "InvalidParameterValue");

  StsClient sts(cfg);
  auto who = sts.GetCallerIdentity();
  ASSERT_TRUE(who.ok()) << who.error().text();
  EXPECT_EQ(who->Account, "123456789012");
  EXPECT_TRUE(AllSigned());
}

TEST_F(CloudClientsTest, LogEventsFromTheStartTimeNewestFirstWithinTheLimit) {
  fake.AddLogEvent("db-ABC", 1000, "{\"a\":1}");
  fake.AddLogEvent("db-ABC", 2000, "{\"a\":2}");
  LogsClient logs(cfg);
  // Start time 1500 drops the event at 1000 and keeps the one at 2000.
  GetLogEventsInput in{"RDSOSMetrics", "db-ABC", 1500, false, 1};
  auto out = logs.GetLogEvents(in);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->Events.size(), 1u);
  EXPECT_EQ(*out->Events[0].Timestamp, 2000);
  EXPECT_EQ(*out->Events[0].Message, "{\"a\":2}");
  // One millisecond after the last event: an existing stream with nothing new is an empty success,
  // while an unknown stream below is an error.
  in.StartTime = 2001;
  EXPECT_TRUE(logs.GetLogEvents(in)->Events.empty());
  in.LogStreamName = "other";
  auto bad = logs.GetLogEvents(in);
  EXPECT_EQ(ClientErrorCode(bad.error()), "ResourceNotFoundException");
  ASSERT_FALSE(fake.LogsCalls().empty());
  EXPECT_EQ(fake.LogsCalls()[0].limit, 1);
  EXPECT_FALSE(fake.LogsCalls()[0].start_from_head);
  EXPECT_TRUE(AllSigned());
}

}  // namespace
}  // namespace zq::platform::aws
