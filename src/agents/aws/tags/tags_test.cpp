/*
 * Tests the tag filter, the ARN builder, the fetch loop and both monitors. The loop runs on its
 * own task with scripted outcomes and a hand-driven ticker, so intervals pass in fake time. The
 * monitors run against a fake AWS, whose environment is installed through the process-wide test
 * hook and must be removed afterwards. Every spawned monitor is ended by stopping the ticker and
 * then joined before the objects it refers to go away.
 */
#include "agents/aws/tags/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "agents/checkin/checkin.h"
#include "base/task.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::aws::tags {
namespace {

using namespace std::chrono_literals;
namespace paws = platform::aws;
using api_client::Tag;
using tests::fakes::aws::FakeAws;

// Four of the six tags fail: an empty value, a blank in the key, a second "=" and a slash. The
// last one passes and shows that all the permitted punctuation is accepted in a value.
TEST(CloudTagsFilter, KeepsCleanTagsInOrderAndLogsTheRest) {
  tests::LogCapture logs(log::kInfo, true);
  paws::ListTagsForResourceOutput rds{{{"env", "prod-2"},
                                       {"empty", ""},
                                       {"with blank", "x"},
                                       {"k", "a=b"},
                                       {"path", "a/b"},
                                       {"team", "db.ops:#1,_x"}}};
  api_client::TagsPayload p = parseTags(TagsAnswer(rds));
  EXPECT_EQ(*p.Additions, (std::vector<Tag>{{"env", "prod-2"}, {"team", "db.ops:#1,_x"}}));
  EXPECT_TRUE(p.Removals->empty());
  for (const char* skipped : {"tag empty= skipped", "tag with blank=x skipped", "tag k=a=b skipped", "tag path=a/b skipped"}) {
    EXPECT_EQ(logs.Count(skipped), 1u) << skipped;
  }
  EXPECT_EQ(logs.Count("total tag(s) skipped: 4"), 1u);

  // The EC2 reply also carries a resource id and type for each tag; just the key and value survive
  // the conversion.
  paws::DescribeTagsOutput ec2{{{"i-1", "instance", "Name", "web"}}, ""};
  EXPECT_EQ(*parseTags(TagsAnswer(ec2)).Additions, (std::vector<Tag>{{"Name", "web"}}));
  EXPECT_TRUE(parseTags(TagsAnswer()).Additions->empty());
}

// The same host is used twice, so the Cluster flag alone accounts for the different resource type.
TEST(CloudTagsArn, InstancesByDbAndClustersByClusterArn) {
  host::AWSHostInfo db{"", "eu-west-1", "db-1", "", "AWS/RDS", false};
  EXPECT_EQ(rdsTagsArn(db, "123"), "arn:aws:rds:eu-west-1:123:db:db-1");
  db.Cluster = true;
  EXPECT_EQ(rdsTagsArn(db, "123"), "arn:aws:rds:eu-west-1:123:cluster:db-1");
}

// A fetch from a script of outcomes.
struct Script {
  // Guards the two fields below, which the monitor's task changes while the test thread reads the
  // count.
  std::mutex mu;
  std::deque<bool> outcomes;  // true: success
  int calls = 0;
  // The closure keeps a pointer to this script, so the script must outlive the monitor that calls
  // it.
  FetchFunc Func() {
    return [this]() -> base::Result<TagsAnswer> {
      std::lock_guard<std::mutex> l(mu);
      ++calls;
      // Once the script has run out, every further fetch succeeds.
      bool ok = outcomes.empty() || outcomes.front();
      if (!outcomes.empty()) outcomes.pop_front();
      if (!ok) return base::Error("RDS ListTagsForResource: status 404");
      return TagsAnswer(paws::ListTagsForResourceOutput{{{"env", "prod"}}});
    };
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

class CloudTagsLoop : public ::testing::Test {
 protected:
  void Start(base::Duration interval) {
    // Subscribing here rather than inside the task means that sub is set before the monitor
    // dereferences it.
    sub = ticker->Subscribe("CloudTags");
    task = base::Spawn("CloudTags", [this, interval] {
      monitor(queue, *sub, interval, script.Func());
      done.Fire();
    });
  }
  // One tick, then until the loop has fetched. A tick delivered before the
  // loop took its mailbox is lost, so the tick is delivered again then.
  void Tick(int wantCalls) {
    // Stops delivering as soon as the wanted count is reached, so that no extra fetch spoils the
    // exact comparison below.
    for (int i = 0; i < 100 && script.Calls() < wantCalls; ++i) {
      ticker->Deliver(t += 1s);
      tests::Eventually([&] { return script.Calls() == wantCalls; }, 100ms);
    }
    ASSERT_EQ(script.Calls(), wantCalls);
    // Nobody else reads this queue, so payloads are thrown away here to make room for later ones.
    while (queue.TryReceive()) {
    }
  }
  // Stopping the ticker ends the mailbox the monitor waits on; joining first would wait for a loop
  // that has no reason to return.
  void TearDown() override {
    ticker->Stop();
    task.Join();
  }

  std::unique_ptr<core::polytick::ManualTicker> ticker = core::polytick::NewManual();
  std::shared_ptr<core::polytick::Subscriber> sub;
  TagQueue queue{1};
  Script script;
  base::Signal done;
  base::Task task;
  base::WallTime t = base::FakeClock::DefaultStart();
};

// The success in second place resets the count, so the failures at fetches one, three and four
// leave it at 2 and the monitor is still running. The fifth fetch makes it 3. That gives four
// failure lines in the log but one closing warning.
TEST_F(CloudTagsLoop, ThirdFailureInARowEndsTheMonitor) {
  tests::LogCapture logs(log::kInfo, true);
  script.outcomes = {false, true, false, false, false};
  Start(1s);
  for (int i = 1; i <= 4; ++i) Tick(i);
  EXPECT_FALSE(done.Fired());
  Tick(5);
  ASSERT_TRUE(done.WaitFor(10s, base::RealClock()));
  EXPECT_EQ(logs.Count("fetching EC2/RDS tags failed: RDS ListTagsForResource: status 404"), 4u);
  EXPECT_EQ(logs.Count("[WARN] EC2/RDS tags monitor: maximum error reattempts reached[3]. Exiting."), 1u);
}

// With a period of three seconds, the ticks one and two seconds after the first fetch are not due,
// and the third one is.
TEST_F(CloudTagsLoop, FetchesOnTheFirstTickAndThenOncePerInterval) {
  Start(3s);
  Tick(1);
  for (int i = 0; i < 2; ++i) {
    ticker->Deliver(t += 1s);
    // Gives a wrongly triggered fetch time to show up before the count is checked.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(script.Calls(), 1);
  ticker->Deliver(t += 1s);
  ASSERT_TRUE(tests::Eventually([&] { return script.Calls() == 2; }));
}

// 900ms is cut to a period of zero seconds. The loop then gets no ticks, yet it must still return
// when the ticker stops.
TEST_F(CloudTagsLoop, AnIntervalUnderOneSecondFetchesNothing) {
  Start(900ms);
  std::this_thread::sleep_for(50ms);  // the loop has taken its mailbox
  for (int i = 0; i < 5; ++i) ticker->Deliver(t += 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script.Calls(), 0);
  ticker->Stop();
  ASSERT_TRUE(done.WaitFor(10s, base::RealClock()));
}

class CloudTagsAws : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AcceptKeys({"AKIDTEST", "test-secret", ""});
    env = fake.ClientEnv("eu-west-1");
    SetTagsEnvForTest(tests::fakes::aws::MapEnv(env));
    // Answers each name with itself plus a closing dot, so host look-ups need no real DNS.
    host::SetCnameLookup([](const std::string& n) -> base::Result<std::string> { return n.ends_with(".") ? n : n + "."; });
    // Task statuses are process-wide, and one left by an earlier test could satisfy a later check.
    checkin::ResetForTest();
  }
  void TearDown() override {
    SetTagsEnvForTest(nullptr);
    host::SetCnameLookup(host::LookupCNAME);
  }
  // Runs the monitor until its first payload (or its end).
  std::optional<api_client::TagsPayload> FirstPayload(const std::function<void(TagQueue&, core::polytick::Subscriber&)>& run) {
    auto ticker = core::polytick::NewManual();
    auto sub = ticker->Subscribe("CloudTags");
    TagQueue queue(1);
    base::Signal done;
    base::Task task = base::Spawn("CloudTags", [&] {
      run(queue, *sub);
      done.Fire();
    });
    std::optional<api_client::TagsPayload> got;
    base::WallTime t = base::FakeClock::DefaultStart();
    // Ends on a payload or on the monitor's return, whichever is first. The 500 rounds of up to
    // 10ms bound the wait to about five seconds. Repeated ticks also cover those delivered before
    // the monitor was listening.
    for (int i = 0; i < 500 && !got && !done.Fired(); ++i) {
      ticker->Deliver(t += 1s);
      got = queue.ReceiveFor(10ms, base::RealClock());
    }
    // Stop and join come before the return because the task holds references to the local queue
    // and signal.
    ticker->Stop();
    task.Join();
    return got;
  }

  FakeAws fake;
  std::map<std::string, std::string> env;
};

TEST_F(CloudTagsAws, AClusterIsTaggedThroughItsClusterArn) {
  fake.SetAccount("123456789012");
  fake.SetRdsTags("arn:aws:rds:eu-west-1:123456789012:cluster:mydb", {{"env", "prod"}, {"bad tag", "x"}});
  // The endpoint name alone supplies the identifier, the region and the fact that this is a
  // cluster. The account in the ARN comes from the STS call, and the fake has tags under exactly
  // that ARN.
  host::ConnInfo info{{"host", "mydb.cluster-abc123.eu-west-1.rds.amazonaws.com"}};
  auto got = FirstPayload([&](TagQueue& q, core::polytick::Subscriber& s) { MonitorRDSTags(q, s, 60s, info, nullptr); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->Additions, (std::vector<Tag>{{"env", "prod"}}));
  EXPECT_EQ(fake.QueryCallCount("GetCallerIdentity"), 1u);
  for (const auto& c : fake.QueryCalls()) EXPECT_TRUE(c.signature_ok) << c.action;
}

// No account is given to the fake, so the STS call fails with status 403 before any tag is
// fetched. The monitor returns without a payload, and the failure must show in the log, in checkin
// and in the feature.
TEST_F(CloudTagsAws, AnUnknownAccountFailsTheSetUpAndTheGivenFeature) {
  tests::LogCapture logs(log::kInfo, true);
  auto feature = features::Register("Cloud Tags", "test");
  host::ConnInfo info{{"host", "127.0.0.1"}, {"awsRDSInstanceId", "db-1"}, {"awsRegion", "eu-west-1"}};
  EXPECT_FALSE(FirstPayload([&](TagQueue& q, core::polytick::Subscriber& s) { MonitorRDSTags(q, s, 60s, info, feature); }));
  EXPECT_EQ(logs.Count("[WARN] Cloud tags enabled but failed to initialize: STS GetCallerIdentity: status 403"), 1u);
  std::string st;
  for (const auto& t : checkin::TasksForTest()) {
    if (t.Name == "MonitorRDSTags") st = t.Status;
  }
  EXPECT_EQ(st, "Error");
  for (const auto& f : features::ListForTest()) {
    if (f.Name == "Cloud Tags") {
      EXPECT_EQ(f.State, "Failed");
      EXPECT_EQ(f.Severity, "error");
    }
  }
}

TEST_F(CloudTagsAws, TheInstanceTagsOfAnEc2HostReachTheServiceThroughTheSyncer) {
  fake.SetInstanceIdentity(R"({"region":"eu-west-1","instanceId":"i-0abc","accountId":"123"})");
  fake.SetEc2Tags("i-0abc", {{"Name", "db-host"}, {"env", "prod"}});
  tests::FakeService svc;
  api_client::SetApiURI(svc.url());
  api_client::Client api{"token"};
  auto ticker = core::polytick::NewManual();
  auto syncer = ::zq::agents::tags::NewSyncer(42, ticker->Subscribe("TagSyncer"), api, "merge");
  auto queue = syncer->AddSource("CloudTags");
  auto sub = ticker->Subscribe("CloudTags");
  base::Task task = base::Spawn("CloudTags", [&] {
    MonitorEC2Tags(*queue, *sub, 30min);
    queue->Close();
    sub->Unsubscribe();
  });
  base::WallTime t = base::FakeClock::DefaultStart();
  bool sent = false;
  // At most 300 fake seconds pass here, well short of the 30 minute interval, so exactly one
  // DescribeTags call is expected below.
  for (int i = 0; i < 300 && !sent; ++i) {
    ticker->Deliver(t += 1s);
    std::this_thread::sleep_for(5ms);
    sent = !svc.Requests().empty();
  }
  // Stopping the ticker lets the monitor return and close its queue; the syncer is released after
  // that, and the process-wide API address is put back last.
  ticker->Stop();
  task.Join();
  syncer.reset();
  api_client::SetApiURI(std::string(api_client::kDefaultApiURI));
  ASSERT_TRUE(sent);
  tests::RecordedRequest r = svc.Requests()[0];
  EXPECT_EQ(r.path, "/v2/hosts/42/tags");
  EXPECT_THAT(r.body, testing::HasSubstr("db-host"));
  EXPECT_EQ(fake.QueryCallCount("DescribeTags"), 1u);
}

}  // namespace
}  // namespace zq::agents::aws::tags
