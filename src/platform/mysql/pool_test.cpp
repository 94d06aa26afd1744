// The pool, transactions and rows on a real server.
#include "platform/mysql/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/mysql/errors.h"
#include "tests/fakes/mysqlhandshake/mysqlhandshake.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/eventually.h"

namespace zq::platform::mysql {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

tests::MariaDb& Db() { return tests::MariaDb::Shared(); }

// An ASSERT macro cannot be used in a function that returns a value, so a failed open throws and
// ends the test. The returned handle is a copy that shares the pool with p.
Pool RootPool() {
  auto p = Pool::Open(Db().RootRecord());
  if (!p.ok()) throw std::runtime_error(p.error().text());
  return *p;
}

using tests::Eventually;

// The Row is a temporary and is gone by the end of the statement, so the connection is idle again
// when the id is returned. With one caller, calls in a row therefore see the same id as long as
// the connection stays alive.
int64_t ConnectionId(Pool& pool) {
  int64_t id = 0;
  base::Error err = pool.QueryRow("SELECT CONNECTION_ID()").Scan(&id);
  if (err) throw std::runtime_error(err.text());
  return id;
}

TEST(Pool, OverMaxOpenWaitsForAConnectionToComeBack) {
  Pool pool = RootPool();
  pool.SetMaxOpen(1);
  auto tx = pool.Begin();
  ASSERT_TRUE(tx.ok());
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(pool.Ping());
    done = true;
  });
  // The pool raises waits under its mutex just before it waits, so reaching 1 proves that the
  // other thread found no connection. Without this, the check of done could pass before the thread
  // had even started.
  ASSERT_TRUE(Eventually([&] { return pool.Stats().waits == 1; }));
  EXPECT_FALSE(done);
  EXPECT_FALSE(tx->Commit());
  t.join();
  EXPECT_TRUE(done);
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.connects, 1u);
}

TEST(Pool, ThreadsShareTheConnectionsWithinTheLimit) {
  Pool pool = RootPool();
  pool.SetMaxOpen(3);
  // With the default of two idle connections the third would be closed on return and connected
  // again, and the total of connects could pass 3.
  pool.SetMaxIdle(3);
  std::atomic<int> failures{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        int64_t v = 0;
        // Each thread and pass asks for a different sum, so a row delivered to the wrong caller
        // shows: thread 2 in pass 5 sends 205 and must read 206.
        if (pool.QueryRow("SELECT ? + 1", {t * 100 + i}).Scan(&v) || v != t * 100 + i + 1) ++failures;
        int open = pool.Stats().open;
        // Raises the shared maximum without a lock. A failed exchange loads the current value into
        // m, and the loop ends once m is no longer below open.
        for (int m = most; open > m && !most.compare_exchange_weak(m, open);) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, 3);
  EXPECT_LE(pool.Stats().connects, 3u);
  EXPECT_EQ(pool.Stats().in_use, 0);
}

TEST(Pool, CloseWakesWaitersAndFailsLaterCalls) {
  Pool pool = RootPool();
  pool.SetMaxOpen(1);
  auto rows = pool.Query("SELECT 1");  // holds the one connection until closed
  ASSERT_TRUE(rows.ok());
  base::Error waited;
  std::thread t([&] { waited = pool.Exec("DO 1").error(); });
  ASSERT_TRUE(Eventually([&] { return pool.Stats().waits == 1; }));
  pool.Close();
  t.join();
  EXPECT_TRUE(IsPoolClosed(waited)) << waited.text();
  EXPECT_TRUE(IsPoolClosed(pool.Ping()));
  // The rows still read; their connection closes when they are done.
  EXPECT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text(0), "1");
  rows->Close();
  // The connection was in use when Close ran, so Release drops it instead of putting it on the
  // idle list.
  EXPECT_EQ(pool.Stats().open, 0);
}

TEST(Pool, RowsHoldTheirConnectionUntilClosed) {
  Pool pool = RootPool();
  {
    auto rows = pool.Query("SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(pool.Stats().in_use, 1);
    // Read to the end: given back without Close.
    while (rows->Next()) {
    }
    EXPECT_EQ(pool.Stats().in_use, 0);
    EXPECT_EQ(pool.Stats().idle, 1);
  }
  {
    auto rows = pool.Query("SELECT seq FROM mysql.seq_1_to_100000");
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(pool.Stats().in_use, 1);
  }  // dropped early: the rest is discarded and the connection reused
  EXPECT_EQ(pool.Stats().idle, 1);
  EXPECT_EQ(ConnectionId(pool), ConnectionId(pool));
  EXPECT_EQ(pool.Stats().connects, 1u);
}

// The rows are counted through a second pool, whose connection sees only committed data and which
// still works in the case that closes p.
TEST(Pool, TransactionsRollBackOnEveryWayOut) {
  Pool pool = RootPool();
  ASSERT_FALSE(pool.Exec("CREATE DATABASE IF NOT EXISTS txdb").error());
  ASSERT_FALSE(pool.Exec("CREATE TABLE IF NOT EXISTS txdb.t (a INT) ENGINE=InnoDB").error());
  struct Case {
    const char* name;
    void (*run)(Pool& p, Tx tx);
    int64_t rows;  // rows kept
  };
  // In "moved over" the right-hand Begin runs first and opens a second connection; the assignment
  // then rolls back the insert, and the new, empty transaction is rolled back when tx goes. In
  // "exception" inner owns the state, so the moved-from tx has nothing to end.
  const Case cases[] = {
      {"commit", [](Pool&, Tx tx) { EXPECT_FALSE(tx.Commit()); }, 1},
      {"rollback", [](Pool&, Tx tx) { EXPECT_FALSE(tx.Rollback()); }, 0},
      {"dropped", [](Pool&, Tx) {}, 0},
      {"exception",
       [](Pool&, Tx tx) {
         try {
           Tx inner = std::move(tx);
           throw std::runtime_error("failed half way");
         } catch (const std::runtime_error&) {
         }
       },
       0},
      {"moved over", [](Pool& p, Tx tx) { tx = p.Begin().value(); }, 0},
      {"pool closed",
       [](Pool& p, Tx tx) {
         p.Close();
         EXPECT_TRUE(IsPoolClosed(tx.Exec("INSERT INTO txdb.t VALUES (2)").error()));
         EXPECT_THAT(tx.Commit().text(), HasSubstr("already been committed or rolled back"));
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool p = RootPool();
    ASSERT_FALSE(pool.Exec("DELETE FROM txdb.t").error());
    auto tx = p.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(tx->Exec("INSERT INTO txdb.t VALUES (1)").error());
    c.run(p, std::move(*tx));
    int64_t n = -1;
    ASSERT_FALSE(pool.QueryRow("SELECT COUNT(*) FROM txdb.t").Scan(&n));
    EXPECT_EQ(n, c.rows);
    // No connection is left in a transaction for someone else.
    EXPECT_EQ(p.Stats().in_use, 0);
  }
}

TEST(Pool, ATransactionStatementClosesThePreviousRows) {
  Pool pool = RootPool();
  auto tx = pool.Begin();
  // A thousand rows leave plenty unread after the first Next, so the second statement has to
  // discard them before it can use the connection.
  auto first = tx->Query("SELECT seq FROM mysql.seq_1_to_1000");
  ASSERT_TRUE(first->Next());
  int64_t v = 0;
  EXPECT_FALSE(tx->QueryRow("SELECT 7").Scan(&v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(first->Next());
  EXPECT_FALSE(tx->Commit());
}

// Whether the server no longer lists the connection. A root session of
// the probe that breaks under a loaded server counts as "not yet".
bool Gone(int64_t id) {
  try {
    return Db().QueryValue("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + std::to_string(id)) ==
           "0";
  } catch (const std::runtime_error&) {
    return false;
  }
}

TEST(Pool, ADeadIdleConnectionIsReplacedOnce) {
  Pool pool = RootPool();
  int64_t before = ConnectionId(pool);
  Db().Exec("KILL " + std::to_string(before));
  // A loaded server can take a while to end the killed session's thread.
  ASSERT_TRUE(Eventually([&] { return Gone(before); }, 30s));
  struct Case {
    const char* name;
    base::Error (*run)(Pool&);
  };
  const Case cases[] = {
      {"query", [](Pool& p) { return p.Query("SELECT 1").error(); }},
      {"exec", [](Pool& p) { return p.Exec("DO 1").error(); }},
      {"begin", [](Pool& p) { return p.Begin().error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is read before the replaced count. In the first pass this call itself meets the
    // connection killed above and replaces it, and that replacement must not count toward the
    // case.
    int64_t id = ConnectionId(pool);
    Db().Exec("KILL " + std::to_string(id));
    // Without this wait the statement could go out on a connection the server has not closed yet,
    // and the failure would come after sending instead of when the connection is taken.
    ASSERT_TRUE(Eventually([&] { return Gone(id); }));
    uint64_t replaced = pool.Stats().replaced;
    EXPECT_FALSE(c.run(pool));
    EXPECT_EQ(pool.Stats().replaced, replaced + 1);
    EXPECT_NE(ConnectionId(pool), id);
  }
  EXPECT_NE(ConnectionId(pool), before);
}

TEST(Pool, AStatementLostOnAReusedConnectionGoesAgainOnlyWhenThatIsSafe) {
  struct Case {
    const char* name;
    base::Error (*run)(Pool&);
    bool sent_again;
  };
  const Case cases[] = {
      {"query", [](Pool& p) { return p.Query("SELECT 1").error(); }, true},
      // The server may have run it before the connection broke.
      {"exec", [](Pool& p) { return p.Exec("UPDATE t SET a = a + 1").error(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake answers the ping, then hangs up on the statement.
    tests::fakes::MysqlHandshake fake({.switch_to = "", .first_client_commands = 1});
    ConnectionRecord r;
    r.host = "127.0.0.1";
    r.port = static_cast<uint16_t>(fake.port());
    r.user = "u";
    auto pool = Pool::Open(r);
    // Ping uses up the one command and leaves an idle connection, so the statement goes out on a
    // reused one. On a first-time connection neither case would be sent again.
    ASSERT_FALSE(pool->Ping());
    base::Error err = c.run(*pool);
    if (c.sent_again) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(pool->Stats().connects, 2u);
    } else {
      EXPECT_EQ(err.code(), kErrServerLost) << err.text();
      EXPECT_EQ(pool->Stats().connects, 1u);
    }
    // Both cases drop the broken connection: the query case is left with its replacement, the exec
    // case with nothing.
    EXPECT_EQ(pool->Stats().open, c.sent_again ? 1 : 0);
  }
}

TEST(Pool, RowsScanIntoTypedValues) {
  ConnectionRecord r = Db().RootRecord();
  // Scanning into a WallTime needs parse_time; the NOW() case of the scan error test expects the
  // failure without it.
  r.parse_time = true;
  auto pool = Pool::Open(r);
  auto rows = pool->Query(
      "SELECT 'text' AS name, '' AS empty, NULL AS nothing, -42, 18446744073709551615, 1.25, 1e300, "
      "CAST('2024-02-29 13:14:15.5' AS DATETIME(6)), DATE '2024-01-02', TRUE");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Columns()[0], "name");
  EXPECT_FALSE(rows->IsNull(1));
  EXPECT_TRUE(rows->IsNull(2));
  std::string name;
  std::optional<std::string> empty, nothing;
  int64_t neg;
  uint64_t big;
  double quarter;
  std::optional<double> huge;
  base::WallTime when, day;
  bool yes;
  ASSERT_FALSE(rows->Scan(&name, &empty, &nothing, &neg, &big, &quarter, &huge, &when, &day, &yes));
  EXPECT_EQ(name, "text");
  EXPECT_EQ(empty, std::optional<std::string>(""));
  EXPECT_EQ(nothing, std::nullopt);
  EXPECT_EQ(neg, -42);
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_EQ(quarter, 1.25);
  EXPECT_EQ(huge, 1e300);
  using namespace std::chrono;
  EXPECT_EQ(when, sys_days(2024y / 2 / 29) + 13h + 14min + 15s + 500ms);
  EXPECT_EQ(day, sys_days(2024y / 1 / 2));
  EXPECT_TRUE(yes);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

TEST(Pool, ScanErrorsNameTheColumn) {
  Pool pool = RootPool();
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT NULL AS v", "sql: Scan error on column index 0, name \"v\": converting NULL to int64 is unsupported"},
      {"SELECT 'abc' AS v", "sql: Scan error on column index 0, name \"v\": converting \"abc\" to int64: invalid syntax"},
      {"SELECT 1 AS v, 2", "sql: expected 2 destination arguments in Scan, not 1"},
      {"SELECT NOW() AS v", "only date and time columns with parse_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    base::Error err;
    if (std::string_view(c.sql).find("NOW") != std::string_view::npos) {
      base::WallTime t;
      err = pool.QueryRow(c.sql).Scan(&t);
    } else {
      int64_t v;
      err = pool.QueryRow(c.sql).Scan(&v);
    }
    EXPECT_THAT(err.text(), HasSubstr(c.error));
  }
  int64_t v;
  // An empty result has its own error, so callers can tell a missing row from a failed conversion.
  EXPECT_TRUE(IsNoRows(pool.QueryRow("SELECT 1 FROM DUAL WHERE FALSE").Scan(&v)));
}

TEST(Pool, TheErrorAfterTheLastRowIsReported) {
  Pool pool = RootPool();
  // The subquery is evaluated only where seq is 5, so the statement starts without an error, rows
  // 1 to 4 arrive and the fifth fails in the server.
  auto rows = pool.Query("SELECT IF(seq = 5, (SELECT 1 UNION SELECT 2), seq) FROM mysql.seq_1_to_100000");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(IsServerError(rows->Err(), 1242)) << rows->Err().text();  // subquery returns more than 1 row
  // The connection is fine for the next statement.
  EXPECT_FALSE(pool.Ping());
  // Error 1242 is the server's and below 2000, so the connection is not marked broken and the ping
  // reuses it.
  EXPECT_EQ(pool.Stats().connects, 1u);
}

TEST(Pool, ArgumentsAreEscapedForTheConnectionsMode) {
  // The length is given for the text with the NUL, since a constructor from a C string would stop
  // there; 3 + 1 + 4 gives 8. The text ending in a backslash would swallow the closing quote in
  // the default mode if it were left unescaped.
  const std::string texts[] = {"plain", "it's", "back\\slash", "\\'", "''", "x\\", std::string("nul\0byte", 8),
                               "ünï ✓", "?", "-- not a comment", "\"dq\""};
  // With NO_BACKSLASH_ESCAPES a backslash is an ordinary character, so a quote written as \' would
  // end the literal; it has to be doubled instead. The two modes therefore need different escaping
  // for the same text.
  for (bool no_backslash : {false, true}) {
    SCOPED_TRACE(no_backslash ? "NO_BACKSLASH_ESCAPES" : "default mode");
    ConnectionRecord r = Db().RootRecord();
    if (no_backslash) r.variables = {{"sql_mode", "NO_BACKSLASH_ESCAPES", true}};
    auto pool = Pool::Open(r);
    for (const auto& t : texts) {
      std::string back, literal;
      // A '?' inside quotes or comments is text, not a placeholder.
      base::Error err = pool->QueryRow("SELECT ? /* ? */, '?' -- ?\n", {t}).Scan(&back, &literal);
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(back, t);
      EXPECT_EQ(literal, "?");
    }
  }
}

TEST(Pool, ArgumentsOfEveryType) {
  Pool pool = RootPool();
  using namespace std::chrono;
  // The 890 microseconds must come back as .000890, so a fraction that lost its leading zeros
  // would show.
  base::WallTime t = sys_days(2024y / 3 / 4) + 5h + 6min + 7s + 890us;
  std::string s, n, i, u, d, b, w, o;
  base::Error err = pool.QueryRow("SELECT ?, IFNULL(?, 'null'), ?, ?, ?, ?, ?, ?",
                                  {"s", nullptr, -5, uint64_t{18446744073709551615u}, 0.5, true, t,
                                   std::optional<int>()})
                        .Scan(&s, &n, &i, &u, &d, &b, &w, &o);
  // The last one is NULL: scanned into a plain text it fails, as it should.
  EXPECT_THAT(err.text(), HasSubstr("converting NULL to string"));
  std::optional<std::string> last;
  err = pool.QueryRow("SELECT ?, IFNULL(?, 'null'), ?, ?, ?, ?, ?, ?",
                      {"s", nullptr, -5, uint64_t{18446744073709551615u}, 0.5, true, t, std::optional<int>()})
            .Scan(&s, &n, &i, &u, &d, &b, &w, &last);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s, "s");
  EXPECT_EQ(n, "null");
  EXPECT_EQ(i, "-5");
  EXPECT_EQ(u, "18446744073709551615");
  EXPECT_EQ(d, "0.5");
  EXPECT_EQ(b, "1");
  EXPECT_EQ(w, "2024-03-04 05:06:07.000890");
  EXPECT_EQ(last, std::nullopt);

  EXPECT_EQ(pool.Exec("DO ?, ?", {1}).error().text(), "sql: expected 2 arguments, got 1");
  EXPECT_EQ(pool.Exec("DO ?", {1, 2}).error().text(), "sql: expected 1 arguments, got 2");
  // Without arguments the statement goes as it is.
  EXPECT_FALSE(pool.Exec("DO '?'").error());
}

TEST(Pool, ExecCountsRows) {
  Pool pool = RootPool();
  ASSERT_FALSE(pool.Exec("CREATE DATABASE IF NOT EXISTS execdb").error());
  // Replacing the table starts the auto-increment at 1 again, so the ids do not depend on earlier
  // runs.
  ASSERT_FALSE(pool.Exec("CREATE OR REPLACE TABLE execdb.t (id INT AUTO_INCREMENT PRIMARY KEY, a INT)").error());
  auto r = pool.Exec("INSERT INTO execdb.t (a) VALUES (1), (2), (3)");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->rows_affected, 3u);
  // For an insert of several rows the server reports the id of the first one, so this is 1 and not
  // 3.
  EXPECT_EQ(r->last_insert_id, 1u);
  // The rows hold 1, 2 and 3, so a >= 2 matches the last two.
  r = pool.Exec("UPDATE execdb.t SET a = a + 1 WHERE a >= ?", {2});
  EXPECT_EQ(r->rows_affected, 2u);
  // A statement with rows, run as Exec, leaves the connection clean.
  EXPECT_FALSE(pool.Exec("SELECT * FROM execdb.t").error());
  EXPECT_FALSE(pool.Ping());
}

}  // namespace
}  // namespace zq::platform::mysql
