/*
 * Tests the flattening of documents from a table, and the polling loop by feeding it ticks by hand
 * under a fake clock. ScriptedLogs stands in for the log service and records the start time of
 * each request, which shows how the reader advances. The EnhancedReader fixture installs its clock
 * and supplies a pool, and Polls runs the reader as a task. The tests close the feed and join the
 * task before they look at the results, so the reader has finished by then. The last test uses the
 * real client against a fake AWS endpoint.
 */
#include "agents/metricagent/enhanced.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "agents/metricagent/cloudwatch.h"
#include "base/time.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::metricagent {
namespace {

using namespace std::chrono_literals;
namespace paws = platform::aws;

using Figures = std::map<std::string, double>;

TEST(EnhancedDocument, FlattensGroupsSumsArraysAndSkipsTheRest) {
  // An empty err means the document must be read, and then want is compared; otherwise only the
  // error text counts.
  struct Case {
    std::string doc;
    Figures want;
    std::string err;
  } cases[] = {
      {"{}", {}, "empty payload"},
      {"[1,2]", {}, "enhanced monitoring document is not a JSON object"},
      {"{\"cpu", {}, "enhanced monitoring document is not JSON"},
      {R"({"engine":"MYSQL","uptime":"1 day"})", {}, ""},
      {R"({"cpuUtilization":{"total":12.5,"idle":-1,"user":"x","nested":{"a":1},"wait":0}})",
       {{"aws.aws_rds_os.cpu.total", 12.5}, {"aws.aws_rds_os.cpu.wait", 0}}, ""},
      {R"({"diskIO":[{"device":"rdsdev","readIOsPS":10,"avgQueueLen":1},{"readIOsPS":5},7,"x"]})",
       {{"aws.aws_rds_os.diskio.read_iosps", 15}, {"aws.aws_rds_os.diskio.avg_queue_len", 1}}, ""},
      {R"({"fileSys":[{"usedPercent":40,"used":100},{"usedPercent":20,"used":50}]})",
       {{"aws.aws_rds_os.filesys.used", 150}}, ""},
      {R"({"memory":{"freePercent":3},"loadAverageMinute":{"one":0.5},"tasks":"many"})",
       {{"aws.aws_rds_os.memory.free_percent", 3}, {"aws.aws_rds_os.loadavg.one", 0.5}}, ""},
  };
  // A hostile document: deep nesting inside a group is skipped, not recursed into.
  std::string deep = R"({"memory":{"total":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  // The brackets balance, so the text is valid JSON and only its depth is put to the test.
  auto d = flattenEnhancedDocument(deep);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(*d, (Figures{{"aws.aws_rds_os.memory.total", 1}}));
  for (const auto& c : cases) {
    auto r = flattenEnhancedDocument(c.doc);
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().text(), c.err) << c.doc;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.doc;
    // The maps must be equal, so a name that should have been skipped, such as cpu.idle at -1,
    // fails the row as surely as a missing one.
    EXPECT_EQ(*r, c.want) << c.doc;
  }
}

// Answers from a script, one per request; records each request's start time.
class ScriptedLogs final : public cwLogsGetter {
 public:
  base::Result<paws::GetLogEventsOutput> GetLogEvents(const paws::GetLogEventsInput& in) override {
    std::lock_guard<std::mutex> l(mu_);
    // -1 marks a request that came without a start time.
    starts_.push_back(in.StartTime.value_or(-1));
    // Once the script runs out the answers are empty but successful, so a test can run more ticks
    // than it has scripted events.
    if (script_.empty()) return paws::GetLogEventsOutput{};
    auto r = script_.front();
    script_.pop_front();
    return r;
  }
  void Add(base::Result<paws::GetLogEventsOutput> r) {
    std::lock_guard<std::mutex> l(mu_);
    script_.push_back(std::move(r));
  }
  void Event(int64_t ms, std::string msg) { Add(paws::GetLogEventsOutput{{{std::move(msg), ms, ms}}, ""}); }
  std::vector<int64_t> Starts() {
    std::lock_guard<std::mutex> l(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<paws::GetLogEventsOutput>> script_;
  std::vector<int64_t> starts_;
};

// Flattens to a single figure, aws.aws_rds_os.cpu.total = 7.
constexpr char kDoc[] = R"({"cpuUtilization":{"total":7}})";

class EnhancedReader : public ::testing::Test {
 protected:
  void SetUp() override { SetCloudWatchEnvForTest({nullptr, &clock, nullptr}); }
  // The environment holds a pointer to the fixture's clock, so it must be cleared before the
  // fixture goes away.
  void TearDown() override {
    SetCloudWatchEnvForTest({});
    ResetCloudWatchForTest();
  }
  int64_t NowMs() { return base::UnixNano(clock.Now()) / 1'000'000; }

  // Runs the reader over `ticks` ticks, a second apart; returns how many
  // requests it made.
  size_t Polls(int interval, int ticks, ScriptedLogs& logs) {
    // Set before the reader starts, because it takes the stream name and its first countdown on
    // entry.
    SetEnhancedMonitoringForTest(interval, "db-ABC");
    base::Chan<base::WallTime> feed(0);
    base::Task reader = base::Spawn("em", [&] { getEnhancedMetrics(logs, *pool, feed); });
    for (int i = 0; i < ticks; ++i) {
      feed.Send(clock.Now());
      clock.Advance(1s);
    }
    feed.Close();
    reader.Join();
    return logs.Starts().size();
  }

  base::FakeClock clock;
  // Declared after clock, which its callback reads, so the clock is built first and destroyed
  // last.
  std::unique_ptr<metricpool::Pool> pool = metricpool::New({1, 360s, [this] { return clock.Now(); }});
};

TEST_F(EnhancedReader, IntervalOnePollsOnEveryTick) {
  ScriptedLogs logs;
  // Each event is stamped with the second of its own tick, so none lies in the future when it is
  // polled.
  for (int i = 0; i < 5; ++i) logs.Event(NowMs() + i * 1000, kDoc);
  EXPECT_EQ(Polls(1, 5, logs), 5u);
  EXPECT_EQ(pool->Sample().Get("aws.aws_rds_os.cpu.total").Value, 7);
}

TEST_F(EnhancedReader, IntervalSixtyPollsSixtyTicksApartAndRetriesOneEmptyAnswerAtOnce) {
  struct Case {
    int ticks;
    size_t polls;
  } cases[] = {
      {59, 0},   // the first poll comes on the 60th tick
      {60, 1},   // data
      {120, 2},  // empty after data ...
      {121, 3},  // ... asked again at once, empty again
      {180, 3},  // then a whole interval
      {181, 4},
  };
  // Each row starts a new reader, so its countdown begins again at 59. Tick 60 gets the event,
  // tick 120 an empty answer, tick 121 the retry; ticks 122 to 180 are then skipped and 181 polls.
  for (const auto& c : cases) {
    ScriptedLogs logs;
    const int64_t t0 = NowMs();
    // The 60th tick is sent 59 seconds after the first, so this event is current when the first
    // poll comes.
    logs.Event(t0 + 59'000, kDoc);
    EXPECT_EQ(Polls(60, c.ticks, logs), c.polls) << c.ticks;
    std::vector<int64_t> starts = logs.Starts();
    if (starts.size() >= 2) {
      EXPECT_EQ(starts[0], t0);
      EXPECT_EQ(starts[1], t0 + 59'001);  // after the accepted event
    }
  }
}

TEST_F(EnhancedReader, FreshnessWindowIs180SecondsAndNothingFromTheFuture) {
  struct Case {
    int64_t offset_s;
    bool accepted;
    std::string error;
  } cases[] = {
      {-180, true, ""},
      {-181, false, "CW/GetLogEvents: remote timestamp in the past"},
      {1, false, "CW/GetLogEvents: remote timestamp in the future"},
      {0, true, ""},
  };
  for (const auto& c : cases) {
    ScriptedLogs logs;
    // A new pool for each row, or a figure accepted in an earlier row would still be found.
    pool = metricpool::New({1, 360s, [this] { return clock.Now(); }});
    // The same event is queued twice, since the start of the second request shows whether the
    // first event was accepted.
    logs.Event(NowMs() + c.offset_s * 1000, kDoc);
    logs.Event(NowMs() + c.offset_s * 1000, kDoc);
    tests::LogCapture log(log::kInfo, true);
    SetEnhancedMonitoringForTest(1, "db-ABC");
    base::Chan<base::WallTime> feed(0);
    base::Task reader = base::Spawn("em", [&] { getEnhancedMetrics(logs, *pool, feed); });
    // The clock stands still between the two ticks, which keeps the offsets exact at the edges:
    // 180 seconds old passes and 181 does not.
    feed.Send(clock.Now());
    feed.Send(clock.Now());
    feed.Close();
    reader.Join();
    EXPECT_EQ(pool->Sample().Has("aws.aws_rds_os.cpu.total"), c.accepted) << c.offset_s;
    std::vector<int64_t> starts = logs.Starts();
    ASSERT_EQ(starts.size(), 2u);
    // A refused event is asked for again from the same start.
    EXPECT_EQ(starts[1] == starts[0], !c.accepted) << c.offset_s;
    if (!c.error.empty()) {
      // Both polls refuse the event at the same clock time, yet the back-off lets only one line
      // through.
      EXPECT_EQ(log.Count(c.error), 1u) << c.offset_s;
    }
  }
}

TEST_F(EnhancedReader, RepeatedFailuresAreLoggedWithGrowingGaps) {
  ScriptedLogs logs;
  for (int i = 0; i < 40; ++i) logs.Add(base::Error("CloudWatch Logs GetLogEvents: status 400, AccessDeniedException"));
  tests::LogCapture log(log::kInfo, true);
  // Every tick still polls; only the logging thins out. A line appears once more than the gap has
  // passed: 0 + 3 = 3, 3 + 5 = 8, 8 + 9 = 17, 17 + 17 = 34. The next would fall after second 39,
  // the last one.
  EXPECT_EQ(Polls(1, 40, logs), 40u);
  // 40 failures a second apart: logged at 0, 3, 8, 17 and 34 s (gaps of 2, 4, 8, 16 s and more).
  EXPECT_EQ(log.Count("CW/GetLogEvents: CloudWatch Logs GetLogEvents"), 5u);
}

TEST(EnhancedReaderLive, ReadsTheStreamThroughCloudWatchLogs) {
  tests::fakes::aws::FakeAws fake;
  fake.AcceptKeys({"AKIDTEST", "test-secret", ""});
  base::FakeClock clock(base::DefaultClock().Now());
  SetCloudWatchEnvForTest({nullptr, &clock, nullptr});
  SetEnhancedMonitoringForTest(1, "db-ABC");
  // Two array elements, so the value expected below is their sum, 3 + 4 = 7.
  fake.AddLogEvent("db-ABC", base::UnixNano(clock.Now()) / 1'000'000, R"({"diskIO":[{"readIOsPS":3},{"readIOsPS":4}]})");
  auto cfg = paws::LoadDefaultConfig(tests::fakes::aws::MapEnv(fake.ClientEnv("eu-west-1")));
  ASSERT_TRUE(cfg.ok());
  auto logs = getCwLogsIface(*cfg);
  auto pool = metricpool::New({1, 360s, [&] { return clock.Now(); }});
  base::Chan<base::WallTime> feed(0);
  base::Task reader = base::Spawn("em", [&] { getEnhancedMetrics(*logs, *pool, feed); });
  // One tick at interval 1 makes exactly one request, which the call count below confirms.
  feed.Send(clock.Now());
  feed.Close();
  reader.Join();
  EXPECT_EQ(pool->Sample().Get("aws.aws_rds_os.diskio.read_iosps").Value, 7);
  ASSERT_EQ(fake.LogsCalls().size(), 1u);
  EXPECT_EQ(fake.LogsCalls()[0].group, "RDSOSMetrics");
  EXPECT_TRUE(fake.LogsCalls()[0].signature_ok);
  // The clock is a local variable, so its pointer is withdrawn before the test returns.
  SetCloudWatchEnvForTest({});
  ResetCloudWatchForTest();
}

}  // namespace
}  // namespace zq::agents::metricagent
