#include "agents/common/aggregator/aggregator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "base/task.h"
#include "core/ts/ts.h"
#include "tests/fakes/aggregator/fake_aggregator.h"
#include "tests/fakes/aggregator/recording_logger.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::common::aggregator {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;
using tests::fakes::aggregator::FakeAggregator;
using tests::fakes::aggregator::FatalExit;
using tests::fakes::aggregator::RecordingLogger;

using tests::TempDir;

Sample ThreePoints() {
  Sample s{5, core::ts::Now(), {}};
  for (const char* n : {"mysql.status.a", "mysql.status.b", "mysql.status.c"}) s.Add({n, 1, 'd'});
  return s;
}

// Moves the fake clock 300 ms at a time, each time the prober has gone back
// to sleep, until `done` holds; returns the number of moves.
int AdvanceUntil(base::FakeClock& clock, const std::function<bool()>& done) {
  int moves = 0;
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    if (!clock.AwaitPending(1, 10ms) || done()) continue;
    clock.Advance(300ms);
    ++moves;
  }
  return moves;
}

TEST(Prober, FallsBackFromAMissingUnixSocketToUdpAfterItsBudget) {
  base::FakeClock clock;
  base::ScopedDefaultClock use(clock);
  TempDir dir;
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
  const std::string missing = dir.Join("ipc.gob");
  const std::vector<std::string> uris = {missing, agg.UdpAddr()};

  base::Chan<Sample> samples(400);
  base::Chan<int> done(1);
  RecordingLogger log;
  std::vector<std::string> checkins;
  std::atomic<int> exits{0};
  ProbeHooks hooks;
  hooks.logger = &log;
  hooks.start_checkin = [&](std::string_view name) {
    checkins.emplace_back(name);
    return std::function<void()>([&] { ++exits; });
  };
  base::Task t = base::Spawn("prober", [&] {
    SendToAggregator(uris, false, "zq_mysql_metrics", samples, &done, hooks);
  });

  // Attempts at 0, 0.3, ... 3.9 s fail and sleep; the one at 4.2 s is the
  // last for the socket, and the UDP address is then taken at once.
  int moves = AdvanceUntil(clock, [&] { return log.Has("Using aggregator URI"); });
  EXPECT_EQ(moves, 14);
  ASSERT_TRUE(log.WaitFor("Using aggregator URI", 10s));
  std::vector<std::string> lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Ignoring aggregator URI " + missing + ": UnixClient.Write: cannot connect");
  EXPECT_EQ(lines[1], "Using aggregator URI " + agg.UdpAddr());

  // The probe sent one empty datagram; the sample follows as text lines.
  samples.Send(ThreePoints());
  ASSERT_TRUE(agg.WaitForMetrics(4, 10s));
  EXPECT_EQ(agg.Datagrams().front(), "");
  samples.Close();
  EXPECT_EQ(done.ReceiveFor(10s, base::RealClock()), std::optional<int>(1));
  t.Join();
  EXPECT_EQ(checkins, std::vector<std::string>{"aggregator.SendToAggregator"});
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(log.Has("SendToAggregator(" + agg.UdpAddr() + ") (exiting): cntMetrics=4  "));
}

TEST(Prober, TakesTheUnixSocketWhenItListens) {
  TempDir dir;
  FakeAggregator agg;
  const std::string path = dir.Join("ipc.gob");
  ASSERT_TRUE(agg.ListenUnix(path).ok());
  base::Chan<Sample> samples(400);
  base::Chan<int> done(1);
  RecordingLogger log;
  ProbeHooks hooks;
  hooks.logger = &log;
  base::Task t = base::Spawn("prober", [&] {
    SendToAggregator({path, "127.0.0.1:8034"}, true, "zq_mysql_metrics", samples, &done, hooks);
  });
  samples.Send(ThreePoints());
  ASSERT_TRUE(agg.WaitForMetrics(4, 10s));
  samples.Close();
  EXPECT_EQ(done.ReceiveFor(10s, base::RealClock()), std::optional<int>(1));
  t.Join();
  EXPECT_EQ(log.Lines().front(), "Using aggregator URI " + path);
  for (const auto& m : agg.Metrics()) EXPECT_TRUE(m.Binary && m.Stream);
  // The probe's connection, then the sender's.
  EXPECT_EQ(agg.Connections(), 2);
}

TEST(Prober, GivesUpWhenNoAddressAnswers) {
  base::FakeClock clock;
  base::ScopedDefaultClock use(clock);
  base::Chan<Sample> samples(1);
  RecordingLogger log;
  ProbeHooks hooks;
  hooks.logger = &log;
  std::atomic<bool> fatal{false};
  base::Task t = base::Spawn("prober", [&] {
    try {
      SendToAggregator({"127.0.0.1", "/nonexistent/zq/ipc.gob"}, true, "zq_mysql_metrics", samples, nullptr, hooks);
    } catch (const FatalExit&) {
      fatal = true;
    }
  });
  AdvanceUntil(clock, [&] { return fatal.load(); });
  t.Join();
  EXPECT_TRUE(fatal);
  // Once the budget is spent on the first address, the second gets one try.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address",
                             "Ignoring aggregator URI /nonexistent/zq/ipc.gob: UnixClient.Write: cannot connect",
                             "No valid aggregator URIs",
                         }));
}

TEST(ProberDeathTest, EmptyListEndsTheProcessThroughTheFatalLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::Chan<Sample> samples(1);
  EXPECT_EXIT(SendToAggregator({}, true, "zq_mysql_metrics", samples, nullptr), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} No valid aggregator URIs\n$");
}

}  // namespace
}  // namespace zq::agents::common::aggregator
