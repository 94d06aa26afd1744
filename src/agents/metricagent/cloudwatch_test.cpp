/*
 * Exercises CloudWatch collection against a fake AWS, from the small helpers up to the whole
 * start-up path. The first tests call the naming, error and schedule functions directly. The
 * fixture tests point the module's environment at the fake and clear its stored state around each
 * test, because caches and monitoring settings outlive a call. From there they follow the data:
 * instance attributes, the metric list, statistics requests, and samples on a queue. Time comes
 * from hand-fed ticks, so a minute's schedule passes in moments, and tasks are joined before their
 * results are counted.
 */
#include "agents/metricagent/cloudwatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "base/time.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::metricagent {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace paws = platform::aws;
using tests::fakes::aws::FakeAws;

const std::string kArn = "arn:aws:rds:eu-west-1:123456789012:db:db-1";
// The last part, after "log-stream:", is what EnhancedMonitoringStream() is expected to give back.
const std::string kStreamArn = "arn:aws:logs:eu-west-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEF";

// The region must stay the one SetUp tells the fake to expect.
AWSHostInfo Host(std::string id = "db-1", bool cluster = false) { return {"", "eu-west-1", id, "", "AWS/RDS", cluster}; }

class CloudWatchTest : public ::testing::Test {
 protected:
  // Session() reads its configuration through cloudWatchGetenv(), so the environment set here
  // makes the test's client use the fake's settings rather than those of the machine.
  void SetUp() override {
    fake.AcceptKeys({"AKIDTEST", "test-secret", ""});
    fake.ExpectRegion("eu-west-1");
    SetCloudWatchEnvForTest({tests::fakes::aws::MapEnv(fake.ClientEnv("eu-west-1")), nullptr, nullptr});
    ResetCloudWatchForTest();
    checkin::ResetForTest();
    // This id comes back as the Host of the collected sample.
    dbagent::hostId = 77;
  }
  // The environment is module state and would outlive the fixture, while the fake it refers to is
  // destroyed with it.
  void TearDown() override {
    SetCloudWatchEnvForTest({});
    ResetCloudWatchForTest();
  }
  // The check is an EXPECT because GoogleTest's ASSERT macros return without a value and so can't
  // be used in a function that returns one.
  std::shared_ptr<paws::Config> Session() {
    auto cfg = paws::LoadDefaultConfig(cloudWatchGetenv());
    EXPECT_TRUE(cfg.ok());
    return *cfg;
  }
  size_t Calls(const std::string& action) { return fake.QueryCallCount(action); }

  FakeAws fake;
};

// In names, the slash becomes an underscore and a run of capitals counts as one word, so
// CPUUtilization gives cpu_utilization. An empty namespace drops its part and leaves no double
// dot.
TEST(CloudWatchNames, PoolNamesAndTheNewestPoint) {
  EXPECT_EQ(cwMetricPrefix({"AWS/RDS", "CPUUtilization", {}}), "aws.aws_rds.cpu_utilization.");
  EXPECT_EQ(cwMetricPrefix({"", "CPUUtilization", {}}), "aws.cpu_utilization.");
  auto at = [](int64_t s) { return std::optional<base::WallTime>(base::FromUnixNano(s * 1'000'000'000)); };
  // Sum is the second number of a point. Sorted newest first, the times run 300, 200, 100, so the
  // sums start with 30 and 20, and the point without a time goes last.
  std::vector<paws::Datapoint> points = {
      {at(100), 1, 10, 1, 5}, {std::nullopt, 9, 9, 9, 9}, {at(300), 3, 30, 3, 15}, {at(200), 2, 20, 2, 10}};
  sortByLatestCWPoint(points);
  EXPECT_EQ(*points[0].Sum, 30);
  EXPECT_EQ(*points[1].Sum, 20);
  EXPECT_FALSE(points[3].Timestamp);
}

// The page number enters the text only after the first page: page 1 gives the plain message, page
// 3 is named.
TEST(CloudWatchErrors, ListingTextsAndPseudoCodes) {
  EXPECT_EQ((errCWListMetrics{base::Error("boom"), 1}.Error()), "unable to read cloudwatch metrics: boom");
  EXPECT_EQ((errCWListMetrics{base::Error("boom"), 3}.Error()), "unable to read cloudwatch metrics, page 3: boom");
  base::Error throttled =
      base::Error("CloudWatch ListMetrics: status 400, Throttling: slow down", paws::kErrService)
          .WithKind(base::ErrorKind::kOther, "Throttling");
  // The rows go from the most to the least specific source of a code: none for no error, the
  // service's own code, RequestError for a request that got no service answer, then the text
  // before the first colon, or the whole text where there is no colon.
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {base::Error(), ""},
      {throttled, "Throttling"},
      {base::Error("CloudWatch ListMetrics: connect refused", 7), "RequestError"},
      {base::Error("missing AWS region: set AWS_REGION"), "missing AWS region"},
      {base::Error("no colon here"), "no colon here"},
  };
  for (const auto& c : cases) EXPECT_EQ(getCwPseudoErrCode(c.err), c.code) << c.err.String();
  // Wrapping an error with its page number must not hide the service's code.
  EXPECT_EQ(getCwPseudoErrCode(errCWListMetrics{throttled, 3}), "Throttling");
  EXPECT_EQ(getCodedError(errCWListMetrics{throttled, 3}).Code(), "Throttling");
  EXPECT_TRUE(getCodedError(base::Error()).ok());
  // Nothing stands before the colon, so there is no code to report and the result counts as no
  // error.
  EXPECT_TRUE(getCodedError(base::Error(": no code")).ok());
}

// Noon is itself a minute start, so its batch falls within that same minute. From 12:00:45 the
// next start is 12:01:00, which is noon + 60, and the range becomes noon + 80 to noon + 119.
TEST(CloudWatchSchedule, NextBatchLiesBetweenSecond20And59OfTheNextMinuteStart) {
  const core::ts::Ts noon = 1704110400;  // 2024-01-01 12:00:00
  for (uint64_t host : {1ull, 77ull, 123456789ull}) {
    core::ts::Ts a = nextCloudWatchBatch(noon, host);
    EXPECT_GE(a, noon + 20);
    EXPECT_LE(a, noon + 59);
    core::ts::Ts b = nextCloudWatchBatch(noon + 45, host);
    EXPECT_GE(b, noon + 80);
    EXPECT_LE(b, noon + 119);
  }
}

TEST_F(CloudWatchTest, HostVariablesFollowTheMonitoringSettings) {
  // Monitoring is ON only with an interval from 1 to 60 and a log stream in the ARN. Row three has
  // a fitting interval but no stream, so it is OFF, yet its 30 is stored all the same.
  struct Case {
    int interval;
    std::string arn;
    std::string status;
    int storedInterval;
  } cases[] = {
      {0, kStreamArn, "OFF", 0},
      {61, kStreamArn, "OFF", 61},
      {30, "arn:aws:logs:eu-west-1:1:log-group:RDSOSMetrics", "OFF", 30},
      {60, kStreamArn, "ON [60 secs]", 60},
  };
  for (const auto& c : cases) {
    ResetCloudWatchForTest();
    // The fake keeps its instances through the loop, so each row needs an id of its own.
    std::string id = "db-" + std::to_string(c.interval) + "-" + std::to_string(c.arn.size());
    // The blanks around the class are deliberate: the variable sent must be trimmed.
    fake.AddDbInstance({id, " db.r5.large ", "mysql", "8.0.35", c.arn, c.interval});
    CwVarsQueue vars(10);
    getRdsInstanceAttributes(Session(), id, vars);
    auto v = vars.TryReceive();
    ASSERT_TRUE(v) << id;
    EXPECT_EQ(*v, (common::sendstuff::Vars{{"awsRdsInstanceType", "db.r5.large"}, {"awsRdsEnhancedMonitoring", c.status}}));
    EXPECT_EQ(EnhancedMonitoringInterval(), c.storedInterval);
    EXPECT_EQ(EnhancedMonitoringStream(), c.status == "OFF" ? "" : "db-ABCDEF");
  }

  tests::LogCapture logs(log::kDebug);
  // A fresh queue, so that finding it empty below speaks for these two calls alone.
  CwVarsQueue vars(10);
  fake.AddDbInstance({"blank", "", "mysql", "8.0", "", -1});
  getRdsInstanceAttributes(Session(), "blank", vars);
  getRdsInstanceAttributes(Session(), "absent", vars);
  // Neither a blank class nor a failed request may send variables; each leaves one log line
  // instead.
  EXPECT_FALSE(vars.TryReceive());
  EXPECT_EQ(logs.Count("DescribeDBInstances[blank] returned a nil or blank DBInstanceClass"), 1u);
  EXPECT_EQ(logs.Count("DescribeDBInstances[absent] failed [res len 0]: RDS DescribeDBInstances: status 404"), 1u);

  fake.AddDbCluster({"aur", "aurora-mysql", "3.05", true});
  // Unlike the blank instance, a cluster sends its variables even with an empty instance type.
  getRdsClusterAttributes(Session(), "aur", vars);
  EXPECT_EQ(*vars.TryReceive(), (common::sendstuff::Vars{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}}));
  EXPECT_EQ(logs.Count("AWS RDS aurora-mysql 3.05 MultiAZ cluster"), 1u);
}

// With one metric a page, the pages carry the tokens t1, t2 and t1 again. Listing ends there
// without an error and keeps the three metrics read so far, so the fourth is never asked for.
TEST_F(CloudWatchTest, ListingStopsAtARepeatedTokenAndIsCachedPerHost) {
  fake.SetCwPageSize(1);
  for (const char* m : {"ReadIOPS", "CPUUtilization", "FreeableMemory", "WriteIOPS"}) {
    fake.AddCwMetric("AWS/RDS", m, {{"DBInstanceIdentifier", "db-1"}});
  }
  fake.SetCwTokenScript({"t1", "t2", "t1"});  // the third page repeats the first token
  paws::CloudWatchClient cw(Session());
  CwMetricList list = fetchCloudWatchMetricsList(cw, Host());
  ASSERT_FALSE(list.err) << list.err.Error();
  ASSERT_EQ(list.metrics.size(), 3u);
  // ReadIOPS was added first but comes last: the list is sorted by name.
  EXPECT_EQ(list.metrics[0].MetricName, "CPUUtilization");
  EXPECT_EQ(list.metrics[2].MetricName, "ReadIOPS");
  EXPECT_EQ(Calls("ListMetrics"), 3u);
  // The second listing comes from the cache, so the call count below stays at 3.
  EXPECT_EQ(fetchCloudWatchMetricsList(cw, Host()).metrics.size(), 3u);
  EXPECT_EQ(Calls("ListMetrics"), 3u);

  // A cluster is listed by its DbClusterIdentifier dimension; an empty list is cached too.
  fake.SetCwTokenScript({});
  EXPECT_TRUE(fetchCloudWatchMetricsList(cw, Host("aur", true)).metrics.empty());
  EXPECT_EQ(fake.QueryCalls().back().params.at("Dimensions.member.1.Name"), "DbClusterIdentifier");
  // The call count rises by one for two listings of the cluster, so the empty result was
  // remembered.
  fetchCloudWatchMetricsList(cw, Host("aur", true));
  EXPECT_EQ(Calls("ListMetrics"), 4u);
}

// Two pages succeed before the third fails. The later listing returns all four metrics, which
// shows that the partial list was not kept.
TEST_F(CloudWatchTest, AFailedPageIsNamedAndNothingCached) {
  fake.SetCwPageSize(1);
  for (const char* m : {"A", "B", "C", "D"}) fake.AddCwMetric("AWS/RDS", m, {{"DBInstanceIdentifier", "db-1"}});
  fake.FailQueryAt("ListMetrics", 3, 400, "InvalidParameterValue", "bad filter");
  paws::CloudWatchClient cw(Session());
  CwMetricList list = fetchCloudWatchMetricsList(cw, Host());
  ASSERT_TRUE(list.err);
  EXPECT_THAT(list.err.Error(), testing::StartsWith("unable to read cloudwatch metrics, page 3: CloudWatch ListMetrics"));
  EXPECT_EQ(getCwPseudoErrCode(list.err), "InvalidParameterValue");
  EXPECT_EQ(fetchCloudWatchMetricsList(cw, Host()).metrics.size(), 4u);
}

TEST_F(CloudWatchTest, NeverMoreThanFiveStatisticsRequestsAtOnce) {
  std::vector<paws::Metric> metrics;
  for (int i = 0; i < 12; ++i) metrics.push_back({"AWS/RDS", "M" + std::to_string(i), {}});
  // The delay holds requests open long enough to overlap, without which the peak would say nothing
  // about the limit.
  fake.SetStatsDelay(60ms);
  paws::CloudWatchClient cw(Session());
  auto pool = metricpool::New({77, 360s, {}});
  base::Chan<base::WallTime> feed(1);
  base::Task feeder = base::Spawn("feeder", [&] { collectCloudWatchMetrics(cw, *pool, metrics, feed); });
  // The first tick starts a batch at once, one request for each of the 12 metrics.
  feed.Send(base::FromUnixNano(1704110400LL * 1'000'000'000));
  ASSERT_TRUE(tests::Eventually([&] { return Calls("GetMetricStatistics") == 12; }, 10s));
  // Not due yet: the next batch comes at a second from 12:00:20 on.
  feed.Send(base::FromUnixNano(1704110401LL * 1'000'000'000));
  // This is 12:01:20. The second batch was due between 12:00:20 and 12:00:59, so it runs now and
  // brings the total to 24.
  feed.Send(base::FromUnixNano(1704110480LL * 1'000'000'000));
  // Closing the feed ends the collecting loop, and the join makes the counts below final.
  feed.Close();
  feeder.Join();
  EXPECT_EQ(Calls("GetMetricStatistics"), 24u);
  EXPECT_LE(fake.StatsPeak(), 5);
  EXPECT_GE(fake.StatsPeak(), 2);  // the workers do overlap
}

TEST_F(CloudWatchTest, CollectorSendsThePoolEverySecondAndTurnsTheFeatureOk) {
  fake.AddCwMetric("AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db-1"}});
  fake.AddCwMetric("AWS/RDS", "ReadIOPS", {{"DBInstanceIdentifier", "db-1"}});
  // The points are a minute apart. The sample must carry the newer one's maximum, 30, and not 20.
  fake.SetDatapoints("CPUUtilization", {{1704110340, 5, 50, 1, 20}, {1704110400, 6, 60, 2, 30}});
  // One failing metric is logged and left out, while the other must still reach the sample.
  fake.FailStatsFor("ReadIOPS");
  auto feature = features::Register("CloudWatch Metrics", "CloudWatch metrics");
  auto ticker = core::polytick::NewManual();
  auto sub = ticker->Subscribe("GetCloudWatchMetrics");
  CwSamplesQueue samples(400);
  tests::LogCapture logs(log::kInfo);
  base::Task collector = base::Spawn("collector", [&] { GetCloudWatchMetrics(samples, Host(), *sub, feature); });
  std::optional<core::telemetry::Sample> got;
  // Each turn advances the simulated clock by a second but waits only 10 ms, so up to 500
  // simulated seconds pass in about five real ones. The loop ends at the first sample.
  for (int i = 0; i < 500 && !got; ++i) {
    ticker->Deliver(base::FromUnixNano((1704110400LL + i) * 1'000'000'000));
    std::this_thread::sleep_for(10ms);
    got = samples.TryReceive();
  }
  // Stopping the ticker lets the collector return. Joining it before the checks matters, since it
  // holds references to locals and writes its last log line on the way out.
  ticker->Stop();
  collector.Join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, 77u);
  EXPECT_EQ(got->Get("aws.aws_rds.cpu_utilization.max").Value, 30);
  EXPECT_EQ(got->Get("aws.aws_rds.cpu_utilization.count").Type, 'g');
  EXPECT_FALSE(got->Has("aws.aws_rds.read_iops.sum"));
  EXPECT_EQ(logs.Count("error fetching cloudwatch stats for ReadIOPS, dimensions [{Name: DBInstanceIdentifier, Value: db-1}]"), 1u);
  EXPECT_EQ(logs.Count("cloudwatch routines have finished"), 1u);
  bool ok = false;
  for (const auto& f : features::ListForTest()) ok = ok || (f.Name == "CloudWatch Metrics" && f.State == "Ok");
  EXPECT_TRUE(ok);
}

TEST_F(CloudWatchTest, SetUpReportsItsOutcomeByTheOption) {
  // The first two rows name no RDS instance, the last two name one for which the fake holds no
  // metrics. In both pairs "auto" is the milder case and "true", an explicit request, raises the
  // check-in status and the severity.
  struct Case {
    std::string option;
    aws::host::ConnInfo info;
    std::string checkin;  // "" none
    std::string line;     // "" nothing of this part
    std::string state, severity;
  } cases[] = {
      {"auto", {{"host", "127.0.0.1"}}, "", "", "Unsupported", "info"},
      {"true", {{"host", "127.0.0.1"}}, "Error", "[WARN] CloudWatch enabled but failed to initialize: host \"127.0.0.1\"",
       "Unsupported", "warn"},
      {"auto", {{"host", "127.0.0.1"}, {"awsRDSInstanceId", "db-empty"}, {"awsRegion", "eu-west-1"}}, "Warn",
       "[INFO] CloudWatch unreachable: metrics list empty\nEnv diagnostics: AWS_*_KEY set", "Failed", "warn"},
      {"true", {{"host", "127.0.0.1"}, {"awsRDSInstanceId", "db-empty"}, {"awsRegion", "eu-west-1"}}, "Error",
       "[WARN] CloudWatch enabled but unreachable: metrics list empty", "Failed", "error"},
  };
  // Replaces the name lookup so that no row depends on real DNS.
  aws::host::SetCnameLookup([](const std::string& n) -> base::Result<std::string> { return n.ends_with(".") ? n : n + "."; });
  for (const auto& c : cases) {
    ResetCloudWatchForTest();
    checkin::ResetForTest();
    features::ResetForTest();
    auto feature = features::Register("CloudWatch Metrics", "CloudWatch metrics");
    auto ticker = core::polytick::NewManual();
    CwSamplesQueue samples(1);
    CwVarsQueue vars(10);
    tests::LogCapture logs(log::kInfo, true);
    // The join waits for set-up to give up, so its log, check-in and feature state are complete.
    MonitorCloudWatch(c.option, c.info, *ticker, samples, vars, feature).Join();
    // Stays empty when the task never checked in, which matches the "" of the first row.
    std::string st;
    for (const auto& t : checkin::TasksForTest()) {
      if (t.Name == "GetCloudWatchMetrics") st = t.Status;
    }
    EXPECT_EQ(st, c.checkin) << c.option;
    if (c.line.empty()) {
      EXPECT_EQ(logs.Text(), "") << c.option;
    } else {
      EXPECT_THAT(logs.Text(), HasSubstr(c.line)) << c.option;
    }
    for (const auto& f : features::ListForTest()) {
      if (f.Name != "CloudWatch Metrics") continue;
      EXPECT_EQ(f.State, c.state) << c.option;
      EXPECT_EQ(f.Severity, c.severity) << c.option;
    }
    // A set-up that fails must not leave subscriptions behind on the ticker.
    EXPECT_FALSE(ticker->IsSubscribed("CloudWatchInitialization"));
    EXPECT_FALSE(ticker->IsSubscribed("GetCloudWatchMetrics"));
  }
  // The lookup is process-wide and would otherwise carry over into later tests. The loop uses only
  // EXPECT checks, so a failing row still gets here.
  aws::host::SetCnameLookup(aws::host::LookupCNAME);
}

}  // namespace
}  // namespace zq::agents::metricagent
