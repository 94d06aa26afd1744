#include "core/aggregator/sender.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "core/aggregator/encoding.h"
#include "core/aggregator/writer.h"
#include "core/ts/ts.h"
#include "tests/fakes/aggregator/fake_aggregator.h"
#include "tests/fakes/aggregator/recording_logger.h"
#include "tests/fixtures/tempdir.h"

namespace zq::core::aggregator {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;
using tests::fakes::aggregator::FakeAggregator;
using tests::fakes::aggregator::Metric;
using tests::fakes::aggregator::RecordingLogger;

constexpr std::string_view kAgent = "zq_mysql_metrics";
const std::string kSentName = "agents.zq_mysql_metrics.metrics_sent.count";

using tests::TempDir;

Sample MakeSample(const std::string& prefix, int points, ts::Ts stamp = ts::Now()) {
  Sample s{77, stamp, {}};
  for (int i = 0; i < points; ++i) s.Add({prefix + "." + std::to_string(i), i + 0.5, 'g'});
  return s;
}

// What arrived, by name.
std::map<std::string, Metric> ByName(const std::vector<Metric>& got) {
  std::map<std::string, Metric> m;
  for (const Metric& x : got) m[x.Name] = x;
  return m;
}

// A sender running on its own task, fed by the test.
struct Running {
  base::Chan<Sample> samples{400};
  base::Chan<int> done{1};
  RecordingLogger log;
  base::Task task;

  // A test that failed half-way must still end the sender.
  ~Running() {
    if (!samples.closed()) samples.Close();
  }

  template <class Fn>
  void Start(Fn fn) {
    task = base::Spawn("sender", [this, fn] { fn(samples, done, log); });
  }
  // Closes the queue and waits for the done token.
  void Finish() {
    samples.Close();
    std::optional<int> token = done.ReceiveFor(10s, base::RealClock());
    ASSERT_TRUE(token.has_value()) << "no done token";
    EXPECT_EQ(*token, 1);
    task.Join();
  }
};

TEST(StreamSender, DeliversSamplesWithTheMetricsSentPoint) {
  TempDir dir;
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUnix(dir.Join("ipc.gob")).ok());
  Running r;
  std::string addr = dir.Join("ipc.gob");
  r.Start([addr](auto& samples, auto& done, auto& log) {
    SendGobsToAggregator(samples, &done, addr, kAgent, &log);
  });
  r.samples.Send(MakeSample("a", 3));
  r.samples.Send(MakeSample("big", 1200));  // several 7735-byte frames
  r.samples.Send(Sample{77, ts::Now(), {}});  // nothing to send
  ASSERT_TRUE(agg.WaitForMetrics(4 + 1201, 10s));
  r.Finish();

  std::vector<Metric> got = agg.Metrics();
  EXPECT_EQ(got.size(), 4u + 1201u);
  std::map<std::string, Metric> by = ByName(got);
  EXPECT_EQ(by["a.2"].Value, 2.5);
  EXPECT_TRUE(by["a.2"].Stream && by["a.2"].Binary);
  // The point names the count of the sample's points; both samples carry one
  // under the same name, so count the values.
  int sent_points = 0;
  for (const Metric& m : got) {
    if (m.Name != kSentName) continue;
    ++sent_points;
    EXPECT_TRUE(m.Value == 3 || m.Value == 1200) << m.Value;
    EXPECT_EQ(m.Type, 'c');
  }
  EXPECT_EQ(sent_points, 2);
  EXPECT_TRUE(agg.Errors().empty());
  std::string report = r.log.Find("(exiting)");
  EXPECT_EQ(report.rfind("sendGobsToAggregatorStream(" + addr + ") (exiting): cntMetrics=1205  cntBytes=", 0), 0u)
      << report;
  EXPECT_NE(report.find("cntWriteErrors=0 (last error: <nil>)"), std::string::npos) << report;
}

TEST(StreamSender, RecoversWhenTheAggregatorComesBack) {
  TempDir dir;
  std::string addr = dir.Join("ipc.gob");
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUnix(addr).ok());
  Running r;
  r.Start([addr](auto& samples, auto& done, auto& log) {
    SendGobsToAggregator(samples, &done, addr, kAgent, &log);
  });
  r.samples.Send(MakeSample("before", 2));
  ASSERT_TRUE(agg.WaitForMetrics(3, 10s));

  // While the aggregator is away every frame fails and is lost: the first on
  // the dead connection, the others when dialling.
  agg.CloseUnix();
  for (int i = 0; i < 3; ++i) r.samples.Send(MakeSample("away" + std::to_string(i), 2));
  for (int i = 0; i < 200 && r.samples.size() > 0; ++i) std::this_thread::sleep_for(5ms);

  ASSERT_TRUE(agg.ListenUnix(addr).ok());
  // A frame may still meet the old failure before the next dial; the sender
  // goes on by itself, so one of a few later samples gets through.
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    r.samples.Send(MakeSample("after" + std::to_string(i), 2));
    arrived = agg.WaitUntil(
        [&] {
          for (const Metric& m : agg.Metrics()) {
            if (m.Name.rfind("after", 0) == 0) return true;
          }
          return false;
        },
        500ms);
  }
  r.Finish();
  EXPECT_TRUE(arrived);
  EXPECT_GE(agg.Connections(), 2);
  // away0 met the dead connection and away1 the missing socket; away2 may
  // have been written after the aggregator came back.
  std::string report = r.log.Find("(exiting)");
  size_t at = report.find("cntWriteErrors=");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_GE(std::stoi(report.substr(at + 15)), 2) << report;
  EXPECT_NE(report.find("(last error: UnixClient.Write: cannot connect)"), std::string::npos) << report;
  for (const Metric& m : agg.Metrics()) {
    EXPECT_NE(m.Name.rfind("away0", 0), 0u);
    EXPECT_NE(m.Name.rfind("away1", 0), 0u);
  }
}

TEST(PacketSender, DeliversPacedSamplesInDatagrams) {
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
  std::string addr = agg.UdpAddr();
  Running r;
  r.Start([addr](auto& samples, auto& done, auto& log) {
    SendGobsToAggregator(samples, &done, addr, kAgent, &log);
  });
  ts::Ts now = ts::Now();
  r.samples.Send(MakeSample("cur", 150, now));
  r.samples.Send(MakeSample("past", 20, now - 1));
  for (int i = 0; i < 3; ++i) r.samples.Send(MakeSample("q" + std::to_string(i), 10, now));
  ASSERT_TRUE(agg.WaitForMetrics(151 + 21 + 3 * 11, 10s));
  r.Finish();

  std::map<std::string, Metric> by = ByName(agg.Metrics());
  EXPECT_EQ(by["cur.149"].Timestamp, now);
  EXPECT_EQ(by["past.0"].Timestamp, now - 1);
  EXPECT_EQ(by["q2.9"].Value, 9.5);
  for (const std::string& d : agg.Datagrams()) EXPECT_LE(d.size(), kPacketFrameLimit);
  EXPECT_TRUE(agg.Errors().empty());
  EXPECT_TRUE(r.log.Has("sendGobsToAggregatorPacket(" + addr + ") (exiting): cntMetrics=205  "));
}

TEST(PacketSender, ClosingSendsWhatIsStillQueued) {
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
  std::string addr = agg.UdpAddr();
  Running r;
  r.Start([addr](auto& samples, auto& done, auto& log) {
    SendGobsToAggregator(samples, &done, addr, kAgent, &log);
  });
  // Early in a second, samples of that second wait for the pacing ticks;
  // closing the queue at once must still send all three.
  for (int i = 0; i < 200; ++i) {
    int64_t frac = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() %
                   1000;
    if (frac > 50 && frac < 500) break;
    std::this_thread::sleep_for(5ms);
  }
  ts::Ts now = ts::Now();
  for (int i = 0; i < 3; ++i) r.samples.Send(MakeSample("s" + std::to_string(i), 30, now));
  r.Finish();
  // Everything went out before the done token.
  ASSERT_TRUE(agg.WaitForMetrics(3 * 31, 5s));
  EXPECT_TRUE(r.log.Has("(exiting): cntMetrics=93  "));
}

TEST(TextSender, DeliversLinesWithTheMetricsSentPoint) {
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
  std::string addr = agg.UdpAddr();
  Running r;
  r.Start([addr](auto& samples, auto& done, auto& log) { SendToAggregator(samples, &done, addr, kAgent, &log); });
  Sample s = MakeSample("t", 40);
  s.Add({"dur", 2500, 't'});
  r.samples.Send(std::move(s));
  ASSERT_TRUE(agg.WaitForMetrics(42, 10s));
  r.Finish();

  std::map<std::string, Metric> by = ByName(agg.Metrics());
  EXPECT_EQ(by[kSentName].Value, 41);
  EXPECT_EQ(by[kSentName].Type, 'c');
  EXPECT_FALSE(by[kSentName].Binary);
  EXPECT_EQ(by["dur"].Value, 2500);
  EXPECT_EQ(by["t.39"].Host, 77u);
  EXPECT_TRUE(r.log.Has("SendToAggregator(" + addr + ") (exiting): cntMetrics=42  "));
}

TEST(TextSender, RefusesAStreamTransportButStillPostsDone) {
  base::Chan<Sample> samples(1);
  base::Chan<int> done(1);
  RecordingLogger log;
  try {
    SendToAggregator(samples, &done, "/nonexistent/ipc.gob", kAgent, &log);
    FAIL() << "no failure raised";
  } catch (const base::InternalFailure& f) {
    EXPECT_STREQ(f.what(), "plain over unix socket not yet supported");
  }
  EXPECT_EQ(done.TryReceive(), std::optional<int>(1));
}

TEST(Sender, UnusableAddressIsFatal) {
  base::Chan<Sample> samples(1);
  RecordingLogger log;
  EXPECT_THROW(SendGobsToAggregator(samples, nullptr, "127.0.0.1", kAgent, &log),
               tests::fakes::aggregator::FatalExit);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"unable to create client for 127.0.0.1 : address 127.0.0.1: "
                                                   "missing port in address"});
  try {
    SendGobsToAggregator(samples, nullptr, "127.0.0.1", kAgent, nullptr);
    FAIL() << "no failure raised";
  } catch (const base::InternalFailure& f) {
    EXPECT_STREQ(f.what(), "unable to create client");
  }
}

TEST(Sender, ReportsStatisticsEveryTenMinutes) {
  base::FakeClock clock;
  base::ScopedDefaultClock use(clock);
  Running r;
  r.Start([](auto& samples, auto& done, auto& log) {
    SendGobsToAggregator(samples, &done, "STA_test_dummy", kAgent, &log);
  });
  // The dummy is packet-oriented: the random start-up pause, then the wait
  // for a sample or the statistics tick.
  ASSERT_TRUE(clock.AwaitParked(1));
  clock.Advance(29ms);
  ASSERT_TRUE(clock.AwaitParked(1));
  clock.Advance(600s);
  ASSERT_TRUE(r.log.WaitFor("sendGobsToAggregatorPacket(dummy): cntMetrics=0  cntBytes=0  cntWrites=0  "
                            "cntWriteErrors=0 (last error: <nil>)",
                            10s));
  r.Finish();
  EXPECT_TRUE(r.log.Has("sendGobsToAggregatorPacket(dummy) (exiting): cntMetrics=0"));
}

}  // namespace
}  // namespace zq::core::aggregator
