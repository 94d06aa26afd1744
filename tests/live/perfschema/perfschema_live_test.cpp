// The digest-summary poller, the query-ID provider and the prepared
// statements on MariaDB servers with performance_schema on. Statements of
// the "application" run through libmariadb (text and binary protocol);
// ticks are given by hand.
#include <gtest/gtest.h>
#include <mysql.h>

#include "agents/checkin/checkin.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/perfschema/prepstmt.h"
#include "agents/zq-mysql-metrics/perfschema/query_id.h"
#include "agents/zq-mysql-metrics/perfschema/query_metrics.h"
#include "base/text.h"
#include "core/ident/ident.h"
#include "platform/mysql/pool.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

namespace mysql = platform::mysql;
using core::telemetry::Sample;

const std::vector<std::string> kPerfSchema = {"performance-schema=ON",
                                              "performance-schema-consumer-statements-digest=ON",
                                              "performance-schema-consumer-events-statements-current=ON"};

// A connection of the application, as root over the socket with a default
// database, and its statements.
class app {
 public:
  // A null host with a socket path connects over the Unix socket. db may be null: the session then
  // has no default database, which is enough for statements that name no table.
  app(const tests::MariaDb& server, const char* db) {
    conn_ = mysql_init(nullptr);
    if (!mysql_real_connect(conn_, nullptr, "root", nullptr, db, 0, server.socket().c_str(), 0)) {
      throw std::runtime_error(mysql_error(conn_));
    }
  }
  ~app() {
    if (stmt_) mysql_stmt_close(stmt_);
    mysql_close(conn_);
  }
  // A statement's figures reach the summaries after its result: the
  // connection's next statement waits for that.
  void settle() { run("DO 0"); }
  void run(const std::string& sql) {
    if (mysql_query(conn_, sql.c_str())) throw std::runtime_error(sql + ": " + mysql_error(conn_));
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
  }
  // Prepares once (binary protocol), then executes with the argument.
  void execute(const char* sql, int arg) {
    // Later calls reuse the first statement and ignore sql, so one object stands for one prepared
    // instance whose counters keep growing between polls.
    if (!stmt_) {
      stmt_ = mysql_stmt_init(conn_);
      if (mysql_stmt_prepare(stmt_, sql, strlen(sql))) throw std::runtime_error(mysql_stmt_error(stmt_));
    }
    // Zeroed members mean a signed, non-null argument. The buffer points at arg itself, which is
    // read by mysql_stmt_execute and so has to live until then.
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_LONG;
    bind.buffer = &arg;
    if (mysql_stmt_bind_param(stmt_, &bind) || mysql_stmt_execute(stmt_) || mysql_stmt_store_result(stmt_)) {
      throw std::runtime_error(mysql_stmt_error(stmt_));
    }
    mysql_stmt_free_result(stmt_);
  }

 private:
  MYSQL* conn_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
};

// Global SELECT lets mon read performance_schema, but TRUNCATE needs the DROP privilege, which is
// left out: the test of the refused truncate below depends on that.
void addMonitoringUser(const tests::MariaDb& server) {
  server.Exec("CREATE USER IF NOT EXISTS mon@'%' IDENTIFIED BY 'monpw'");
  server.Exec("GRANT SELECT, PROCESS ON *.* TO mon@'%'");
}

// A session time zone other than the server's shows LAST_SEEN in another
// calendar form; the bound sent back must hold all the same.
std::shared_ptr<util::Db> monitoringDb(const tests::MariaDb& server, bool root = false, std::string zone = "",
                                       int maxOpen = 0) {
  mysql::ConnectionRecord r = root ? server.RootRecord() : server.TcpRecord("mon", "monpw");
  if (!zone.empty()) r.SetVariable("time_zone", zone, true);
  auto pool = mysql::Pool::Open(r);
  if (!pool.ok()) throw std::runtime_error(pool.error().text());
  if (maxOpen > 0) pool->SetMaxOpen(maxOpen);
  return util::PoolDb(*pool);
}

// The agent's query ID of the server's digest of a statement family.
struct family {
  std::string digest;
  uint64_t id = 0;
};
// like goes into the SQL unescaped: % and _ work as wildcards, and a single quote would end the
// literal. When several families match, LIMIT 1 takes whichever row the server gives first.
family familyOf(const tests::MariaDb& server, const std::string& like) {
  family f;
  f.digest = server.QueryValue(
      "SELECT DIGEST FROM performance_schema.events_statements_summary_by_digest WHERE DIGEST_TEXT LIKE '" + like +
      "%' LIMIT 1");
  std::string text = server.QueryValue(
      "SELECT DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest WHERE DIGEST = '" + f.digest +
      "'");
  // The ID is hashed from the agent's own digest of the server's normalised text, not from the
  // DIGEST column, so it can be compared with the IDs in metric names and query tags.
  f.id = core::ident::IDFromString(proto::mysql::Digest(text).digest);
  return f;
}

class PerfSchemaLive : public ::testing::Test {
 protected:
  // Check-in states, the verb map and earlier readings of prepared statements outlive a test, so
  // each test begins by clearing them. Start comes after the reset so that st belongs to the fresh
  // set.
  PerfSchemaLive() {
    checkin::ResetForTest();
    zqIdToVerbType().reset();
    ResetPreparedStatementsForTest();
    st = checkin::Start("getQueryMetricsPS");
  }
  // A test may have handed out a pointer to tags. A destructor's body runs before the members go,
  // so the pointer is withdrawn while the queue still exists.
  ~PerfSchemaLive() override { SetQueryTagQueue(nullptr); }

  SamplesQueue samples{400};
  EventsQueue events{40};
  QueryTagQueue tags{4096};
  std::shared_ptr<checkin::State> st;
};

// Rates need two readings: the first Poll at 2000 sets the base, and the second at 2010 divides
// what was added by 10 seconds. The SELECT run before the first Poll gives its family a row in
// that base.
TEST_F(PerfSchemaLive, SelectsBetweenTwoTicksBecomeQuerySchemaVerbAndTotalRates) {
  tests::MariaDb server({.options = kPerfSchema});
  addMonitoringUser(server);
  server.Exec("CREATE DATABASE shop");
  server.Exec("CREATE TABLE shop.items (a INT)");
  server.Exec("INSERT INTO shop.items VALUES (1), (2), (3)");
  app shop(server, "shop");
  shop.run("SELECT a FROM items WHERE a = 1");
  shop.settle();

  // One connection for the poller and the provider's lookups alike.
  auto db = monitoringDb(server, false, "-05:00", 1);
  auto provider = NewQueryIDProvider(db, nullptr);
  SetQueryTagQueue(&tags);
  QueryMetricsPoller poller(samples, provider, events, db, nullptr, PollerOptions{}, st, PollerEnv{.host = 9});
  base::Chan<base::WallTime> ticks(1);
  ASSERT_TRUE(poller.Probe(ticks));
  poller.Poll(2000);
  ASSERT_TRUE(samples.TryReceive());

  // The literals 0 to 19 fold into one family, a = ?, so 20 executions in 10 seconds must give a
  // tput of exactly 2.0.
  for (int i = 0; i < 20; ++i) shop.run(base::Sprintf("SELECT a FROM items WHERE a = %d", i));
  shop.run("SELECT a FROM items WHERE a IN (1, 2)");  // a family the provider has not met
  shop.settle();
  poller.Poll(2010);
  auto s = samples.TryReceive();
  ASSERT_TRUE(s);
  EXPECT_EQ(st->Get(), "OK");

  family select = familyOf(server, "SELECT `a` FROM `items` WHERE `a` = ?");
  EXPECT_EQ(select.digest.size(), 32u);
  EXPECT_EQ(select.digest.find_first_not_of("0123456789abcdef"), std::string::npos) << select.digest;
  const std::string prefix = base::Sprintf("host.queries.q.%016x", select.id);
  EXPECT_EQ(s->Get(prefix + ".tput").Value, 2.0) << prefix;
  EXPECT_EQ(s->Get(prefix + ".tput").Type, 'c');
  EXPECT_GT(s->Get(prefix + ".time_us").Value, 0);
  // The IN query also counts for the schema, the verb and the totals, 21 SELECTs in 10 seconds or
  // 2.1, so these are lower bounds where the family's own rate is exact.
  EXPECT_GE(s->Get("host.dbs.shop.tput").Value, 2.0);
  EXPECT_GE(s->Get("host.verbs.select.tput").Value, 2.0);
  EXPECT_GE(s->Get("host.totals.queries.tput").Value, 2.0);
  EXPECT_GT(s->Get("agents.zq_mysql_metrics.rds.row_count").Value, 0);

  bool tagged = false;
  while (auto t = tags.TryReceive()) tagged |= *t == dbagent::QueryTag{select.id, "db", "shop"};
  EXPECT_TRUE(tagged);
}

TEST_F(PerfSchemaLive, APreparedStatementCountsFromItsSecondPoll) {
  tests::MariaDb server({.options = kPerfSchema});
  addMonitoringUser(server);
  server.Exec("CREATE DATABASE shop");
  server.Exec("CREATE TABLE shop.items (a INT)");
  app shop(server, "shop");
  const char kPrepared[] = "SELECT a FROM items WHERE a > ?";
  // This first execution creates the server's prepared instance, so that the fetch at 3000 has
  // something to list.
  shop.execute(kPrepared, 1);
  shop.settle();

  auto db = monitoringDb(server);
  std::string text = kPrepared;
  const uint64_t id = core::ident::IDFromString(proto::mysql::Digest(text).digest);
  SumsByID byId;
  SumsByName byVerb;
  ASSERT_FALSE(fetchPreparedStatements(*db, 3000, nullptr, byId, byVerb));
  ASSERT_EQ(byId.count(id), 1u) << "the instance is listed";
  // Executed once already, yet 0: there is no earlier reading to subtract, so the first sight of
  // an instance sets the base.
  EXPECT_EQ(byId[id].CountStar(), 0);
  EXPECT_EQ(zqIdToVerbType().get(id), "select");

  for (int i = 0; i < 30; ++i) shop.execute(kPrepared, i);
  shop.settle();
  // Emptied so that the next figures come from the second fetch alone: 30 executions from 3000 to
  // 3010 make 3.0 a second.
  byId.clear();
  byVerb.clear();
  ASSERT_FALSE(fetchPreparedStatements(*db, 3010, nullptr, byId, byVerb));
  EXPECT_EQ(byId[id].CountStar(), 3.0);
  EXPECT_EQ(byVerb["select"].CountStar(), 3.0);
}

TEST_F(PerfSchemaLive, CreateUserIdentifiedByIsSensitive) {
  tests::MariaDb server({.options = kPerfSchema});
  addMonitoringUser(server);
  server.Exec("CREATE USER u1@'%' IDENTIFIED BY 'secretpw'");
  server.Exec("ALTER USER u1@'%' IDENTIFIED BY 'otherpw'");
  server.Exec("GRANT SELECT ON *.* TO u1@'%'");
  auto provider = NewQueryIDProvider(monitoringDb(server), nullptr);
  struct Case {
    const char* like;
    bool sensitive;
  };
  // The wildcards allow for whatever the digest text puts between the words. The first pattern can
  // also match the CREATE USER IF NOT EXISTS of addMonitoringUser; either row serves, since both
  // carry a password. The GRANT has none and shows that not every account statement counts as
  // sensitive.
  for (const Case& c : {Case{"CREATE %USER%IDENTIFIED BY%", true}, Case{"ALTER %USER%IDENTIFIED BY%", true},
                        Case{"GRANT SELECT%", false}}) {
    family f = familyOf(server, c.like);
    ASSERT_FALSE(f.digest.empty()) << c.like;
    IDAnswer a = provider->ID(f.digest);
    EXPECT_NE(a.id, 0u) << c.like;
    EXPECT_EQ(a.sensitive, c.sensitive) << c.like;
  }
}

// A server whose digest table holds 8 rows: the others row takes the rest.
class OthersRowLive : public PerfSchemaLive {
 protected:
  OthersRowLive() : server({.options = {"performance-schema=ON", "performance-schema-consumer-statements-digest=ON",
                                        "performance-schema-digests-size=8"}}) {
    addMonitoringUser(server);
  }
  // Polls 61 times by hand with 30 statement families between polls;
  // returns the last sample.
  Sample pollPastSixty(QueryMetricsPoller& poller) {
    app a(server, nullptr);
    base::Chan<base::WallTime> ticks(1);
    EXPECT_TRUE(poller.Probe(ticks));
    Sample last;
    for (int n = 1; n <= 61; ++n) {
      // The alias is an identifier and stays in the digest text, so c0 to c29 make 30 families; a
      // changing literal would fold into one.
      for (int i = 0; i < 30; ++i) a.run(base::Sprintf("SELECT 1 AS c%d", i));
      poller.Poll(static_cast<core::ts::Ts>(4000 + n));
      auto s = samples.TryReceive();
      EXPECT_TRUE(s) << n;
      if (s) last = *s;
      // After 60 polls there must still be no event, so whatever the tests find in the queue was
      // raised by poll 61.
      if (n == 60) {
        EXPECT_EQ(events.size(), 0u);
      }
    }
    return last;
  }
  tests::MariaDb server;
};

TEST_F(OthersRowLive, AMonitoringUserCannotTruncateAndRaisesThePrivilegeEvent) {
  auto db = monitoringDb(server);
  auto provider = NewQueryIDProvider(db, nullptr);
  QueryMetricsPoller poller(samples, provider, events, db, nullptr, PollerOptions{.psTruncateEventsSummary = true}, st,
                            PollerEnv{.host = 9});
  Sample last = pollPastSixty(poller);
  // At most 8 of the 30 families can have a row of their own, so 22 or more of every 30
  // executions, about 0.73, land in the others row.
  EXPECT_GT(last.Get("agents.zq_mysql_metrics.rds.others_ratio").Value, 0.5);
  auto e = events.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "MySQL User Lacks Privileges");
  EXPECT_NE(e->Message.find("TRUNCATE P_S.events_statements_summary_by_digest failed, disabling feature: Error 1142"),
            std::string::npos)
      << e->Message;
  EXPECT_EQ(st->Get(), "Error");
  EXPECT_FALSE(last.Has("agents.zq_mysql_metrics.rds.events_truncated"));
}

// Root holds DROP, so the truncate works and no event is raised, although the others row fills up
// in the same way.
TEST_F(OthersRowLive, RootTruncatesTheTable) {
  auto db = monitoringDb(server, true);
  auto provider = NewQueryIDProvider(db, nullptr);
  QueryMetricsPoller poller(samples, provider, events, db, nullptr, PollerOptions{.psTruncateEventsSummary = true}, st,
                            PollerEnv{.host = 9});
  Sample last = pollPastSixty(poller);
  EXPECT_EQ(last.Get("agents.zq_mysql_metrics.rds.events_truncated").Value, 1);
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(OthersRowLive, WithoutTruncateTheConfigurationEventFollowsTheSixtiethPoll) {
  auto db = monitoringDb(server);
  auto provider = NewQueryIDProvider(db, nullptr);
  QueryMetricsPoller poller(samples, provider, events, db, nullptr, PollerOptions{}, st, PollerEnv{.host = 9});
  pollPastSixty(poller);
  auto e = events.TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "PERFORMANCE_SCHEMA configuration");
  EXPECT_EQ(e->Message.rfind("Default row catching about ", 0), 0u) << e->Message;
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema
