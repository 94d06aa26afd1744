/*
 * Runs the status checker against recorded answers and checks what it stores, which metrics it
 * adds, which changes it reports and when it sends an event. The tests script the answer to the
 * status statement, call Update with a made-up timestamp, and compare the returned update, the
 * sample and the stored variables. The skip list and the registered checkers outlive a single
 * checker, so the fixture resets them before and after each test. An answer with a Slave_running
 * row keeps the replica checker out of play; without that row the value is made from it.
 */
#include "agents/zq-mysql-metrics/status.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/action/action.h"
#include "agents/zq-mysql-metrics/replica.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using core::telemetry::Sample;
using tests::NameValues;
using tests::RecordedDb;
using tests::Table;

class MySQLStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStatusSkipListForTest();
    ResetCheckersForTest();
  }
  void TearDown() override {
    ResetCheckersForTest();
    ResetStatusSkipListForTest();
    action::ResetForTest();
  }

  std::shared_ptr<RecordedDb> db = std::make_shared<RecordedDb>();
  // Has room to spare for what these tests raise, so the Send inside Update does not wait; the
  // test of a full queue brings its own.
  EventsQueue events{40};
};

TEST_F(MySQLStatusTest, NumbersBecomeSpecimensTypedByTheGaugeTable) {
  // Slave_running is on the initial skip list, so its OFF gives no metric and no log line. "1.5e3"
  // shows that exponents are read.
  db->Answer(kStatusStatement, NameValues({{"Uptime", "12345"}, {"Questions", "7"}, {"Threads_running", "2"},
                                           {"Innodb_lsn_current", "1.5e3"}, {"Slave_running", "OFF"}}));
  MySQLStatus status(db, &events);
  Sample s{1, 100, {}};
  CheckerUpdate u = status.Update(100, &s, false);
  ASSERT_FALSE(u.err) << u.err.text();
  EXPECT_TRUE(u.updated);
  using Points = std::map<std::string, core::telemetry::Specimen>;
  const Points want = {
      {"mysql.status.uptime", {"mysql.status.uptime", 12345, 'g'}},
      {"mysql.status.questions", {"mysql.status.questions", 7, 'd'}},
      {"mysql.status.threads_running", {"mysql.status.threads_running", 2, 'g'}},
      {"mysql.status.innodb_lsn_current", {"mysql.status.innodb_lsn_current", 1500, 'g'}},
  };
  // Comparing whole maps also proves that nothing beyond the four was added.
  EXPECT_EQ(Points(s.Points.begin(), s.Points.end()), want);
  // The skip-listed Slave_running is stored and reported all the same.
  EXPECT_EQ(u.changes.at("Slave_running").Current, "OFF");
  EXPECT_EQ(status.GetVariable("Slave_running"), std::optional<std::string>("OFF"));
}

TEST_F(MySQLStatusTest, EachReadingIsTheRowsWhateverTheOneBefore) {
  // Readings take over the entries of the one before: names that vanish,
  // come new, arrive out of order or twice (the last one counts).
  using Metrics = std::map<std::string, double>;
  // The second step begins with C where A came before, so the old entries are found by name, and B
  // is left over. In the third A comes twice, and the NULL puts Z on the skip list, which is why
  // its later 7 and 8 are stored but give no metric. The fifth repeats the row order of the
  // fourth, so values are replaced in place. The sixth falls out of step at its third row, where
  // Slave_running comes instead of C.
  struct Step {
    std::vector<std::pair<std::string, tests::Cell>> rows;
    VarMap stored;
    std::vector<std::string> changed;
    Metrics metrics;
  } steps[] = {
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"Slave_running", "OFF"}},
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"Slave_running", "OFF"}},
       {"A", "B", "C", "Slave_running"},
       {{"mysql.status.a", 1}, {"mysql.status.b", 2}, {"mysql.status.c", 3}}},
      {{{"C", "4"}, {"A", "1"}, {"Aa", "5"}, {"Slave_running", "OFF"}},
       {{"A", "1"}, {"Aa", "5"}, {"C", "4"}, {"Slave_running", "OFF"}},
       {"Aa", "B", "C"},
       {{"mysql.status.a", 1}, {"mysql.status.aa", 5}, {"mysql.status.c", 4}}},
      {{{"A", "1"}, {"A", "9"}, {"Slave_running", "OFF"}, {"Z", std::nullopt}, {"C", "4"}},
       {{"A", "9"}, {"C", "4"}, {"Slave_running", "OFF"}, {"Z", "NULL"}},
       {"A", "Aa", "Z"},
       {{"mysql.status.a", 9}, {"mysql.status.c", 4}}},
      {{{"Z", "7"}, {"A", "2"}, {"C", "4"}, {"Slave_running", "OFF"}},
       {{"A", "2"}, {"C", "4"}, {"Slave_running", "OFF"}, {"Z", "7"}},
       {"A", "Z"},
       {{"mysql.status.a", 2}, {"mysql.status.c", 4}}},
      // The same rows in the same order (not the names' order), then one gone.
      {{{"Z", "8"}, {"A", "3"}, {"C", "4"}, {"Slave_running", "OFF"}},
       {{"A", "3"}, {"C", "4"}, {"Slave_running", "OFF"}, {"Z", "8"}},
       {"A", "Z"},
       {{"mysql.status.a", 3}, {"mysql.status.c", 4}}},
      {{{"Z", "8"}, {"A", "4"}, {"Slave_running", "OFF"}},
       {{"A", "4"}, {"Slave_running", "OFF"}, {"Z", "8"}},
       {"A", "C"},
       {{"mysql.status.a", 4}}},
  };
  std::vector<tests::Recorded> answers;
  for (const auto& step : steps) answers.push_back(NameValues(step.rows));
  db->AnswerInTurn(kStatusStatement, answers);
  // One checker serves all steps, because each step depends on the entries and the order left by
  // the one before.
  MySQLStatus status(db, &events);
  Ts t = 100;
  for (const auto& step : steps) {
    Sample s{1, t, {}};
    CheckerUpdate u = status.Update(t, &s, false);
    ASSERT_FALSE(u.err) << u.err.text();
    EXPECT_EQ(status.GetVariables({}), step.stored) << t;
    std::vector<std::string> changed;
    // A name that vanished is reported as a change too, such as B in the second step. The names
    // are expected in sorted order.
    for (const auto& [name, _] : u.changes) changed.push_back(name);
    EXPECT_EQ(changed, step.changed) << t;
    Metrics metrics;
    for (const auto& [name, p] : s.Points) metrics[name] = p.Value;
    EXPECT_EQ(metrics, step.metrics) << t;
    ++t;
  }
}

TEST_F(MySQLStatusTest, ANonNumberIsLoggedOnceAndThenSkippedButStillStored) {
  tests::LogCapture logs(log::kInfo, true);
  // Three values fail to parse, each in its own way: a word, a NULL stored as the text "NULL", and
  // a number beyond the range of a double. Slave_running is skipped from the start and so is not
  // logged.
  db->Answer(kStatusStatement, NameValues({{"Uptime", "1"}, {"Some_mode", "OFF"}, {"Max_memory_used", std::nullopt},
                                           {"Huge", "1e400"}, {"Slave_running", "ON"}}));
  MySQLStatus status(db, &events);
  // The first round logs and extends the skip list; the next two must find the names skipped
  // already, or the counts below would be 3.
  for (Ts t = 100; t < 103; ++t) {
    Sample s{1, t, {}};
    CheckerUpdate u = status.Update(t, &s, false);
    ASSERT_FALSE(u.err);
    EXPECT_EQ(s.Points.size(), 1u) << "only uptime";
  }
  EXPECT_EQ(logs.Count("SHOW STATUS non-number [Some_mode]=[OFF]"), 1u);
  EXPECT_EQ(logs.Count("SHOW STATUS non-number [Max_memory_used]=[NULL]"), 1u);
  EXPECT_EQ(logs.Count("SHOW STATUS non-number [Huge]=[1e400]"), 1u);
  EXPECT_TRUE(statusSkipped("Some_mode"));
  EXPECT_EQ(status.GetVariable("Max_memory_used"), std::optional<std::string>("NULL"));
  EXPECT_EQ(status.GetVariable("Some_mode"), std::optional<std::string>("OFF"));
}

// Both checkers share the process-wide list. The first has cached Mode as not skipped, and the OFF
// seen by the second must make that cache outdated, even though the first still reads the number
// 2.
TEST_F(MySQLStatusTest, ANameSkippedByAnotherReadingIsSkippedFromThenOn) {
  auto other = std::make_shared<RecordedDb>();
  db->Answer(kStatusStatement, NameValues({{"Uptime", "1"}, {"Mode", "2"}, {"Slave_running", "ON"}}));
  other->Answer(kStatusStatement, NameValues({{"Mode", "OFF"}, {"Slave_running", "ON"}}));
  MySQLStatus status(db, &events), elsewhere(other, &events);
  Sample first{1, 100, {}}, skipping{1, 101, {}}, after{1, 102, {}};
  ASSERT_FALSE(status.Update(100, &first, false).err);
  EXPECT_TRUE(first.Has("mysql.status.mode"));
  ASSERT_FALSE(elsewhere.Update(101, &skipping, false).err);
  ASSERT_FALSE(status.Update(102, &after, false).err);
  EXPECT_FALSE(after.Has("mysql.status.mode"));
  EXPECT_TRUE(after.Has("mysql.status.uptime"));
}

TEST_F(MySQLStatusTest, SlaveRunningIsMadeFromTheReplicaThreadsWithoutAStatusRow) {
  struct Case {
    const char* name;
    tests::Recorded replica;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no replica", Table({"Slave_IO_Running", "Slave_SQL_Running"}, {}), "(?)"},
      {"IO only", Table({"Slave_IO_Running"}, {{"Connecting"}}), "(IO:\"Connecting\")"},
      {"both running", Table({"Slave_IO_Running", "Slave_SQL_Running"}, {{"Yes", "Yes"}}), "ON"},
      {"SQL stopped", Table({"Slave_IO_Running", "Slave_SQL_Running"}, {{"Yes", "No"}}), "OFF"},
      {"IO stopped", Table({"Slave_IO_Running", "Slave_SQL_Running"}, {{"No", "Connecting"}}), "OFF"},
      {"connecting", Table({"Slave_IO_Running", "Slave_SQL_Running"}, {{"Connecting", "Yes"}}),
       "(IO:\"Connecting\" SQL:\"Yes\")"},
      // A NULL column is empty, and an empty new value is not stored.
      {"quoted, SQL NULL", Table({"Slave_IO_Running", "Slave_SQL_Running"}, {{"a\"b", std::nullopt}}),
       "(IO:\"a\\\"b\")"},
  };
  // Has no Slave_running row, so each case below takes the path that asks the replica checker.
  db->Answer(kStatusStatement, NameValues({{"Uptime", "1"}}));
  for (const auto& c : cases) {
    db->Answer(kSlaveStatusStatement, c.replica);
    auto replica = std::make_shared<SlaveStatus>(db, &events, 1);
    // The replica checker must have read its row before the status checker looks, since only its
    // stored values are consulted.
    ASSERT_FALSE(replica->Update(50, nullptr, true).err);
    SetSlaveChecker(replica);
    // A new checker per case starts with an empty store, so the made value is reported as a change
    // each time.
    MySQLStatus status(db, &events);
    CheckerUpdate u = status.Update(100, nullptr, false);
    ASSERT_FALSE(u.err) << c.name;
    EXPECT_EQ(status.GetVariable("Slave_running"), std::optional<std::string>(c.want)) << c.name;
    EXPECT_EQ(u.changes.at("Slave_running").Current, c.want) << c.name;
  }
  // Without a replica checker at all.
  SetSlaveChecker(nullptr);
  // The same status answer with no replica checker registered.
  MySQLStatus status(db, &events);
  ASSERT_FALSE(status.Update(100, nullptr, false).err);
  EXPECT_EQ(status.GetVariable("Slave_running"), std::optional<std::string>("(?)"));
}

TEST_F(MySQLStatusTest, AFailedReadingChangesNothingAndAddsNoMetric) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "5"}, {"Slave_running", "ON"}}));
  MySQLStatus status(db, &events);
  // A good reading comes first, so that there is a stored 5 which the failures could damage.
  ASSERT_FALSE(status.Update(100, nullptr, false).err);
  // Each case fails at another point: while scanning a row, at the column check before any row,
  // and after the last row. The values 6, 7 and 8 would show up in the store if a partial reading
  // were kept.
  const std::vector<std::pair<const char*, tests::Recorded>> failures = {
      {"NULL name", NameValues({{"Uptime", "6"}, {"", std::nullopt}})},
      {"three columns", Table({"a", "b", "c"}, {{"Uptime", "7", "x"}})},
      {"error after the rows", Table({"Variable_name", "Value"}, {{"Uptime", "8"}},
                                     tests::ServerError(2013, "HY000", "Lost connection to server during query"))},
  };
  for (auto [name, rec] : failures) {
    // The loop variable is a copy, so the name of the second row can be set to NULL here without
    // touching the table of cases.
    if (std::string(name) == "NULL name") rec.rows[1][0] = std::nullopt;
    db->Answer(kStatusStatement, rec);
    Sample s{1, 101, {}};
    CheckerUpdate u = status.Update(101, &s, false);
    EXPECT_TRUE(u.err) << name;
    EXPECT_FALSE(u.updated) << name;
    EXPECT_TRUE(s.Points.empty()) << name;
    EXPECT_EQ(status.GetVariable("Uptime"), std::optional<std::string>("5")) << name;
  }
  // None of these errors ends in one of the two texts that stand for an unreachable server.
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(MySQLStatusTest, AnUnreachableServerRaisesOneConnectionErrorEventPerTick) {
  struct Case {
    base::Error err;
    bool event;
  };
  // Only the end of the text decides. The third error comes from a server that did answer, and the
  // fourth has the phrase at its beginning.
  const std::vector<Case> cases = {
      {base::Error("dial tcp 127.0.0.1:1: connect: connection refused").WithKind(base::ErrorKind::kNetwork), true},
      {base::Error("dial tcp: lookup db.invalid: no such host").WithKind(base::ErrorKind::kNetwork), true},
      {tests::ServerError(1045, "28000", "Access denied for user 'u'@'localhost' (using password: YES)"), false},
      {base::Error("connection refused by policy, retrying"), false},
  };
  for (const auto& c : cases) {
    db->Fail(kStatusStatement, c.err);
    MySQLStatus status(db, &events);
    CheckerUpdate u = status.Update(1800000000, nullptr, false);
    EXPECT_EQ(u.err, c.err);
    // The event is sent before Update returns, so a look without waiting is enough.
    auto e = events.TryReceive();
    ASSERT_EQ(e.has_value(), c.event) << c.err.text();
    if (!e) continue;
    EXPECT_EQ(e->Type, "Database Connection Error");
    EXPECT_EQ(e->Level, "warn");
    EXPECT_EQ(e->Message, c.err.text());
    EXPECT_EQ(e->Start, 1800000000u);
    EXPECT_EQ(e->UUID.size(), 32u);
    EXPECT_TRUE(e->Metric.empty());
  }
}

TEST_F(MySQLStatusTest, AFullEventsQueueDoesNotHoldUpReaders) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "5"}}));
  EventsQueue full(1);
  // Takes the only place, so the next Send has to wait until something is received.
  full.Send(api_client::Event{});
  MySQLStatus status(db, &full);
  // Stores the 5 that the reader looks for later; a successful reading sends no event and does not
  // touch the full queue.
  ASSERT_FALSE(status.Update(100, nullptr, false).err);
  db->Fail(kStatusStatement, base::Error("dial tcp 127.0.0.1:1: connect: connection refused"));
  std::thread updater([&] { status.Update(101, nullptr, false); });
  // The updater waits for room on the queue; the store stays readable.
  auto reader = std::async(std::launch::async, [&] { return status.GetVariable("Uptime"); });
  // The time limit turns a lock held during Send into a failed check; without it the test would
  // wait for good.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), std::optional<std::string>("5"));
  // Takes out the filler and so makes room for the updater. This has to come before the join,
  // which would otherwise wait for a thread that cannot finish.
  ASSERT_TRUE(full.Receive().has_value());
  updater.join();
  // What is left is the event of the failed reading: it was delayed by the full queue, not
  // dropped.
  EXPECT_EQ(full.Receive()->Type, "Database Connection Error");
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
