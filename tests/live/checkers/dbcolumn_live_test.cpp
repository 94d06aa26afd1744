// DbColumnExists against a real MariaDB server.
#include <gtest/gtest.h>

#include "agents/zq-mysql-metrics/util/dbcolumn.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::agents::zq_mysql_metrics::util {
namespace {

namespace mysql = platform::mysql;

// The pool, with every statement remembered.
class countingDb final : public Db {
 public:
  // Takes a pool handle and logs through RecordingDb, so a test can tell an answer from memory,
  // which adds no statement, from one asked of the server.
  explicit countingDb(mysql::Pool pool) : db_(PoolDb(std::move(pool))) {}
  using Db::Query;
  base::Result<std::unique_ptr<ResultSet>> Query(std::string_view sql, const mysql::Args& args) override {
    return db_.Query(sql, args);
  }
  std::vector<std::string> sent() const { return db_.Sent(); }

 private:
  tests::RecordingDb db_;
};

TEST(DbColumnExistsLive, InnodbMetricsHasEnabledFoundByTheCapitalLetterStatement) {
  // Lookups are remembered across calls and tests; without the reset the statement positions
  // checked below would depend on which test ran earlier.
  ResetDbObjectsForTest();
  auto& server = tests::MariaDb::Shared();
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  countingDb db(*pool);

  // The column is absent, yet the table must be found first: the lower-case pattern is tried and
  // then the capital one. One statement comes before both table lookups, hence the indexes 1 and 2
  // below.
  EXPECT_TRUE(DbColumnExists(db, "INFORMATION_SCHEMA", "INNODB_METRICS", "STATUS").IsFalse());
  std::vector<std::string> sent = db.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_NE(sent[1].find("LIKE 'innodb_metrics'"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find("LIKE 'INNODB_METRICS'"), std::string::npos) << sent[2];

  EXPECT_TRUE(DbColumnExists(db, "INFORMATION_SCHEMA", "INNODB_METRICS", "ENABLED").IsTrue());
  // Known now in any spelling.
  size_t n = db.sent().size();
  EXPECT_TRUE(DbColumnExists(db, "information_schema", "innodb_metrics", "enabled").IsTrue());
  EXPECT_EQ(db.sent().size(), n);
  pool->Close();
}

TEST(DbColumnExistsLive, AWildcardNeverFindsAnotherSchema) {
  ResetDbObjectsForTest();
  auto& server = tests::MariaDb::Shared();
  server.Exec("CREATE DATABASE IF NOT EXISTS db01");
  server.Exec("CREATE TABLE IF NOT EXISTS db01.t1 (c1 INT)");
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  // In LIKE, _ matches any one character, so db_1 as a pattern would match db01. The three calls
  // put the wildcard in the schema, the table and the column in turn; the fourth, with exact
  // names, shows that the object is there and the misses are real.
  EXPECT_TRUE(DbColumnExists(*pool, "db_1", "t1", "c1").IsFalse());
  EXPECT_TRUE(DbColumnExists(*pool, "db01", "t_", "c1").IsFalse());
  EXPECT_TRUE(DbColumnExists(*pool, "db01", "t1", "c_").IsFalse());
  EXPECT_TRUE(DbColumnExists(*pool, "db01", "t1", "c1").IsTrue());
  pool->Close();
}

TEST(DbColumnExistsLive, AnUnderscoreNameIsFoundBesideTheSchemaItsPatternAlsoMatches) {
  ResetDbObjectsForTest();
  auto& server = tests::MariaDb::Shared();
  // "SHOW DATABASES LIKE 'db_1'" lists db01 first.
  server.Exec("CREATE DATABASE IF NOT EXISTS db01");
  server.Exec("CREATE DATABASE IF NOT EXISTS db_1");
  server.Exec("CREATE TABLE IF NOT EXISTS db_1.t_1 (c_1 INT)");
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_TRUE(DbColumnExists(*pool, "db_1", "t_1", "c_1").IsTrue());
  // As a pattern c_1 would match c01, but a question about c01 must not be answered with the
  // existing c_1.
  EXPECT_TRUE(DbColumnExists(*pool, "db_1", "t_1", "c01").IsFalse());
  pool->Close();
}

TEST(DbColumnExistsLive, ThreadsHasThreadOsId) {
  ResetDbObjectsForTest();
  auto& server = tests::MariaDb::Shared();
  auto pool = mysql::Pool::Open(server.RootRecord());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_TRUE(DbColumnExists(*pool, "performance_schema", "threads", "thread_os_id").IsTrue());
  EXPECT_TRUE(DbColumnExists(*pool, "performance_schema", "threads", "no_such_column").IsFalse());
  pool->Close();
}

TEST(DbColumnExistsLive, SkipShowDatabaseWithoutThePrivilegeCannotTell) {
  ResetDbObjectsForTest();
  // The option is read at startup, so the test needs its own server. It makes SHOW DATABASES fail
  // for an account without that privilege, and such a refusal must give unknown, since false would
  // claim the column is absent.
  tests::MariaDb server({.options = {"skip-show-database"}});
  server.Exec("CREATE USER nolist@'%' IDENTIFIED BY 'nolistpw'");
  auto pool = mysql::Pool::Open(server.TcpRecord("nolist", "nolistpw"));
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  countingDb db(*pool);
  EXPECT_EQ(DbColumnExists(db, "mysql", "user", "host").value(), common::Trilean::kUnknown);
  ASSERT_EQ(db.sent().size(), 1u);
  // From then on without a statement.
  EXPECT_EQ(DbColumnExists(db, "information_schema", "tables", "table_name").value(), common::Trilean::kUnknown);
  // Still one, although schema, table and column all differ from the first lookup: the refusal is
  // remembered for lookups in general.
  EXPECT_EQ(db.sent().size(), 1u) << db.sent().back();
  pool->Close();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::util
