// The InnoDB status collector against a real MariaDB server: lock waits,
// idle transactions, deadlocks and foreign-key errors made by real sessions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/dbstatus/dbstatus.h"
#include "agents/metricagent/options.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/collector_test_util.h"
#include "agents/zq-mysql-metrics/innodb_status.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/processlist.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/threadsleep.h"
#include "base/task.h"
#include "base/text.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "platform/mysql/errors.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace mysql = platform::mysql;

// Computes the ID with the agent's own digester, so the expected values follow its normalisation
// instead of being fixed hashes. Two statements can be told apart here only when their digests
// differ.
uint64_t queryId(std::string statement) {
  core::digest::DigestResult d = proto::mysql::Digest(statement);
  return core::ident::IDFromString(d.digest);
}

// The tests share the `ist` tables on one server, so the locking tests use different rows: the
// deadlock takes rows 1 and 2, the lock wait row 3.
class LiveInnodbStatus : public collectorTest {
 protected:
  // May run again on a server that already has these tables: IF NOT EXISTS and INSERT IGNORE leave
  // existing rows as they are. ist.parent gets no rows, so an insert into ist.child with pid 99
  // must break the foreign key.
  static void SetUpTestSuite() {
    auto& db = tests::MariaDb::Shared();
    db.Exec("CREATE DATABASE IF NOT EXISTS ist");
    db.Exec("CREATE TABLE IF NOT EXISTS ist.a (id INT PRIMARY KEY, v INT, w INT) ENGINE=InnoDB");
    db.Exec("INSERT IGNORE INTO ist.a VALUES (1,0,0),(2,0,0),(3,0,0),(4,0,0)");
    db.Exec("CREATE TABLE IF NOT EXISTS ist.parent (id INT PRIMARY KEY) ENGINE=InnoDB");
    db.Exec("CREATE TABLE IF NOT EXISTS ist.child (id INT PRIMARY KEY, pid INT, "
            "FOREIGN KEY (pid) REFERENCES ist.parent(id)) ENGINE=InnoDB");
    db.Exec("CREATE USER IF NOT EXISTS ist_noproc@'%' IDENTIFIED BY 'p'");
    // SELECT alone leaves this user without the PROCESS privilege that SHOW ENGINE INNODB STATUS
    // requires.
    db.Exec("GRANT SELECT ON ist.* TO ist_noproc@'%'");
  }
  // Clears state that outlives a single collector, since remembered errors or privilege events
  // would suppress the ones a test waits for. The foreign-key test therefore calls it again before
  // its second pass.
  void reset() override {
    collectorTest::reset();
    ResetPrivilegesForTest();
    ResetInnodbMemoryForTest();
    metricagent::disableSampling = false;
    showInnodbStatus = 1;
    dbstatus::SetCheckPoint();
  }

  static std::shared_ptr<Pool> pool(const std::string& user = "root") {
    mysql::ConnectionRecord r = user == "root" ? tests::MariaDb::Shared().RootRecord()
                                               : tests::MariaDb::Shared().TcpRecord(user, "p");
    // The timeout must outlast the 3.2 s the waiter is left blocked, yet still end the wait with
    // an error if a lock is not released.
    r.SetVariable("innodb_lock_wait_timeout", "20");
    auto p = Pool::Open(r);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return std::make_shared<Pool>(std::move(p).value());
  }

  // Passes no memory of its own, so what one call has seen carries over to the next. The deadlock
  // test depends on that.
  innodbParse parseNow(bool firstRun = false, const threadSleepReader* sleep = nullptr) {
    innodbFetchResult f = getShowEngineInnodbStatusText(*monitorDb);
    EXPECT_EQ(f.kind, innodbFetch::kText) << f.err.text();
    return parseShowEngineInnodbStatus(
        {.flavour = innodbFlavour::kMariaDB, .firstRun = firstRun, .now = core::ts::Now(), .sleep = sleep}, f.text);
  }

  // The collector on its own task, fed one tick at a time.
  class running {
   public:
    running(LiveInnodbStatus& t, std::shared_ptr<util::Db> db) : t_(t), db_(std::move(db)) {
      // Must be set before the task is spawned, because the task dereferences state_ as soon as it
      // starts.
      state_ = checkin::StartWithTimeout("getInnodbStatus", 0s);
      task_ = base::Spawn("getInnodbStatus", [this] {
        getInnodbStatus(t_.samples, t_.events, ticks_, *db_, *state_, nullptr,
                        [] { return innodbFlavour::kMariaDB; });
        // Wakes a tick() that is waiting when the collector returns by itself, as it does without
        // the privilege.
        done_.Close();
      });
    }
    ~running() {
      // Closing the ticks ends the collector's loop, so it has to come before the join, which
      // would otherwise wait forever. The join keeps the members alive until the task has stopped
      // using them.
      ticks_.Close();
      task_.Join();
    }
    // One tick; true when it sent a sample (false: it failed or ended).
    bool tick() {
      dbstatus::SetCheckPoint();
      // Even with a window of one second the collector queries at most every five seconds, so
      // steps of 5 make each tick a real run and not a resend of cached figures.
      next_ += 5;
      ticks_.Send(core::ts::Time(next_));
      base::Select sel;
      std::optional<core::telemetry::Sample> s;
      std::optional<int> none;
      const int got = sel.AddReceive(t_.samples, &s);
      sel.AddReceive(done_, &none);
      // A failed run sends nothing: give up waiting after a while.
      sel.SetDeadline(base::Deadline::After(30s));
      // False covers three outcomes: done_ was closed, the deadline passed, or the samples queue
      // yielded no value.
      return sel.Wait() == got && s.has_value();
    }

   private:
    LiveInnodbStatus& t_;
    std::shared_ptr<util::Db> db_;
    std::shared_ptr<checkin::State> state_;
    TickChannel ticks_{1};
    base::Chan<int> done_{1};
    Ts next_ = 1000000;
    base::Task task_;
  };

  std::shared_ptr<util::Db> monitorDb = util::PoolDb(*pool());
};

TEST_F(LiveInnodbStatus, FiguresEverySecondAndCheckinOk) {
  running r(*this, monitorDb);
  ASSERT_TRUE(r.tick());
  innodbParse p = parseNow();
  ASSERT_FALSE(p.err) << p.err.text();
  // The keys are spread over the buffer pool, file I/O, log, row operations and transaction
  // sections. Only their presence is checked, as the values depend on the server.
  for (const char* key : {"pending_reads", "pending_pool_flushes", "log_sequence", "checkpoint_distance_bytes",
                          "open_views", "trx.count", "trx.lock.count"}) {
    EXPECT_TRUE(p.figures.count(key)) << key;
  }
  // The run checks in after it has sent its sample.
  EXPECT_TRUE(tests::Eventually([] { return checkinStatus("getInnodbStatus") == "OK"; }))
      << checkinStatus("getInnodbStatus");
}

TEST_F(LiveInnodbStatus, LockWaitAndIdleTransaction) {
  auto holder = pool();
  auto waiter = pool();
  auto tx = holder->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("SELECT * FROM ist.a WHERE id = 3 FOR UPDATE").ok());
  uint64_t holderId = 0;
  // Asked before the pause, because another statement on this connection would end its sleep and
  // start the idle time again.
  ASSERT_TRUE(tx->QueryRow("SELECT CONNECTION_ID()").Scan(&holderId).ok());
  base::Task blocked = base::Spawn("blocked", [waiter] { (void)waiter->Exec("UPDATE ist.a SET v = 5 WHERE id = 3"); });
  // Long enough for both the lock wait and the holder's sleep to pass one second; the parser does
  // not count a transaction as idle at exactly 1 s.
  std::this_thread::sleep_for(3200ms);
  // The sleep times come from a processlist collector's run, as the agent
  // joins the two.
  ResetThreadSleepForTest();
  {
    SamplesQueue plSamples(4);
    EventsQueue plEvents(4);
    std::shared_ptr<checkin::State> plState = checkin::Start("getProcessList");
    processlistCollector plist(util::PoolDb(*pool()), plSamples, plEvents, nullptr, nullptr, "none");
    ASSERT_TRUE(plist.setUp("processlist", *plState));
    base::Error err = plist.generateProcessListStats(base::DefaultClock().Now(), 0);
    ASSERT_FALSE(err) << err.text();
  }
  threadSleepReader sleep = [](uint64_t id) { return static_cast<int64_t>(ThreadSleepSeconds(id)); };
  EXPECT_GT(sleep(holderId), 0);
  innodbParse p = parseNow(false, &sleep);
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.figures["trx.lock.count"], 1);
  EXPECT_GT(p.figures["trx.lock.time_us"], 1e6);
  // The holder is the one idle transaction: the waiter is also active, but its connection is busy
  // with the blocked UPDATE.
  EXPECT_EQ(p.figures["trx.state.active.idle.count"], 1);
  EXPECT_GE(p.figures["trx.state.active.idle.time_us"], 1e6);
  // Releases row 3 so that the blocked UPDATE can finish. Joining first would sit out the 20 s
  // lock timeout.
  ASSERT_TRUE(tx->Rollback().ok());
  blocked.Join();
}

TEST_F(LiveInnodbStatus, DeadlockIsReportedOnceNamingTheVictim) {
  parseNow(/*firstRun=*/true);  // whatever deadlock is there already
  auto one = pool();
  auto two = pool();
  auto tx1 = one->Begin();
  auto tx2 = two->Begin();
  ASSERT_TRUE(tx1.ok() && tx2.ok());
  ASSERT_TRUE(tx1->Exec("UPDATE ist.a SET v = 1 WHERE id = 1").ok());
  ASSERT_TRUE(tx2->Exec("UPDATE ist.a SET w = 2 WHERE id = 2").ok());
  // Each statement asks for the row the other transaction holds. They set different columns, so
  // their digests differ by more than literals and the message shows which one was the victim.
  const std::string s1 = "UPDATE ist.a SET v = 1 WHERE id = 2", s2 = "UPDATE ist.a SET w = 2 WHERE id = 1";
  base::Error e1;
  base::Task first = base::Spawn("tx1", [&] { e1 = tx1->Exec(s1).error(); });
  // Gives tx1 time to queue for row 2, so that it is tx2's statement that closes the cycle.
  std::this_thread::sleep_for(500ms);
  base::Error e2 = tx2->Exec(s2).error();
  first.Join();
  // InnoDB chooses the victim, so either side may fail, but exactly one must. The join above has
  // to come first, as the task writes e1.
  ASSERT_NE(static_cast<bool>(e1), static_cast<bool>(e2)) << e1.text() << " / " << e2.text();
  const bool firstKilled = static_cast<bool>(e1);
  (void)tx1->Rollback();
  (void)tx2->Rollback();

  innodbParse p = parseNow();
  ASSERT_FALSE(p.err) << p.err.text();
  ASSERT_EQ(p.events.size(), 1u);
  const uint64_t victim = queryId(firstKilled ? s1 : s2), other = queryId(firstKilled ? s2 : s1);
  EXPECT_EQ(p.events[0].Type, "MySQL deadlock");
  EXPECT_EQ(p.events[0].Digest, victim);
  EXPECT_EQ(p.events[0].Message,
            base::Sprintf("Query %016x was killed due to a deadlock with query %016x", victim, other));
  // The server keeps showing its latest deadlock, so the second parse reads the same section and
  // must stay quiet.
  EXPECT_TRUE(parseNow().events.empty());
}

TEST_F(LiveInnodbStatus, ForeignKeyErrorIsReportedOnceUnlessSamplingIsOff) {
  const std::string insert = "INSERT INTO ist.child VALUES (%d, 99)";
  for (bool disabled : {false, true}) {
    reset();
    metricagent::disableSampling = disabled;
    running r(*this, monitorDb);
    ASSERT_TRUE(r.tick());  // the first parse reports nothing
    // Static, so it keeps counting over both passes: the first inserts id 1, the second id 2. That
    // makes the second pass's error text new. The increment is why the ID below is computed from n
    // - 1.
    static int n = 1;
    auto root = pool();
    EXPECT_TRUE(root->Exec(base::Sprintf(insert.c_str(), n++)).error());
    ASSERT_TRUE(r.tick());
    ASSERT_TRUE(r.tick());  // the same error again: nothing
    std::vector<api_client::Event> got = drain(events);
    if (disabled) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const uint64_t id = queryId(base::Sprintf(insert.c_str(), n - 1));
    EXPECT_EQ(got[0].Type, "MySQL new Foreign Key error");
    EXPECT_EQ(got[0].Digest, id);
    EXPECT_THAT(got[0].Message, HasSubstr(base::Sprintf("Query [%016x](zq.query.id=%016x) triggered a Foreign Key "
                                                        "error: Foreign key constraint fails for table `ist`.`child`",
                                                        id, id)));
    EXPECT_THAT(nlohmann::json::parse(got[0].Meta)["foreignKeyError"].get<std::string>(),
                HasSubstr("INSERT INTO ist.child VALUES"));
  }
}

TEST_F(LiveInnodbStatus, UserWithoutProcessGetsOneEventAndTheTaskEnds) {
  running r(*this, util::PoolDb(*pool("ist_noproc")));
  // tick() comes back once done_ is closed, after getInnodbStatus has returned, so the event and
  // the check-in status can be read without polling.
  EXPECT_FALSE(r.tick());
  std::vector<api_client::Event> got = drain(events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "MySQL User Lacks Privileges");
  EXPECT_EQ(got[0].Level, "warn");
  EXPECT_EQ(got[0].Message, processPrivilegeMessage());
  EXPECT_EQ(checkinStatus("getInnodbStatus"), "Warn");
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
