// EXPLAIN against a real MariaDB server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/features/features.h"
#include "agents/zq-mysql-metrics/connection.h"
#include "agents/zq-mysql-metrics/explain.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/samples.h"
#include "agents/zq-mysql-metrics/test_util.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/mysql/errors.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace mysql = platform::mysql;

// Fixture over the shared server. gtest builds a new fixture object for each test, so the probed
// prefixes, blacklist and DML state in st start empty, while the schemas and accounts stay on the
// server between tests.
class LiveExplain : public testing::Test {
 protected:
  // LiveStage inherits this set-up, so it can run again on the same server. IF NOT EXISTS and
  // INSERT IGNORE let a repeat pass over what is already there.
  static void SetUpTestSuite() {
    auto& db = tests::MariaDb::Shared();
    db.Exec("CREATE DATABASE IF NOT EXISTS xpl");
    db.Exec("CREATE DATABASE IF NOT EXISTS xpl_private");
    db.Exec("CREATE DATABASE IF NOT EXISTS `we``ird`");
    db.Exec("CREATE TABLE IF NOT EXISTS `we``ird`.w (i INT)");
    db.Exec("CREATE TABLE IF NOT EXISTS xpl.t (id INT PRIMARY KEY, a INT, b INT, KEY (a))");
    std::string rows;
    // Row i is (i, i, i % 7), from (1,1,1) to (300,300,6). Later tests rely on this: a > 290
    // matches ten rows through the index on a, and the row with a = 3 holds b = 3.
    for (int i = 1; i <= 300; ++i) rows += (i > 1 ? "," : "") + base::Sprintf("(%d,%d,%d)", i, i, i % 7);
    db.Exec("INSERT IGNORE INTO xpl.t VALUES " + rows);
    // Refreshes the index statistics, since the hidden-text test expects the optimizer to choose
    // the key on a.
    db.Exec("ANALYZE TABLE xpl.t");
    // This account gets no grant on xpl_private, so USE of that database fails with access denied.
    // It also has no write privilege, which the UPDATE test depends on.
    db.Exec("CREATE USER IF NOT EXISTS xpl_ro@'%' IDENTIFIED BY 'p'");
    db.Exec("GRANT SELECT ON xpl.* TO xpl_ro@'%'");
    db.Exec("GRANT SELECT ON `we``ird`.* TO xpl_ro@'%'");
    db.Exec("CREATE USER IF NOT EXISTS xpl_rw@'%' IDENTIFIED BY 'p'");
    db.Exec("GRANT ALL ON xpl.* TO xpl_rw@'%'");
    // Databases that may not exist: USE then tells "unknown" from "denied".
    db.Exec("GRANT SELECT ON `xpl\\_g%`.* TO xpl_ro@'%'");
  }
  void SetUp() override { ASSERT_TRUE(ParseOptions({}).ok()); }
  // The switch lives outside the fixture, so a test that turns it on must not leave it on for the
  // next one.
  void TearDown() override { extendedExplain().Set(false); }

  static std::shared_ptr<Pool> PoolFor(const std::string& user) {
    mysql::ConnectionRecord r = tests::MariaDb::Shared().TcpRecord(user, "p");
    // Sets a value that the probe test can read back from the session.
    r.SetVariable("lock_wait_timeout", "5");
    auto p = Pool::Open(r);
    EXPECT_TRUE(p.ok());
    return std::make_shared<Pool>(std::move(p).value());
  }

  explainState st{100};
};

// Runs a full explainQuery and then inspects what it left behind: the stored prefix, the
// quiet-warnings flag and the pool's settings.
TEST_F(LiveExplain, ProbePicksJsonAndTheSessionWaitsShortForLocks) {
  auto pool = PoolFor("xpl_ro");
  auto conn = poolExplainConn(pool);
  explainOutcome r = st.explainQuery(*conn, 1, "SELECT a FROM t WHERE a = 5", "xpl", false);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(st.prefix(false), "/*zqopts=sampleexplain*/ EXPLAIN format=json ");
  EXPECT_FALSE(st.noisyWarnings(false));
  EXPECT_THAT(r.plan, HasSubstr(R"("ExplainType":"mysql/json/1")"));
  EXPECT_THAT(r.plan, HasSubstr(R"("table_name":"t")"));
  // The pool now allows one open connection, so this query needs the EXPLAIN's transaction to have
  // given its connection back first.
  std::string wait;
  ASSERT_TRUE(pool->QueryRow("SELECT @@session.lock_wait_timeout").Scan(&wait).ok());
  EXPECT_EQ(wait, "5");
  // Read from the caller's own pool: poolExplainConn changes the limit on the shared object, not
  // on a private copy.
  EXPECT_EQ(pool->Stats().max_open, 1);
}

// The range on a gives the index condition, and b = 2, which has no index, gives the where part.
// Both appear as fixed placeholder texts, so neither 290 nor 2 reaches the plan. using_index is
// set although b is not in the index, because "Using index condition" counts too.
TEST_F(LiveExplain, HiddenTextsGetClassicRowsOfThePartitionsForm) {
  auto conn = poolExplainConn(PoolFor("xpl_ro"));
  explainOutcome r = st.explainQuery(*conn, 2, "SELECT * FROM t WHERE a > 290 AND b = 2", "xpl", true);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(st.prefix(true), "/*zqopts=sampleexplain*/ EXPLAIN partitions ");
  EXPECT_THAT(r.plan, HasSubstr(R"("ExplainType":"mysql/classic/conv/1")"));
  EXPECT_THAT(r.plan, HasSubstr(R"j("attached_condition":"(where)")j"));
  EXPECT_THAT(r.plan, HasSubstr(R"j("index_condition":"(some condition)")j"));
  EXPECT_THAT(r.plan, HasSubstr(R"("using_index":true)"));
  EXPECT_THAT(r.plan, HasSubstr(R"("key":"a")"));
}

// Calls doExplain directly, without USE, hence the qualified xpl.t. noTables starts out true, so
// the error check must come first: a failed EXPLAIN could look like a table-free one.
TEST_F(LiveExplain, ATableFreeSelectUsesNoTables) {
  auto conn = poolExplainConn(PoolFor("xpl_ro"));
  auto tx = conn->Begin();
  ASSERT_TRUE(tx.ok());
  doExplainOutcome d = doExplain(**tx, "EXPLAIN format=json SELECT 1 FROM DUAL");
  ASSERT_TRUE(d.err.ok()) << d.err.text();
  EXPECT_TRUE(d.noTables);
  doExplainOutcome t = doExplain(**tx, "EXPLAIN format=json SELECT a FROM xpl.t");
  EXPECT_FALSE(t.noTables);
  // doExplain leaves the transaction open, so the caller has to end it.
  EXPECT_TRUE((*tx)->Rollback().ok());
}

// A record is expected when the EXPLAIN itself is refused. A failed USE gives an error without
// one.
TEST_F(LiveExplain, ServerRefusals) {
  auto conn = poolExplainConn(PoolFor("xpl_ro"));
  struct Case {
    const char* text;
    const char* db;
    int code;
    bool record;
  };
  const Case cases[] = {
      {"SELECT a FROM t", "xpl_gone", mysql::kErrBadDb, false},
      {"SELECT a FROM nope", "xpl", 1146, true},
      {"SELECT FROM WHERE t", "xpl", 1064, true},
      {"SELECT a FROM t", "xpl_private", mysql::kErrDbAccessDenied, false},
      {"SELECT a FROM t; CREATE TABLE x (i INT)", "xpl", 1064, true},
  };
  // The ids run from 11 to 15, one family per case, so a family blacklisted by one refusal cannot
  // answer for the next.
  uint64_t id = 10;
  for (const Case& c : cases) {
    explainOutcome r = st.explainQuery(*conn, ++id, c.text, c.db, false);
    EXPECT_TRUE(mysql::IsServerError(r.err, c.code)) << c.text << ": " << r.err.text();
    EXPECT_EQ(r.record.has_value(), c.record) << c.text;
    if (r.record) {
      EXPECT_EQ(r.record->Code, c.code);
    }
  }
  // Both id and text are new here. The call is stopped by the database, which the first case
  // blacklisted.
  EXPECT_EQ(st.explainQuery(*conn, 99, "SELECT b FROM t", "xpl_gone", false).err, errBlacklisted());
  // Confirms that the statement after the semicolon was not executed.
  EXPECT_EQ(tests::MariaDb::Shared().QueryValue(
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'xpl' AND table_name = 'x'"),
            "0");
}

TEST_F(LiveExplain, ADatabaseNamedWithABackquote) {
  auto conn = poolExplainConn(PoolFor("xpl_ro"));
  explainOutcome r = st.explainQuery(*conn, 3, "SELECT i FROM w", "we`ird", false);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_THAT(r.plan, HasSubstr(R"("table_name":"w")"));
}

// The stage over the live connection.
class LiveStage : public LiveExplain {
 protected:
  // The feature list is process-wide, so it is emptied before the features are registered again.
  // Otherwise a state set by an earlier test could satisfy this one.
  void SetUp() override {
    LiveExplain::SetUp();
    features::ResetForTest();
    initFeatures(nullptr);
  }
  // Runs the stage on the calling thread. Both input queues are filled and closed beforehand, so
  // handleSamples can drain them and return; the inputs must therefore fit the queue capacities.
  void Run(const std::string& user, const std::vector<std::shared_ptr<api_client::QuerySample>>& in) {
    explainDBQueue explainDB(1);
    explainDB.Send(PoolFor(user));
    explainDB.Close();
    querySampleQueue samples(256);
    for (const auto& s : in) samples.Send(s);
    samples.Close();
    handleSamples(st, explainDB, samples, explained, events);
  }
  static std::shared_ptr<api_client::QuerySample> Sample(uint64_t id, const std::string& db, const std::string& text) {
    auto s = std::make_shared<api_client::QuerySample>();
    s->Query = id;
    s->Database = db;
    s->Text = std::vector<uint8_t>(text.begin(), text.end());
    return s;
  }
  querySampleQueue explained{256};
  base::Chan<api_client::Event> events{40};
};

// The second sample names a database the account may read, yet it also comes out without a plan:
// the denial on the first sample affects the rest of the run. Neither sample is lost.
TEST_F(LiveStage, AccessDeniedRaisesTheEventAndNeedsSetUp) {
  Run("xpl_ro", {Sample(1, "xpl_private", "SELECT a FROM t"), Sample(2, "xpl", "SELECT a FROM t")});
  auto e = events.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "MySQL EXPLAIN error");
  EXPECT_THAT(e->Message, HasSubstr("ERROR: 1044 - Access denied for user 'xpl_ro'"));
  bool setup = false;
  for (const auto& f : features::ListForTest()) setup |= f.Name == "Explain Query Samples" && f.State == "SetupRequired";
  EXPECT_TRUE(setup);
  EXPECT_EQ(explained.size(), 2u);
  while (auto s = explained.TryReceive()) EXPECT_TRUE((*s)->Plan.json.empty());
}

// The extended switch is needed for canExplain to let an UPDATE through at all. The server's
// refusal then shows up in the DML state, and the sample carries no error record.
TEST_F(LiveStage, UpdatesAreExplainedOnlyWithThePrivilege) {
  extendedExplain().Set(true);
  Run("xpl_ro", {Sample(1, "xpl", "UPDATE t SET b = 1 WHERE a = 3")});
  EXPECT_TRUE(st.dmlExplain().IsFalse());
  auto denied = explained.TryReceive();
  ASSERT_TRUE(denied);
  EXPECT_FALSE((*denied)->ExplainErr);
}

TEST_F(LiveStage, UpdatesWithThePrivilegeSetTheDmlState) {
  extendedExplain().Set(true);
  Run("xpl_rw", {Sample(1, "xpl", "UPDATE t SET b = 1 WHERE a = 3")});
  EXPECT_TRUE(st.dmlExplain().IsTrue());
  auto done = explained.TryReceive();
  ASSERT_TRUE(done);
  EXPECT_THAT((*done)->Plan.json, HasSubstr("mysql/json/1"));
  // Row 3 was loaded with b = 3 % 7 = 3. A value of 1 would mean the UPDATE had been executed
  // instead of explained.
  EXPECT_EQ(tests::MariaDb::Shared().QueryValue("SELECT b FROM xpl.t WHERE a = 3"), "3");
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
