/*
 * Runs the status, InnoDB and variables loops against a recorded database and checks the samples,
 * events, check-ins, log lines and statement counts they leave behind. Most tests queue their
 * ticks and close the channel first, then call the loop on the test's own thread; the closed
 * channel is what lets the call return. Checkers, detectors, check-ins and flags live in
 * process-wide state, so the shared fixture resets them around each test, while the queues and the
 * database belong to the fixture object. A few tests call the anonymous-account and privilege
 * helpers directly. The last one puts both main loops on threads of their own, beside threads that
 * read the same checkers.
 */
#include "agents/zq-mysql-metrics/loops.h"

#include <gtest/gtest.h>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/replica.h"
#include "agents/zq-mysql-metrics/status.h"
#include "agents/zq-mysql-metrics/util/dbcolumn.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using core::telemetry::Sample;
using tests::NameValues;
using tests::RecordedDb;
using tests::Table;

// Counts its calls and raises one event per call.
class countingDetector final : public EventDetector {
 public:
  explicit countingDetector(int* calls) : calls_(calls) {}
  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap&, Sample*) override {
    ++*calls_;
    api_client::Event e;
    e.Type = "detected";
    e.Start = t;
    return {e};
  }

 private:
  // Borrowed from the fixture, because the detector itself is owned by the list handed to the loop
  // and the count has to be readable after that list is gone.
  int* calls_;
};

// Returns a copy of the first check-in with this name. A name that has not checked in gives a
// value-initialized status, so the comparison in the test decides the outcome and there is no
// missing entry to handle.
api_client::AgentTaskStatus checkinOf(const std::string& name) {
  for (const auto& t : checkin::TasksForTest()) {
    if (t.Name == name) return t;
  }
  return {};
}

class LoopsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // The installed checkers and detectors hold pointers to fixture members such as the events
  // queue, so the reset has to happen here, while those members still exist.
  void TearDown() override { reset(); }
  // Clears process-wide state and leaves the fixture's queues and recorded database alone. A test
  // that loops over cases must drain the queues, and reset the database where its statement counts
  // matter, by itself.
  void reset() {
    ResetCheckerStateForTest();
    checkin::ResetForTest();
    action::ResetForTest();
  }

  // Ticks at the given seconds, then the channel closes.
  static void tick(TickChannel& ticks, std::initializer_list<Ts> seconds) {
    // Nothing receives while these are sent, so the number of ticks has to fit the channel's
    // capacity; one more would leave the test waiting for room.
    for (Ts t : seconds) ticks.Send(core::ts::Time(t));
    // Closing is final, so the fixture's channel serves one run. Tests that run a loop once per
    // case build a new channel for each.
    ticks.Close();
  }
  // Takes what is queued without waiting, which gives the full result because the loop has already
  // returned when the single-threaded tests call this.
  std::vector<Sample> drainSamples() {
    std::vector<Sample> out;
    while (auto s = samples.TryReceive()) out.push_back(std::move(*s));
    return out;
  }
  std::vector<api_client::Event> drainEvents() {
    std::vector<api_client::Event> out;
    while (auto e = events.TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  // In the single-threaded tests nobody reads these queues until the loop returns, so the
  // capacities must exceed what one run can produce.
  SamplesQueue samples{400};
  EventsQueue events{40};
  EventsQueue faults{5};
  TickChannel ticks{100};
};

// ---- status loop ------------------------------------------------------------

class StatusLoopTest : public LoopsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because its reset would otherwise wipe the checkers and
    // detectors installed below.
    LoopsTest::SetUp();
    SetStatusChecker(std::make_shared<MySQLStatus>(db, &events));
    // A window of one second makes the replica reading due on every tick, so tests that need a
    // longer window install their own checker.
    SetSlaveChecker(std::make_shared<SlaveStatus>(db, &events, 1));
    // A result with columns but no rows stands for a server that is not a replica, so by default
    // the samples carry no delay.
    db->Answer(kSlaveStatusStatement, Table({"Slave_IO_Running", "Slave_SQL_Running", "Seconds_Behind_Master"}, {}));
    LoopDetectors d;
    // The loop calls this to build its detectors. The counter belongs to the fixture, so the calls
    // add up however many lists are built.
    d.status = [this](EventsQueue&) {
      DetectorList l;
      l.push_back(std::make_unique<countingDetector>(&detectorCalls));
      return l;
    };
    SetLoopDetectors(d);
  }
  void runStatus(std::initializer_list<Ts> seconds, bool perfSchemaMode = false) {
    tick(ticks, seconds);
    getStatus(samples, events, faults, ticks, perfSchemaMode, platform::mysql::Pool());
  }
  // Replaces the empty default answer with one row. A cell of nullopt is an SQL NULL, which
  // differs from the text "0".
  void replicaDelay(tests::Cell delay) {
    db->Answer(kSlaveStatusStatement,
               Table({"Slave_IO_Running", "Slave_SQL_Running", "Seconds_Behind_Master"}, {{"Yes", "Yes", delay}}));
  }
  int detectorCalls = 0;
};

TEST_F(StatusLoopTest, AFailedTickStillSendsItsSampleAndNoDetectorEvent) {
  db->Fail(kStatusStatement, tests::ServerError(1045, "28000", "Access denied"));
  replicaDelay("3");
  tests::LogCapture logs(log::kWarn, true);
  runStatus({1800000000});
  std::vector<Sample> sent = drainSamples();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Timestamp, 1800000000u);
  // The replica is still read after the status statement fails, and its delay is the one point in
  // the sample: 3 seconds times 1,000,000 gives 3e6 microseconds.
  EXPECT_EQ(sent[0].Points.size(), 1u);
  EXPECT_EQ(sent[0].Get("mysql.status.replication_delay_us").Value, 3e6);
  // Detectors run only after a good status reading, so a failed tick cannot raise an event from
  // values that were not read.
  EXPECT_EQ(detectorCalls, 0);
  EXPECT_TRUE(drainEvents().empty());
  EXPECT_EQ(checkinOf("getStatus").Status, "Error");
  EXPECT_EQ(logs.Count("[WARN] couldn't update MySQL status variables: Error 1045 (28000): Access denied"), 1u);
}

TEST_F(StatusLoopTest, AGoodTickRunsTheDetectorsAndChecksInOk) {
  // Slave_running holds a word where the other rows hold numbers; the tick must still count as
  // good and check in OK.
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}, {"Questions", "4"}, {"Slave_running", "OFF"}}));
  runStatus({100, 101});
  std::vector<Sample> sent = drainSamples();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Get("mysql.status.uptime"), (core::telemetry::Specimen{"mysql.status.uptime", 10, 'g'}));
  EXPECT_EQ(detectorCalls, 2);
  std::vector<api_client::Event> raised = drainEvents();
  ASSERT_EQ(raised.size(), 2u);
  // The detector copies the time it was given into Start, so this shows that the loop passes on
  // the tick's own second and not the current time.
  EXPECT_EQ(raised[0].Start, 100u);
  EXPECT_EQ(checkinOf("getStatus").Status, "OK");
}

TEST_F(StatusLoopTest, ReplicationDelayFromTheReplicaStatus) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}}));
  struct Case {
    tests::Cell delay;
    bool heartbeat;
    std::optional<double> want;
    std::string checkin;
  };
  // 2.5 seconds becomes 2,500,000 microseconds, and a delay of 0 is still sent as a point. NULL
  // leaves the point out without an error, and so does the heartbeat flag even when a delay is
  // present. Text that is no number leaves it out too, but turns the check-in to Error.
  const std::vector<Case> cases = {
      {"2.5", false, 2500000, "OK"},
      {"0", false, 0, "OK"},
      {std::nullopt, false, std::nullopt, "OK"},
      {"2.5", true, std::nullopt, "OK"},
      {"abc", false, std::nullopt, "Error"},
  };
  tests::LogCapture logs(log::kWarn, true);
  for (const auto& c : cases) {
    replicaDelay(c.delay);
    // The flag is process-wide, so it is set for each case; otherwise the case after the heartbeat
    // one would lose its delay for the wrong reason.
    replHeartbeat = c.heartbeat;
    // A new checker per case keeps the previous case's replica values and reading times out of
    // this one.
    SetSlaveChecker(std::make_shared<SlaveStatus>(db, &events, 1));
    TickChannel t(2);
    t.Send(core::ts::Time(100));
    t.Close();
    getStatus(samples, events, faults, t, false, platform::mysql::Pool());
    std::vector<Sample> sent = drainSamples();
    ASSERT_EQ(sent.size(), 1u);
    const bool has = sent[0].Has("mysql.status.replication_delay_us");
    ASSERT_EQ(has, c.want.has_value()) << c.delay.value_or("NULL");
    if (has) {
      EXPECT_EQ(sent[0].Get("mysql.status.replication_delay_us"),
                (core::telemetry::Specimen{"mysql.status.replication_delay_us", *c.want, 'g'}));
    }
    EXPECT_EQ(checkinOf("getStatus").Status, c.checkin) << c.delay.value_or("NULL");
  }
  // One warning over all five cases: only "abc" is a failed conversion, while NULL passes
  // silently.
  EXPECT_EQ(logs.Count("[WARN] Unable to convert mysqlVariables Seconds_Behind_Master to float64 [abc]"), 1u);
}

TEST_F(StatusLoopTest, HighAlertReadsTheReplicaOnEveryTick) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}}));
  SetSlaveChecker(std::make_shared<SlaveStatus>(db, &events, 15));
  // With a 15-second window these three consecutive ticks would not each be due, so three replica
  // statements can come only from the flag overriding the window.
  HighAlert().Set(true);
  runStatus({1800000000, 1800000001, 1800000002});
  EXPECT_EQ(db->Count(kSlaveStatusStatement), 3);
}

TEST_F(StatusLoopTest, WithoutHighAlertTheReplicaReadsAtItsWindowSecond) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}}));
  SetSlaveChecker(std::make_shared<SlaveStatus>(db, &events, 15));
  // 1800000000 is a multiple of 15, so these fifteen ticks cover one whole window and include its
  // reading second, whichever that is. The status statement has no such window and runs on all
  // fifteen.
  for (Ts t = 1800000000; t < 1800000015; ++t) ticks.Send(core::ts::Time(t));
  ticks.Close();
  getStatus(samples, events, faults, ticks, false, platform::mysql::Pool());
  EXPECT_EQ(db->Count(kSlaveStatusStatement), 1);
  EXPECT_EQ(db->Count(kStatusStatement), 15);
}

TEST_F(StatusLoopTest, AuroraWithoutSelectRaisesOneEventAndErrorsEveryTick) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}}));
  db->Fail(kAuroraStatement, tests::ServerError(1142, "42000", "SELECT command denied to user"));
  SetAuroraInstanceForTest(common::Trilean(common::Trilean::kTrue));
  SetAuroraChecker(std::make_shared<AuroraReplicaStatus>(db, &events));
  // Removes the fixture's counting detector, so that the events queue can hold nothing but the
  // privilege event.
  SetLoopDetectors({});
  runStatus({100, 101, 102});
  std::vector<api_client::Event> raised = drainEvents();
  // The statement is refused on three ticks, yet the event is raised once, because the lacking
  // privilege is remembered by its key.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(raised[0].Message,
            "User lacks SELECT privilege for table `mysql.ro_replica_status`, so we can't monitor Aurora "
            "replication. If you want to set it up see " +
                std::string(kPrivilegesDocURL));
  EXPECT_EQ(checkinOf("getStatus").Status, "Error");
  // The check-in after the last tick still carries the id of the event from the first, which ties
  // a repeated error to the one event that explains it.
  EXPECT_EQ(checkinOf("getStatus").Event, raised[0].UUID);
  // A refused SELECT keeps the checker in place, so the statement is tried again on each tick and
  // each tick still sends its sample.
  EXPECT_EQ(db->Count(kAuroraStatement), 3);
  EXPECT_FALSE(hasPrivilege(kAuroraTable));
  EXPECT_EQ(drainSamples().size(), 3u);
}

TEST_F(StatusLoopTest, AMissingAuroraTableDropsTheCheckerSilently) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}}));
  db->Fail(kAuroraStatement, tests::ServerError(1146, "42S02", "Table 'mysql.ro_replica_status' doesn't exist"));
  SetAuroraInstanceForTest(common::Trilean(common::Trilean::kTrue));
  SetAuroraChecker(std::make_shared<AuroraReplicaStatus>(db, &events));
  tests::LogCapture logs(log::kWarn, true);
  runStatus({100, 101});
  // Error 1146 says the table does not exist, which the loop takes as final: the first tick
  // removes the checker and the second sends no statement. This is unlike the refused SELECT,
  // which is retried and reported.
  EXPECT_EQ(db->Count(kAuroraStatement), 1);
  EXPECT_EQ(AuroraChecker(), nullptr);
  EXPECT_EQ(checkinOf("getStatus").Status, "OK");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(StatusLoopTest, AuroraGaugesJoinTheSample) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}}));
  db->Answer(kAuroraStatement, Table({"Server_id", "Session_id", "Cpu", "Replica_lag_in_msec"},
                                     {{"w", "MASTER_SESSION_ID", "5", "0"}, {"r", "s1", "2", "40"}}));
  SetAuroraInstanceForTest(common::Trilean(common::Trilean::kTrue));
  SetAuroraChecker(std::make_shared<AuroraReplicaStatus>(db, &events));
  runStatus({100});
  std::vector<Sample> sent = drainSamples();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("aurora.status.replicas.max_lag_ms").Value, 40);
  EXPECT_EQ(sent[0].Get("aurora.status.primary.cpu").Value, 5);
}

TEST_F(StatusLoopTest, PerformanceSchemaModeCopiesTheByteCountersToHostMetrics) {
  struct Case {
    std::string received, sent;
    bool perfSchemaMode;
    bool copied;
  };
  // Copying needs both the mode and a received count other than zero. In the third case the 0
  // alone stops it, although 200 bytes were sent.
  const std::vector<Case> cases = {
      {"100", "200", true, true},
      {"100", "200", false, false},
      {"0", "200", true, false},
  };
  for (const auto& c : cases) {
    db->Answer(kStatusStatement, NameValues({{"Bytes_received", c.received}, {"Bytes_sent", c.sent}}));
    TickChannel t(2);
    t.Send(core::ts::Time(100));
    t.Close();
    getStatus(samples, events, faults, t, c.perfSchemaMode, platform::mysql::Pool());
    std::vector<Sample> sent = drainSamples();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Has("host.status.bytes_received"), c.copied);
    if (c.copied) {
      EXPECT_EQ(sent[0].Get("host.status.bytes_sent"), (core::telemetry::Specimen{"host.status.bytes_sent", 200, 'd'}));
    }
  }
}

TEST_F(StatusLoopTest, ShowStatusOffDoesNothing) {
  showStatus = false;
  tests::LogCapture logs(log::kInfo, true);
  tick(ticks, {100});
  getStatus(samples, events, faults, ticks, false, platform::mysql::Pool());
  getInnodbMetrics(samples, ticks, *db, 1, events);
  EXPECT_TRUE(drainSamples().empty());
  // Covers both calls: with the flag off, not even the InnoDB loop's probes for its table and
  // columns reach the database.
  EXPECT_TRUE(db->Sent().empty());
  EXPECT_EQ(logs.Count("[INFO] SHOW STATUS sampling is disabled"), 1u);
  EXPECT_EQ(logs.Count("[WARN] InnoDB Metrics Sampling is disabled"), 1u);
}

// ---- InnoDB metrics loop -----------------------------------------------------

class InnodbLoopTest : public LoopsTest {
 protected:
  // The probes find I_S.INNODB_METRICS with the given columns.
  void serveColumns(bool status, bool enabled) {
    // The recorded database finds answers by statement text, so these strings must match the
    // loop's probes exactly, including their lower-case patterns.
    db->Answer("SHOW DATABASES LIKE 'information_schema'", Table({"Database"}, {{"information_schema"}}));
    db->Answer("SHOW TABLES FROM `information_schema` LIKE 'innodb_metrics'", Table({"T"}, {{"INNODB_METRICS"}}));
    // A result without rows is how a missing column shows up, so each flag decides whether its
    // probe returns one row or none.
    db->Answer("SHOW COLUMNS FROM `innodb_metrics` IN `information_schema` LIKE 'status'",
               Table({"Field"}, status ? std::vector<std::vector<tests::Cell>>{{"STATUS"}}
                                       : std::vector<std::vector<tests::Cell>>{}));
    db->Answer("SHOW COLUMNS FROM `innodb_metrics` IN `information_schema` LIKE 'enabled'",
               Table({"Field"}, enabled ? std::vector<std::vector<tests::Cell>>{{"ENABLED"}}
                                        : std::vector<std::vector<tests::Cell>>{}));
  }
  // Builds the same text as the loop does, since a different space or letter would leave the
  // recorded answer unused.
  static std::string query(const std::string& condition) {
    return "SELECT NAME, COUNT, TYPE FROM INFORMATION_SCHEMA.INNODB_METRICS WHERE " + condition;
  }
  void runInnodb(std::initializer_list<Ts> seconds) {
    tick(ticks, seconds);
    // The 42 is the host number that the samples must carry in Host.
    getInnodbMetrics(samples, ticks, *db, 42, events);
  }
};

TEST_F(InnodbLoopTest, NamesAndTypesOfTheRows) {
  serveColumns(true, false);
  // The word "value" in either case gives type 'g', and the other types here give 'd'. Characters
  // that do not belong in a metric name become underscores, so "dml.weird name" ends as
  // dml_weird_name.
  db->Answer(query("STATUS = 'enabled'"),
             Table({"NAME", "COUNT", "TYPE"}, {{"buffer_pool_reads", "17", "status_counter"},
                                               {"buffer_pool_size", "134217728", "value"},
                                               {"lock_row_lock_time_avg", "3", "VALUE"},
                                               {"dml.weird name", "1", "counter"},
                                               {"null_count", std::nullopt, "counter"}}));
  tests::LogCapture logs(log::kWarn, true);
  runInnodb({100});
  std::vector<Sample> sent = drainSamples();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Host, 42u);
  EXPECT_EQ(sent[0].Timestamp, 100u);
  using Points = std::map<std::string, core::telemetry::Specimen>;
  const std::string p = "mysql.status.i_s_innodb_metrics.";
  const Points want = {
      {p + "buffer_pool_reads", {p + "buffer_pool_reads", 17, 'd'}},
      {p + "buffer_pool_size", {p + "buffer_pool_size", 134217728, 'g'}},
      {p + "lock_row_lock_time_avg", {p + "lock_row_lock_time_avg", 3, 'g'}},
      {p + "dml_weird_name", {p + "dml_weird_name", 1, 'd'}},
  };
  // Comparing whole maps also catches extra points, which proves that the row with the NULL count
  // was left out and not sent as zero.
  EXPECT_EQ(Points(sent[0].Points.begin(), sent[0].Points.end()), want);
  // The column index counts from zero, so 1 is COUNT. The bad row costs one warning and is
  // skipped, while the rest of the reading goes out and the check-in stays OK.
  EXPECT_EQ(logs.Count("[WARN] getInnodbMetrics: sql: Scan error on column index 1"), 1u);
  EXPECT_EQ(checkinOf("getInnodbMetrics").Status, "OK");
}

TEST_F(InnodbLoopTest, EachReadingNamesItsOwnRows) {
  serveColumns(true, false);
  db->AnswerInTurn(query("STATUS = 'enabled'"),
                   {Table({"NAME", "COUNT", "TYPE"}, {{"a", "1", "value"}, {"b", "2", "counter"}}),
                    Table({"NAME", "COUNT", "TYPE"}, {{"b", "3", "counter"}, {"c", "4", "value"}})});
  runInnodb({100, 101});
  std::vector<Sample> sent = drainSamples();
  ASSERT_EQ(sent.size(), 2u);
  using Points = std::map<std::string, core::telemetry::Specimen>;
  const std::string p = "mysql.status.i_s_innodb_metrics.";
  // The second sample has no "a", and "b" has its new count of 3, so no names or values carry over
  // from the first reading even though the rows moved to other positions.
  EXPECT_EQ(Points(sent[1].Points.begin(), sent[1].Points.end()),
            (Points{{p + "b", {p + "b", 3, 'd'}}, {p + "c", {p + "c", 4, 'g'}}}));
}

TEST_F(InnodbLoopTest, TheEnabledColumnWhenThereIsNoStatus) {
  serveColumns(false, true);
  // STATUS is tried by its text and ENABLED by the number 1, so the fallback changes the whole
  // condition and not just the column name.
  db->Answer(query("ENABLED = 1"), Table({"NAME", "COUNT", "TYPE"}, {{"a", "1", "value"}}));
  runInnodb({100, 101});
  EXPECT_EQ(drainSamples().size(), 2u);
  EXPECT_EQ(db->Count(query("ENABLED = 1")), 2);
}

TEST_F(InnodbLoopTest, NeitherColumnEndsTheLoop) {
  serveColumns(false, false);
  tests::LogCapture logs(log::kWarn, true);
  runInnodb({100});
  // With no column to filter on there is no statement to build, so the loop returns before its
  // first tick produces a sample.
  EXPECT_TRUE(drainSamples().empty());
  EXPECT_EQ(logs.Count("[WARN] getInnodbMetrics: cannot find I_S.INNODB_METRICS.{STATUS,ENABLED}"), 1u);
}

TEST_F(InnodbLoopTest, ErrorsOfTheStatement) {
  struct Case {
    const char* name;
    base::Error err;
    int statements;  // over three ticks
    std::string checkin;
    std::string log;
  };
  // The first two errors will not go away by retrying, so the loop ends after one statement; a
  // lost connection may, so it is tried on all three ticks. A missing table leaves no check-in
  // status, a missing privilege gives Warn and any other error gives Error.
  const std::vector<Case> cases = {
      {"no such table", tests::ServerError(1109, "42S02", "Unknown table"), 1, "",
       "[WARN] INNODB_METRICS table not found, will not try to query InnoDB Metrics."},
      {"no PROCESS", tests::ServerError(1227, "42000", "Access denied; you need the PROCESS privilege"), 1, "Warn",
       "[WARN] Do not have privileges to query INNODB_METRICS table: Error 1227"},
      {"other", tests::ServerError(2013, "HY000", "Lost connection"), 3, "Error",
       "[WARN] getInnodbMetrics: Error 2013 (HY000): Lost connection"},
  };
  for (const auto& c : cases) {
    // Forgets the previous case's check-in and lacking privilege, which would otherwise show up in
    // this case's results.
    reset();
    // Sets the statement counts back to zero and drops the recorded answers, so the probes have to
    // be served again before the failure is added.
    db->Reset();
    serveColumns(true, false);
    db->Fail(query("STATUS = 'enabled'"), c.err);
    tests::LogCapture logs(log::kWarn, true);
    TickChannel t(5);
    for (Ts s : {100, 101, 102}) t.Send(core::ts::Time(s));
    t.Close();
    getInnodbMetrics(samples, t, *db, 1, events);
    EXPECT_EQ(db->Count(query("STATUS = 'enabled'")), c.statements) << c.name;
    EXPECT_EQ(checkinOf("getInnodbMetrics").Status, c.checkin) << c.name;
    // The lost connection fails three times but is expected in the log once, so repeats of the
    // same warning must not fill it.
    EXPECT_EQ(logs.Count(c.log), 1u) << c.name << "\n" << logs.Text();
    EXPECT_TRUE(drainSamples().empty()) << c.name;
    std::vector<api_client::Event> raised = drainEvents();
    if (std::string(c.name) == "no PROCESS") {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0].Message,
                "User lacks PROCESS privilege, so we can't use table `information_schema`.(`INNODB_METRICS`,"
                "`PROCESSLIST`) nor command SHOW PROCESSLIST. If you want to set it up see " +
                    std::string(kPrivilegesDocURL));
      EXPECT_EQ(checkinOf("getInnodbMetrics").Event, raised[0].UUID);
      EXPECT_FALSE(hasPrivilege("*process*privilege*"));
    } else {
      EXPECT_TRUE(raised.empty()) << c.name;
    }
  }
}

TEST_F(InnodbLoopTest, AnErrorAfterTheRowsSendsNoSample) {
  serveColumns(true, false);
  db->Answer(query("STATUS = 'enabled'"),
             Table({"NAME", "COUNT", "TYPE"}, {{"a", "1", "value"}}, tests::ServerError(2013, "HY000", "Lost")));
  runInnodb({100});
  EXPECT_TRUE(drainSamples().empty());
  EXPECT_EQ(checkinOf("getInnodbMetrics").Status, "Error");
}

// ---- variables loop ----------------------------------------------------------

class VariablesLoopTest : public LoopsTest {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    SetVariablesChecker(std::make_shared<MySQLVariables>(db, &events, 15));
    // Records the reason in place of really stopping the agent, which would end the test run.
    SetSignificantChangeForTest([this](const std::string& reason) { stops.push_back(reason); });
  }
  void runVariables(std::initializer_list<Ts> seconds, ServerInfoQueue* serverInfo = nullptr) {
    tick(ticks, seconds);
    getVariables(vars, events, samples, ticks, platform::mysql::Pool(), serverInfo);
  }
  std::vector<common::sendstuff::Vars> drainVars() {
    std::vector<common::sendstuff::Vars> out;
    while (auto v = vars.TryReceive()) out.push_back(std::move(*v));
    return out;
  }
  VarsQueue vars{10};
  std::vector<std::string> stops;
};

TEST_F(VariablesLoopTest, TheFirstReadingSendsEverythingAndNeverStops) {
  db->Answer(kVariablesStatement, NameValues({{"max_connections", "151"}, {"performance_schema", "ON"}}));
  runVariables({1800000001, 1800000002});
  std::vector<common::sendstuff::Vars> sent = drainVars();
  ASSERT_EQ(sent.size(), 1u);  // the first tick is forced; the second is outside the window's second
  EXPECT_EQ(sent[0], (common::sendstuff::Vars{{"max_connections", "151"}, {"performance_schema", "ON"}}));
  // performance_schema is a significant name, but the first reading has nothing to be compared
  // with, so its value is not a change.
  EXPECT_TRUE(stops.empty());
  EXPECT_EQ(checkinOf("getVariables").Status, "OK");
}

TEST_F(VariablesLoopTest, AFailedFirstReadingLeavesTheNextGoodOneTheFirst) {
  const tests::Recorded on = NameValues({{"performance_schema", "ON"}, {"port", "3306"}});
  const tests::Recorded off = NameValues({{"performance_schema", "OFF"}, {"port", "3306"}});
  // One answer per statement, in this order: the failure for the first window, ON for the second
  // and OFF for the third.
  db->AnswerInTurn(kVariablesStatement,
                   {tests::Failure(tests::ServerError(2013, "HY000", "Lost connection")), on, off});
  tests::LogCapture logs(log::kWarn, true);
  // The forced first tick fails and uses up its window; the next windows
  // read at their own seconds.
  const Ts w1 = 1800000000;
  // The function gives the same second for the same window and length, so the test can work out in
  // advance when the loop will read.
  const Ts w2 = core::ts::RandomlyWithinNext(w1 + 15, 15);
  const Ts w3 = core::ts::RandomlyWithinNext(w1 + 30, 15);
  ASSERT_LT(w2, w3);
  // Every second is sent, so both reading seconds are met, and two extra ticks follow the last one
  // to show whether the loop stopped there.
  for (Ts t = w1; t <= w3 + 2; ++t) ticks.Send(core::ts::Time(t));
  ticks.Close();
  getVariables(vars, events, samples, ticks, platform::mysql::Pool(), nullptr);

  EXPECT_EQ(logs.Count("[WARN] Error 2013 (HY000): Lost connection"), 1u);
  EXPECT_EQ(db->Count(kVariablesStatement), 3);
  std::vector<common::sendstuff::Vars> sent = drainVars();
  ASSERT_EQ(sent.size(), 2u);
  // The first good reading sends every value and does not stop the agent.
  EXPECT_EQ(sent[0], (common::sendstuff::Vars{{"performance_schema", "ON"}, {"port", "3306"}}));
  // port kept its value between the two good readings, so only the changed name is sent.
  EXPECT_EQ(sent[1], (common::sendstuff::Vars{{"performance_schema", "OFF"}}));
  // The next one changes a significant variable: the stop starts and the
  // loop ends without taking the remaining ticks.
  EXPECT_EQ(stops, std::vector<std::string>{"performance_schema state changed"});
  // The ticks left over are w3 + 1 and w3 + 2.
  EXPECT_EQ(ticks.size(), 2u);
}

TEST_F(VariablesLoopTest, TheFirstSignificantNameOfTheListThatChangedIsTheReason) {
  AppendSignificantVariables({"slow_query_log", "long_query_time"});
  EXPECT_EQ(SignificantVariables(),
            (std::vector<std::string>{"performance_schema", "slow_query_log", "long_query_time"}));
  HighAlert().Set(true);  // every tick reads
  // Both added names change, and long_query_time comes first in the rows. The expected reason is
  // slow_query_log because the order of the significant list decides, not the order of the rows.
  db->AnswerInTurn(kVariablesStatement, {NameValues({{"long_query_time", "10"}, {"slow_query_log", "ON"}}),
                                         NameValues({{"long_query_time", "1"}, {"slow_query_log", "OFF"}})});
  runVariables({100, 101, 102});
  EXPECT_EQ(stops, std::vector<std::string>{"slow_query_log state changed"});
  // The third tick is not read, since the change seen on the second ended the loop.
  EXPECT_EQ(db->Count(kVariablesStatement), 2);
  // The changed values went out before the stop.
  EXPECT_EQ(drainVars().size(), 2u);
}

TEST_F(VariablesLoopTest, SqlModeGoesToTheQueryCaptureQueueOnHost) {
  HighAlert().Set(true);
  ServerInfoQueue serverInfo(1);
  db->Answer(kVariablesStatement, NameValues({{"sql_mode", "STRICT_TRANS_TABLES"}, {"port", "3306"}}));
  runVariables({100}, &serverInfo);
  auto rec = serverInfo.TryReceive();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Type, common::MetricAgentDataType::kMetricAgentVariable);
  EXPECT_EQ(rec->Name, "sql_mode");
  EXPECT_EQ(rec->Value, "STRICT_TRANS_TABLES");
  // port was read in the same pass and is not forwarded, so sql_mode is the single record.
  EXPECT_FALSE(serverInfo.TryReceive().has_value());
}

TEST_F(VariablesLoopTest, ShowVariablesZeroOrBelowDisablesTheLoop) {
  for (int64_t v : {0, -5}) {
    showVariables = v;
    tests::LogCapture logs(log::kInfo, true);
    TickChannel t(2);
    t.Send(core::ts::Time(100));
    t.Close();
    getVariables(vars, events, samples, t, platform::mysql::Pool(), nullptr);
    EXPECT_EQ(logs.Count("[INFO] SHOW VARIABLES polling is disabled"), 1u);
    // Returning before the first statement applies to zero as well as to negative settings.
    EXPECT_TRUE(db->Sent().empty());
  }
}

// ---- anonymous accounts and privileges ---------------------------------------

TEST_F(LoopsTest, AnonymousAccountsAreCountedOnce) {
  const std::string sql = "SELECT count(*) FROM mysql.user WHERE User=''";
  struct Case {
    tests::Recorded answer;
    std::optional<std::string> want;
  };
  // A count of 0 is a real answer and is sent. NULL, a negative number and a result without a row
  // are not counts, so each sends nothing.
  std::vector<Case> cases = {
      {Table({"count(*)"}, {{"2"}}), "2"},
      {Table({"count(*)"}, {{"0"}}), "0"},
      {Table({"count(*)"}, {{std::nullopt}}), std::nullopt},
      {Table({"count(*)"}, {{"-1"}}), std::nullopt},
      {Table({"count(*)"}, {}), std::nullopt},
  };
  tests::Recorded denied;
  // Set on the statement itself, so the query fails at once and not after some rows.
  denied.statement = tests::ServerError(1142, "42000", "SELECT command denied");
  cases.push_back({denied, std::nullopt});
  tests::LogCapture logs(log::kWarn, true);
  VarsQueue vars(10);
  size_t failures = 0;
  for (const auto& c : cases) {
    db->Answer(sql, c.answer);
    getDbAnonymousUsers(*db, vars);
    auto got = vars.TryReceive();
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      ++failures;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (common::sendstuff::Vars{{"login_anonymous_user_count", *c.want}}));
  }
  // Four of the six cases fail: NULL, -1, no row and the refused statement. Each must log its own
  // warning.
  EXPECT_EQ(logs.Count("[WARN] error fetching count of anonymous users: "), failures);
}

TEST_F(LoopsTest, OneEventPerPrivilegeKeyAndARetryWhenTheQueueWasFull) {
  EventsQueue full(1);
  full.Send(api_client::Event{});
  // The queue has no room, so no event goes out, no id is returned and the key is not marked as
  // lacking. Marking it here would lose the event for good.
  EXPECT_EQ(needsPrivilege("k1", "m", &full), "");
  EXPECT_TRUE(hasPrivilege("k1"));
  // Without a queue the call can only look up an earlier id, and there is none yet.
  EXPECT_EQ(needsPrivilege("k1", "m", nullptr), "");
  // Makes room, so the next call can send the event that was refused before.
  full.Receive();
  std::string id = needsPrivilege("k1", "lacks k1", &full);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_FALSE(hasPrivilege("k1"));
  EXPECT_EQ(needsPrivilege("k1", "again", &full), id);  // the queue is full again, no new event
  EXPECT_EQ(needsPrivilege("k1", "again", nullptr), id);
  // Keys are independent: k2 gets an event and an id of its own although k1 has already been
  // reported.
  std::string other = needsPrivilege("k2", "lacks k2", &events);
  EXPECT_NE(other, id);
  auto e = full.TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(e->Level, "warn");
  // The text of the call that got through, which shows that the later "again" calls did not
  // replace or add to the event.
  EXPECT_EQ(e->Message, "lacks k1");
  EXPECT_EQ(e->UUID, id);
  EXPECT_EQ(drainEvents().size(), 1u);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics

namespace zq::agents::zq_mysql_metrics {
namespace {

// The loops update the checkers while other tasks read them, wait for the
// first variables and flip the high-alert flag (run under ThreadSanitizer).
TEST_F(LoopsTest, CheckersAreReadFromOtherTasksWhileTheLoopsUpdate) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}, {"Open_tables", "3"}}));
  db->Answer(kSlaveStatusStatement, Table({"Slave_IO_Running", "Slave_SQL_Running", "Seconds_Behind_Master"},
                                          {{"Yes", "Yes", "1"}}));
  db->Answer(kVariablesStatement, NameValues({{"read_only", "OFF"}, {"gtid_binlog_pos", "0-1-1"}}));
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &events));
  SetSlaveChecker(std::make_shared<SlaveStatus>(db, &events, 15));
  SetVariablesChecker(std::make_shared<MySQLVariables>(db, &events, 15));

  constexpr int kTicks = 200;
  // Room for one tick makes the sender wait for the loops, so the updates are spread over the run
  // and overlap with the reader thread.
  TickChannel statusTicks(1), variableTicks(1);
  // Nothing reads this queue during the test, so it has room for one message per tick and cannot
  // hold up the variables loop.
  VarsQueue vars(kTicks);
  std::thread status([&] { getStatus(samples, events, faults, statusTicks, false, platform::mysql::Pool()); });
  std::thread variables(
      [&] { getVariables(vars, events, samples, variableTicks, platform::mysql::Pool(), nullptr); });
  std::thread readers([&] {
    // Blocks until the first variables reading is in; without it the lookup below could run too
    // early and find no value.
    VariablesChecker()->Wait();
    EXPECT_EQ(VariablesChecker()->GetVariable("read_only"), std::optional<std::string>("OFF"));
    for (int i = 0; i < kTicks; ++i) {
      (void)StatusChecker()->GetVariable("Open_tables");
      (void)SlaveChecker()->GetVariables({});
      // Writes to a variable that the loop also updates, so the checker is changed from two
      // threads and not merely read.
      VariablesChecker()->SetBlacklistedVariable("gtid_binlog_pos", "0-1-2");
      (void)VariablesChecker()->GetVariable("gtid_binlog_pos");
      // Switches the loops between reading on every tick and reading by window while they run; the
      // last pass, with i at 199, leaves the flag off.
      HighAlert().Set(i % 2 == 0);
    }
  });
  std::thread drain([&] {
    // Receives exactly one sample per status tick and waits for each, so this thread finishes only
    // if the loop sends all 200.
    for (int i = 0; i < kTicks; ++i) samples.Receive();
  });
  for (int i = 0; i < kTicks; ++i) {
    statusTicks.Send(core::ts::Time(1800000000 + i));
    variableTicks.Send(core::ts::Time(1800000000 + i));
  }
  // Both channels must be closed before the joins, since the loops return only when their ticks
  // end.
  statusTicks.Close();
  variableTicks.Close();
  status.join();
  variables.join();
  readers.join();
  drain.join();
  // Read after the joins, so the count is final: each tick ran the status statement once, whatever
  // the high-alert flag was at that moment.
  EXPECT_EQ(db->Count(kStatusStatement), kTicks);
  EXPECT_EQ(StatusChecker()->GetVariable("Open_tables"), std::optional<std::string>("3"));
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
