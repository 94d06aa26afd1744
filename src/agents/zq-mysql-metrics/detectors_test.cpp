/*
 * The detectors are called directly with hand-made change maps and samples, and their events are
 * compared field by field, with no database involved. A fake checker plays both the replica status
 * and the global variables, a scripted fault source decides on which observations a fault shows,
 * and a fake clock drives the exit task. Most cases sit in tables whose empty type or message
 * means that no event may come. Where steps share one detector, their order is part of the test.
 */
#include "agents/zq-mysql-metrics/detectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agents/dbagent/dbagent.h"
#include "base/sync.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using api_client::Event;
using core::telemetry::Sample;

// The host id is a global that the detectors copy into their events, so each test sets a
// recognisable value and puts 0 back for tests outside this fixture.
class DetectorsTest : public ::testing::Test {
 protected:
  void SetUp() override { dbagent::hostId = 4242; }
  void TearDown() override { dbagent::hostId = 0; }

  // The fields every event of a detector carries.
  static void expectCommon(const Event& e, Ts t) {
    EXPECT_EQ(e.Start, t);
    EXPECT_EQ(e.Host, 4242u);
    // The UUID is random, so only its form can be checked: 32 lower-case hex digits.
    EXPECT_THAT(e.UUID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  }
};

// Builds a map with one entry. The arguments pair each value with its time, while VariableChange
// takes both values first and then both times, hence the different order in the braces.
ChangeMap change(const std::string& name, const std::string& prev, Ts prevTs, const std::string& cur, Ts curTs) {
  return ChangeMap{{name, VariableChange{prev, cur, prevTs, curTs}}};
}

// ---- restart --------------------------------------------------------------------

TEST_F(DetectorsTest, RestartAndFailoverFromUptime) {
  struct Case {
    std::string prev;
    Ts prevTs;
    std::string cur;
    Ts curTs;
    uint64_t decrease, increase;
    std::string type, message;  // empty: no event
  };
  // The limit for a decrease is previous - elapsed - decrease. For 1000 after 1 s with 60 it is
  // 939, so 939 fires and 940 does not; 939 is also above 601, which makes it a failover. In the
  // clock jump, 5001 stays below 5000 + 400 + 300. In 64 bits, 9223372036854775800 + 301 would
  // wrap to a negative limit and fire falsely.
  const std::vector<Case> cases = {
      {"1000", 100, "30", 101, 60, 300, "Database Server Restart",
       "MySQL server restarted: uptime decreased from 1000 to 30"},
      {"1000", 100, "900000", 101, 60, 300, "Database Server Failover",
       "MySQL server failover: uptime increased from 1000 to 900000"},
      {"100000", 100, "50000", 101, 60, 300, "Database Server Failover",
       "MySQL server failover: uptime decreased from 100000 to 50000"},
      {"100000", 100, "50000", 101, 60, 0, "Database Server Restart",
       "MySQL server restarted: uptime decreased from 100000 to 50000"},
      // A long gap between readings, and a forward jump of the agent's clock.
      {"100", 100, "50", 300, 60, 300, "", ""},
      {"5000", 100, "5001", 500, 60, 300, "", ""},
      // The decrease test off; the increase test still applies.
      {"1000", 100, "30", 101, 0, 300, "", ""},
      {"1000", 100, "900000", 101, 0, 300, "Database Server Failover",
       "MySQL server failover: uptime increased from 1000 to 900000"},
      // Just inside and just outside the decrease limit.
      {"1000", 100, "939", 101, 60, 300, "Database Server Failover",
       "MySQL server failover: uptime decreased from 1000 to 939"},
      {"1000", 100, "940", 101, 60, 300, "", ""},
      // No earlier reading, readings out of order, values that are no numbers.
      {"1000", 0, "30", 101, 60, 300, "", ""},
      {"1000", 100, "30", 0, 60, 300, "", ""},
      {"1000", 101, "30", 100, 60, 300, "", ""},
      {"", 100, "30", 101, 60, 300, "", ""},
      {"1000", 100, "0x1e", 101, 60, 300, "", ""},
      // Sums beyond 64 bits never fake an event.
      {"9223372036854775800", 100, "9223372036854775807", 101, 60, 300, "", ""},
      {"-9223372036854775808", 100, "-9223372036854775808", 101, 60, 300, "", ""},
      {"10", 100, "5", 101, UINT64_MAX, UINT64_MAX, "", ""},
  };
  for (const auto& c : cases) {
    int exits = 0;
    // A counter takes the place of the exit task, so the test process survives and the number of
    // calls can be checked.
    RestartDetector d(c.decrease, c.increase, [&] { ++exits; });
    // The tick is 7 s past the reading, so a Start taken from a reading's timestamp by mistake
    // would show.
    std::vector<Event> got = d.DetectEvent(c.curTs + 7, change("Uptime", c.prev, c.prevTs, c.cur, c.curTs), nullptr);
    const std::string where = c.prev + "@" + std::to_string(c.prevTs) + " -> " + c.cur + "@" + std::to_string(c.curTs);
    if (c.type.empty()) {
      EXPECT_TRUE(got.empty()) << where;
      EXPECT_EQ(exits, 0) << where;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << where;
    expectCommon(got[0], c.curTs + 7);
    EXPECT_EQ(got[0].Type, c.type) << where;
    EXPECT_EQ(got[0].Message, c.message) << where;
    EXPECT_EQ(got[0].Metric, "mysql.status.uptime");
    EXPECT_EQ(got[0].Level, "warn");
    // The hook must run exactly once for an event, and above not at all without one.
    EXPECT_EQ(exits, 1) << where;
  }
}

TEST_F(DetectorsTest, RestartLogsTheElapsedSecondsAndIgnoresOtherNames) {
  tests::LogCapture logs(log::kInfo, true);
  RestartDetector d(60, 300, [] {});
  // The lookup is by exact name: a variable that merely begins with "Uptime" must not count, even
  // with values that would mean a restart.
  EXPECT_TRUE(d.DetectEvent(101, change("Uptime_since_flush_status", "1000", 100, "30", 101), nullptr).empty());
  ASSERT_EQ(d.DetectEvent(102, change("Uptime", "1000", 100, "30", 101), nullptr).size(), 1u);
  // deltaNows is the gap between the readings, 101 - 100 = 1, and not the distance to the tick at
  // 102.
  EXPECT_EQ(logs.Count("[INFO] MySQL server restarted: uptime decreased from 1000 to 30 with deltaNows=1 for now=102 "
                       "and ts(uptime)=101"),
            1u);
}

TEST(RestartExit, EndsFiveSecondsLater) {
  base::FakeClock clock;
  base::Signal fired;
  startRestartExit(clock, [&] { fired.Fire(); });
  // The task must be asleep before time moves; otherwise it would start its 5 s after the advance
  // and wake too late.
  ASSERT_TRUE(clock.AwaitParked(1));
  clock.Advance(4999ms);
  // Still parked at 4999 ms: the task has not been woken early, so the check that follows cannot
  // pass merely because the thread was slow.
  ASSERT_TRUE(clock.AwaitParked(1));
  EXPECT_FALSE(fired.Fired());
  clock.Advance(1ms);
  // The wait is on real time because the task's thread needs a moment to run; the 10 s only bound
  // a failing test.
  EXPECT_TRUE(fired.WaitFor(10s, base::RealClock()));
  // The task refers to the local clock and signal, so it must finish before they go out of scope.
  JoinRestartExitsForTest();
}

TEST(RestartExitDeathTest, ExitsWithStatus31) {
  // This style runs the test binary anew for the death test, which suits code that starts threads
  // better than a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process. Status 9 means the task never went to sleep and 8 that it
  // did not end the process in time, so a failure tells which step broke.
  EXPECT_EXIT(
      {
        base::FakeClock clock;
        startRestartExit(clock);
        if (!clock.AwaitParked(1)) std::_Exit(9);
        clock.Advance(5s);
        base::Signal never;
        never.WaitFor(10s, base::RealClock());
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(31), "database server restart/failover detected; exiting");
}

// ---- replication ------------------------------------------------------------------

// A replica checker with a fixed reading that counts its forced updates.
class fakeReplica final : public VariableChecker {
 public:
  // The reading stays fixed for the object's life. The connection tests use the same class to
  // supply max_connections.
  explicit fakeReplica(VarMap vars) : vars_(std::move(vars)) {}
  std::optional<std::string> GetVariable(const std::string& name) override {
    auto it = vars_.find(name);
    return it == vars_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  VarMap GetVariables(const std::vector<std::string>&) override { return vars_; }
  CheckerUpdate Update(Ts, Sample*, bool force) override {
    // Updates that are not forced go uncounted, so the count proves that the detector asked for a
    // fresh reading and did not settle for the last one.
    if (force) ++forced;
    return {{}, {}, true};
  }
  base::Error Wait() override { return base::Error("unsupported"); }
  int forced = 0;

 private:
  VarMap vars_;
};

TEST_F(DetectorsTest, ReplicationStoppedAndStarted) {
  struct Case {
    std::string prev, cur;
    std::vector<std::string> commands;  // counters that changed with it
    std::string delay;
    std::vector<std::string> types;
    std::string message;  // of the replication event
  };
  // An empty delay adds its own event ahead of the replication one. A start counter beside an ON
  // to OFF change must not pass for a stop command, and "(?)" is neither state, so it can raise
  // the delay event alone.
  const std::vector<Case> cases = {
      {"ON", "OFF", {}, "", {"Seconds_Behind_Master is NULL or empty", "MySQL Replication Stopped"},
       "MySQL slave has stopped without STOP SLAVE command"},
      {"ON", "OFF", {"Com_slave_stop"}, "3", {"MySQL Replication Stopped"},
       "MySQL slave has stopped because STOP SLAVE was executed"},
      {"ON", "OFF", {"Com_stop_slave"}, "3", {"MySQL Replication Stopped"},
       "MySQL slave has stopped because STOP SLAVE was executed"},
      {"ON", "OFF", {"Com_slave_start"}, "3", {"MySQL Replication Stopped"},
       "MySQL slave has stopped without STOP SLAVE command"},
      {"OFF", "ON", {"Com_slave_start"}, "0", {"MySQL Replication Started"},
       "MySQL slave has started because START SLAVE was executed"},
      {"OFF", "ON", {"Com_start_slave"}, "0", {"MySQL Replication Started"},
       "MySQL slave has started because START SLAVE was executed"},
      {"OFF", "ON", {}, "0", {"MySQL Replication Started"}, "MySQL slave has started without START SLAVE command"},
      {"ON", "(?)", {}, "0", {}, ""},
      {"ON", "(?)", {}, "", {"Seconds_Behind_Master is NULL or empty"}, ""},
  };
  for (const auto& c : cases) {
    auto replica = std::make_shared<fakeReplica>(VarMap{{"Seconds_Behind_Master", c.delay}, {"Slave_IO_Running", "No"}});
    ReplicationStoppedDetector d([replica] { return replica; });
    ChangeMap changes = change("Slave_running", c.prev, 100, c.cur, 101);
    // The values are arbitrary, since the detector asks only whether the counter is in the map.
    for (const auto& name : c.commands) changes[name] = VariableChange{"1", "2", 100, 101};
    std::vector<Event> got = d.DetectEvent(101, changes, nullptr);
    const std::string where = c.prev + " -> " + c.cur;
    // One refresh for each change of Slave_running, even in the case that yields no event.
    EXPECT_EQ(replica->forced, 1) << where;
    ASSERT_EQ(got.size(), c.types.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) {
      expectCommon(got[i], 101);
      EXPECT_EQ(got[i].Type, c.types[i]) << where;
      EXPECT_EQ(got[i].Level, "warn");
    }
    if (got.empty()) continue;
    // The replication event is added last, so the back of the list is that event, or the delay
    // event when it came alone.
    const Event& last = got.back();
    if (c.message.empty()) {
      EXPECT_EQ(last.Metric, "mysql.status.seconds_behind_master");
      EXPECT_EQ(last.Message, "Seconds_Behind_Master is NULL or empty so replication might have been stopped");
      continue;
    }
    EXPECT_EQ(last.Message, c.message) << where;
    EXPECT_EQ(last.Metric, "mysql.status.slave_running");
    EXPECT_EQ(last.Meta,
              "{\"slaveStatus\":{\"Seconds_Behind_Master\":\"" + c.delay + "\",\"Slave_IO_Running\":\"No\"}}");
  }
}

TEST_F(DetectorsTest, ReplicationNeedsAChangeOfSlaveRunning) {
  auto replica = std::make_shared<fakeReplica>(VarMap{{"Seconds_Behind_Master", ""}});
  ReplicationStoppedDetector d([replica] { return replica; });
  tests::LogCapture logs(log::kDebug, true);
  // A stop command was counted but Slave_running did not change, so the empty delay in the replica
  // is never looked at.
  EXPECT_TRUE(d.DetectEvent(101, change("Com_slave_stop", "1", 100, "2", 101), nullptr).empty());
  EXPECT_EQ(replica->forced, 0);
  EXPECT_EQ(logs.Count("[DEBUG] ReplicationStoppedDetector Com_slave_stop: \"1\"(100) -> \"2\"(101)"), 1u);
  // The first reading (no earlier one) raises nothing and logs nothing more.
  EXPECT_TRUE(ReplicationStoppedDetector([] { return nullptr; })
                  .DetectEvent(101, change("Slave_running", "", 0, "OFF", 101), nullptr)
                  .empty());
  // The capture starts at debug level, so this info line would be seen if it were written.
  EXPECT_EQ(logs.Count("[INFO] Slave_running changed from \"\"(0) to \"OFF\"(101); no event triggered; "
                       "slaveStatusVars: {\"slaveStatus\":{}}"),
            0u);
}

// ---- connection limit -------------------------------------------------------------

TEST_F(DetectorsTest, ConnectionLimitApproachedAndReached) {
  struct Step {
    std::string prev, cur;
    std::string type;  // empty: no event
  };
  // With 100 connections and 95 percent the threshold is exactly 95.
  auto variables = std::make_shared<fakeReplica>(VarMap{{"max_connections", "100"}});
  MaxConnectionsDetector d(95, [variables] { return variables; });
  // One detector goes through all the steps. After "Reached", the fall to 96 keeps it silent, so
  // the return to 100 says nothing; 94 is below 95 and allows both events again. The last step
  // shows that the threshold itself is not yet over it.
  const std::vector<Step> steps = {
      {"", "90", ""},  // the first reading
      {"90", "96", "Approaching Max MySQL Connections"},
      {"96", "97", ""},
      {"97", "100", "Max MySQL Connections Reached"},
      {"100", "96", ""},
      {"96", "100", ""},
      {"100", "94", ""},  // below 95: the cycle starts over
      {"94", "96", "Approaching Max MySQL Connections"},
      {"96", "100", "Max MySQL Connections Reached"},
      {"100", "90", ""},
      {"90", "95", ""},  // 95 is not above the threshold
  };
  Ts t = 100;
  for (const auto& s : steps) {
    // Each step's previous value repeats the count before it: the detector does not store the last
    // count but takes it from the change.
    std::vector<Event> got = d.DetectEvent(t, change("Threads_connected", s.prev, t - 1, s.cur, t), nullptr);
    const std::string where = s.prev + " -> " + s.cur;
    if (s.type.empty()) {
      EXPECT_TRUE(got.empty()) << where;
    } else {
      ASSERT_EQ(got.size(), 1u) << where;
      expectCommon(got[0], t);
      EXPECT_EQ(got[0].Type, s.type) << where;
      EXPECT_EQ(got[0].Metric, "mysql.status.threads_connected");
      EXPECT_EQ(got[0].Level, "warn");
      // Fixed texts are enough, because the steps that fire do so at 96 or at 100.
      EXPECT_EQ(got[0].Message, s.type == "Max MySQL Connections Reached"
                                    ? "Threads connected (100) reached MySQL max connections limit (100)"
                                    : "Threads connected (96) exceeds 95% of max connections (100)")
          << where;
    }
    ++t;
  }
}

TEST_F(DetectorsTest, ConnectionLimitEdges) {
  struct Case {
    int64_t percent;
    std::string max, prev, cur;
    std::string message;  // empty: no event
  };
  // For -5 percent the product is -5, the threshold becomes 0, and going from 0 to 1 crosses it.
  // For INT64_MAX the threshold is near 9.2e18, so 99 is below it, yet 100 still equals the limit.
  // An unreadable previous count suppresses even "Reached".
  const std::vector<Case> cases = {
      // A negative percent gives a threshold of 0.
      {-5, "100", "0", "1", "Threads connected (1) exceeds -5% of max connections (100)"},
      // A percent whose threshold lies beyond the limit: only "Reached".
      {INT64_MAX, "100", "90", "99", ""},
      {INT64_MAX, "100", "99", "100", "Threads connected (100) reached MySQL max connections limit (100)"},
      {95, "abc", "90", "100", ""},
      {95, "-1", "90", "100", ""},
      {95, "100", "x", "100", ""},
  };
  for (const auto& c : cases) {
    auto variables = std::make_shared<fakeReplica>(VarMap{{"max_connections", c.max}});
    // A new detector for each case, so that a limit reached in one does not silence the next.
    MaxConnectionsDetector d(c.percent, [variables] { return variables; });
    std::vector<Event> got = d.DetectEvent(100, change("Threads_connected", c.prev, 99, c.cur, 100), nullptr);
    if (c.message.empty()) {
      EXPECT_TRUE(got.empty()) << c.percent << " " << c.max << " " << c.cur;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.percent;
      EXPECT_EQ(got[0].Message, c.message);
    }
  }
  // Without a variables checker, nothing.
  MaxConnectionsDetector none(95, [] { return nullptr; });
  // A count of 100 would be over many limits, but with no limit known there is nothing to compare
  // it with.
  EXPECT_TRUE(none.DetectEvent(100, change("Threads_connected", "1", 99, "100", 100), nullptr).empty());
}

// ---- configuration, Aurora ----------------------------------------------------------

TEST_F(DetectorsTest, ConfigurationChangesFromTheSecondReading) {
  ConfigurationChangeDetector d;
  ChangeMap first;
  // Shaped like a first reading: no previous value and a timestamp of 0 for every variable.
  // Without the priming this would be 500 events.
  for (int i = 0; i < 500; ++i) first["v" + std::to_string(i)] = VariableChange{"", "x", 0, 100};
  EXPECT_TRUE(d.DetectEvent(100, first, nullptr).empty());
  std::vector<Event> got = d.DetectEvent(160, change("max_connections", "151", 100, "200", 160), nullptr);
  ASSERT_EQ(got.size(), 1u);
  expectCommon(got[0], 160);
  EXPECT_EQ(got[0].Type, "Database Configuration Change");
  EXPECT_EQ(got[0].Level, "info");
  // The variable is named only in the message; the event refers to no metric.
  EXPECT_EQ(got[0].Metric, "");
  EXPECT_EQ(got[0].Message, "MySQL Configuration Change: max_connections changed from '151' to '200'");
}

TEST_F(DetectorsTest, AuroraPrimaryAndReplicaCount) {
  AuroraEventDetector d;
  ChangeMap changes = change("num_replicas", "1", 100, "2", 101);
  // The primary is seen for the first time beside a real change of the replica count, so the
  // single event shows that entries are skipped one by one.
  changes["current_primary"] = VariableChange{"", "db-a", 0, 101};
  std::vector<Event> got = d.DetectEvent(101, changes, nullptr);
  ASSERT_EQ(got.size(), 1u);
  expectCommon(got[0], 101);
  EXPECT_EQ(got[0].Type, "Aurora Replication");
  EXPECT_EQ(got[0].Level, "info");
  EXPECT_EQ(got[0].Message, "Aurora replica count changed from \"1\" to \"2\"");
  // The primary now has a previous value, so the same detector reports it.
  got = d.DetectEvent(102, change("current_primary", "db-a", 101, "db-b", 102), nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "Aurora primary changed from \"db-a\" to \"db-b\"");
}

// ---- faults -------------------------------------------------------------------------

// Reports a fault of the given severity on the observations it is told to,
// and records what it was fed.
class scriptedDetector final : public zq::afd::detector::Detector {
 public:
  // The map goes from the number of the call, counted from 0, to the severity reported on it;
  // calls not listed report no fault.
  explicit scriptedDetector(std::map<int, double> faults) : faults_(std::move(faults)) {}
  std::optional<zq::afd::Fault> Update(double throughput, double concurrency) override {
    // Recorded before the script is consulted, so observations without a fault can be checked too.
    fed.push_back({throughput, concurrency});
    auto it = faults_.find(calls_++);
    if (it == faults_.end()) return std::nullopt;
    return zq::afd::Fault{"stall", 1, it->second, ""};
  }
  std::vector<std::pair<double, double>> fed;

 private:
  std::map<int, double> faults_;
  int calls_ = 0;
};

// A fault detector set whose one detector, "stall", is the script; `fed`
// receives the script.
std::unique_ptr<afd::FaultDetector> scriptedSet(std::map<int, double> faults, scriptedDetector** fed) {
  // The set takes ownership of the script below, so the raw pointer handed out stays valid only as
  // long as the set, and so the detector holding it, lives.
  auto script = std::make_unique<scriptedDetector>(std::move(faults));
  *fed = script.get();
  std::map<std::string, std::unique_ptr<zq::afd::detector::Detector>> m;
  m["stall"] = std::move(script);
  auto fd = std::make_unique<afd::FaultDetector>();
  fd->SetDetectorsForTest(std::move(m));
  return fd;
}

TEST_F(DetectorsTest, AFaultOfTwelveTicksIsOneStallEventWhenItEnds) {
  std::map<int, double> faults;
  // Calls 2 to 13 report a fault, which are the ticks 1002 to 1013. One of them is more severe, to
  // show that the ended event carries the peak.
  for (int i = 2; i < 14; ++i) faults[i] = i == 5 ? 9.5 : 3.25;
  scriptedDetector* fed = nullptr;
  EventsQueue tracker(5);
  FaultEventDetector d(scriptedSet(faults, &fed), tracker);

  std::vector<Event> ended;
  // Sixteen ticks: two quiet ones, twelve with a fault, and two more. The fault is found to have
  // ended at 1014, the first quiet tick after it.
  for (Ts t = 1000; t < 1016; ++t) {
    Sample s{4242, t, {}};
    // The counter grows by 100 a second, which gives a steady throughput of 100 from the second
    // tick on.
    s.Add({"mysql.status.questions", 100.0 * (t - 1000), 'd'});
    s.Add({"mysql.status.threads_running", 3, 'g'});
    std::vector<Event> got = d.DetectEvent(t, {}, &s, [] { return std::string("{\"by\":\"test\"}"); });
    // The count of faults must appear in the sample of the closing tick and in no other.
    EXPECT_EQ(s.Has("mysql.status.kavrimot_faults"), t == 1014) << t;
    if (t == 1014) {
      EXPECT_EQ(s.Get("mysql.status.kavrimot_faults"), (core::telemetry::Specimen{"mysql.status.kavrimot_faults", 1, 'c'}));
    }
    for (auto& e : got) ended.push_back(std::move(e));
  }
  // The first observation has no earlier one: throughput 0.
  EXPECT_EQ(fed->fed[0], (std::pair<double, double>{0, 3}));
  EXPECT_EQ(fed->fed[1], (std::pair<double, double>{100, 3}));

  std::optional<Event> recorded = tracker.TryReceive();
  ASSERT_TRUE(recorded);
  // One record for the whole fault, although it lasted twelve ticks.
  EXPECT_FALSE(tracker.TryReceive());
  EXPECT_EQ(recorded->Start, 1002u);
  EXPECT_EQ(recorded->Host, 4242u);
  EXPECT_EQ(recorded->Type, "MySQL Server Stall");
  EXPECT_EQ(recorded->Metric, "mysql.status.questions");
  // The record was made on the fault's first tick, so it holds a duration of 1 s and the severity
  // of that tick, not the later 9.5.
  EXPECT_EQ(recorded->Message, "MySQL Server Stall - Duration 1.00s, Severity 3.25");
  // The fault came without meta, so the text of the describe callback was taken.
  EXPECT_EQ(recorded->Meta, "{\"by\":\"test\"}");

  ASSERT_EQ(ended.size(), 1u);
  // The shared UUID ties the finished event to the record the tracker already has.
  EXPECT_EQ(ended[0].UUID, recorded->UUID);
  EXPECT_EQ(ended[0].Start, 1002u);
  // From 1002 up to the quiet tick 1014.
  EXPECT_EQ(ended[0].Duration, 12);
  EXPECT_EQ(ended[0].Score, 9.5);
  EXPECT_EQ(ended[0].Category, "stall");
  EXPECT_EQ(ended[0].Level, "warn");
  EXPECT_EQ(ended[0].Message, "MySQL Server Stall - Duration 12.00s, Severity 9.50");
}

TEST_F(DetectorsTest, ThroughputOfAFallingOrMissingCounterIsZero) {
  scriptedDetector* fed = nullptr;
  EventsQueue tracker(5);
  FaultEventDetector d(scriptedSet({}, &fed), tracker);
  // The empty entry stands for a sample without the counter, not for a counter of 0.
  const std::vector<std::optional<double>> questions = {50, 80, 20, std::nullopt, 10};
  Ts t = 500;
  for (const auto& q : questions) {
    // Samples lie one second apart, so each rate equals the plain difference of the counters.
    Sample s{4242, t++, {}};
    if (q) s.Add({"mysql.status.questions", *q, 'd'});
    // This overload passes no describe callback, and with an empty script there is no fault to
    // describe.
    EXPECT_TRUE(d.DetectEvent(s.Timestamp, {}, &s).empty());
  }
  ASSERT_EQ(fed->fed.size(), 5u);
  EXPECT_EQ(fed->fed[1].first, 30);
  EXPECT_EQ(fed->fed[2].first, 0);   // fell
  EXPECT_EQ(fed->fed[3].first, 0);   // absent counts as 0, which fell again
  EXPECT_EQ(fed->fed[4].first, 10);  // from 0 to 10 in a second
  EXPECT_EQ(fed->fed[4].second, 0);  // no threads_running
}

// ---- the loops' lists -------------------------------------------------------------

TEST_F(DetectorsTest, EachLoopStartGetsFreshDetectorsInOrder) {
  LoopDetectors made = EventDetectors();
  EventsQueue faults(5);
  DetectorList status = made.status(faults);
  ASSERT_EQ(status.size(), 4u);
  // The cast gives null for any other type, so these checks fix both the kinds and their order in
  // the list.
  EXPECT_TRUE(dynamic_cast<RestartDetector*>(status[0].get()));
  EXPECT_TRUE(dynamic_cast<ReplicationStoppedDetector*>(status[1].get()));
  EXPECT_TRUE(dynamic_cast<MaxConnectionsDetector*>(status[2].get()));
  EXPECT_TRUE(dynamic_cast<FaultEventDetector*>(status[3].get()));
  DetectorList aurora = made.aurora();
  ASSERT_EQ(aurora.size(), 1u);
  EXPECT_TRUE(dynamic_cast<AuroraEventDetector*>(aurora[0].get()));

  // A second start of the variables loop is unprimed again.
  DetectorList first = made.variables();
  ChangeMap c = change("max_connections", "151", 100, "200", 160);
  first[0]->DetectEvent(100, c, nullptr);
  // The same map that was swallowed by the first call is reported by the second: the call count
  // decides, not the content.
  EXPECT_EQ(first[0]->DetectEvent(160, c, nullptr).size(), 1u);
  DetectorList again = made.variables();
  ASSERT_EQ(again.size(), 1u);
  // Had the factory handed back the earlier detector, which is primed by now, this would return an
  // event.
  EXPECT_TRUE(again[0]->DetectEvent(160, c, nullptr).empty());
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
