/*
 * Runs the column probe against a recorded database that returns canned answers or errors per
 * statement. Besides the true, false or unknown result, the tests count the statements sent, which
 * shows what was remembered, what was asked again and where the chain of schema, table and column
 * stopped. Counts run on for the whole test, even across a reset of the probe state.
 */
#include "agents/zq-mysql-metrics/util/dbcolumn.h"

#include <gtest/gtest.h>

#include "tests/fakes/recorded_db/recorded_db.h"

namespace zq::agents::zq_mysql_metrics::util {
namespace {

using tests::RecordedDb;
using tests::Table;

constexpr uint8_t kTrue = common::Trilean::kTrue;
constexpr uint8_t kFalse = common::Trilean::kFalse;
constexpr uint8_t kUnknown = common::Trilean::kUnknown;

class DbColumnExistsTest : public ::testing::Test {
 protected:
  // The probe state is process-wide, so an object found or a refusal met in one test would
  // otherwise change the statements sent in the next.
  void SetUp() override { ResetDbObjectsForTest(); }
  void TearDown() override { ResetDbObjectsForTest(); }

  // A server with schema s, table t and column c.
  void Serve(const std::string& s, const std::string& t, const std::string& c) {
    // Statements are named here without the marker comment, although the probe sends them with it
    // in front.
    db.Answer("SHOW DATABASES LIKE '" + s + "'", Table({"Database"}, {{s}}));
    db.Answer("SHOW TABLES FROM `" + s + "` LIKE '" + t + "'", Table({"Tables_in_" + s}, {{t}}));
    db.Answer("SHOW COLUMNS FROM `" + t + "` IN `" + s + "` LIKE '" + c + "'",
              Table({"Field", "Type", "Null"}, {{c, "int", "NO"}}));
  }
  uint8_t Ask(std::string_view s, std::string_view t, std::string_view c) {
    return DbColumnExists(db, s, t, c).value();
  }

  RecordedDb db;
};

TEST_F(DbColumnExistsTest, NamesThatAreNoObjectNamesAnswerFalseWithoutAStatement) {
  Serve("mysql", "user", "host");
  struct Case {
    std::string schema, table, column;
    size_t statements;  // the probes of the names before the bad one
  };
  // A bad schema stops before any statement; a bad table costs the schema statement (1); a bad
  // column costs the schema and table statements (2). The é fails because its bytes lie outside
  // the ASCII ranges that are accepted.
  const std::vector<Case> cases = {
      {std::string(65, 's'), "user", "host", 0},
      {"my-sql", "user", "host", 0},
      {"my.sql", "user", "host", 0},
      {"my sql", "user", "host", 0},
      {"mysqlé", "user", "host", 0},
      {"", "user", "host", 0},
      {"mysql", "us er", "host", 1},
      {"mysql", "user", "ho-st", 2},
      {"mysql", "user", std::string(65, 'c'), 2},
  };
  for (const auto& c : cases) {
    // Without this, mysql found by the "us er" case would still be known in the "ho-st" case,
    // which would then send 1 statement instead of 2.
    ResetDbObjectsForTest();
    size_t before = db.Sent().size();
    EXPECT_EQ(Ask(c.schema, c.table, c.column), kFalse) << c.schema << "." << c.table << "." << c.column;
    EXPECT_EQ(db.Sent().size() - before, c.statements) << c.schema << "." << c.table << "." << c.column;
  }
}

TEST_F(DbColumnExistsTest, FoundObjectsAreKnownInAnyCaseWithoutAnotherStatement) {
  Serve("mysql", "user", "host");
  EXPECT_EQ(Ask("mysql", "user", "host"), kTrue);
  size_t sent = db.Sent().size();
  // One statement each for the schema, the table and the column.
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(Ask("MySQL", "USER", "Host"), kTrue);
  EXPECT_EQ(db.Sent().size(), sent);
  // rfind with start position 0 matches only at the front, so this checks that each statement
  // begins with the marker.
  for (const auto& s : db.Sent()) EXPECT_EQ(s.rfind("/*zqopts=sampleexplain*/ SHOW ", 0), 0u) << s;
}

TEST_F(DbColumnExistsTest, AWildcardMatchIsNotTheName) {
  // '_' matches any one character in LIKE: the server lists db01 for 'db_1'.
  db.Answer("SHOW DATABASES LIKE 'db_1'", Table({"Database"}, {{"db01"}, {"dbx1"}}));
  // Rows came back, but neither db01 nor dbx1 equals db_1.
  EXPECT_EQ(Ask("db_1", "t", "c"), kFalse);
  // Every row is compared: the name itself may come after another match.
  db.Answer("SHOW DATABASES LIKE 'db_1'", Table({"Database"}, {{"db01"}, {"db_1"}}));
  db.Answer("SHOW TABLES FROM `db_1` LIKE 't_1'", Table({"Tables_in_db_1"}, {{"tx1"}}));
  EXPECT_EQ(Ask("db_1", "t_1", "c"), kFalse);
  // Sent once only: t_1 is already lower-case, so there is no second spelling to try after the row
  // tx1 fails to match.
  EXPECT_EQ(db.Count("SHOW TABLES FROM `db_1` LIKE 't_1'"), 1);
}

TEST_F(DbColumnExistsTest, MissingObjectsAreAskedAgainOnEveryCall) {
  db.Answer("SHOW DATABASES LIKE 'gone'", Table({"Database"}, {}));
  EXPECT_EQ(Ask("gone", "t", "c"), kFalse);
  EXPECT_EQ(Ask("gone", "t", "c"), kFalse);
  EXPECT_EQ(db.Count("SHOW DATABASES LIKE 'gone'"), 2);

  Serve("s", "t", "c");
  db.Answer("SHOW COLUMNS FROM `t` IN `s` LIKE 'd'", Table({"Field"}, {}));
  EXPECT_EQ(Ask("s", "t", "d"), kFalse);
  EXPECT_EQ(Ask("s", "t", "d"), kFalse);
  // Both calls reach the column statement, because a column that was not found is not taken from
  // memory.
  EXPECT_EQ(db.Count("SHOW COLUMNS FROM `t` IN `s` LIKE 'd'"), 2);
  EXPECT_EQ(db.Count("SHOW TABLES FROM `s` LIKE 't'"), 1);  // the table was found once
}

TEST_F(DbColumnExistsTest, SkipShowDatabaseAnswersUnknownFromThenOn) {
  db.Fail("SHOW DATABASES LIKE 'mysql'", tests::ServerError(1227, "42000", "Access denied; you need the SHOW DATABASES privilege"));
  db.Fail("SHOW DATABASES LIKE 'other'", tests::ServerError(1227, "42000", "Access denied"));
  EXPECT_EQ(Ask("mysql", "user", "host"), kUnknown);
  // The first refusal is remembered, so this call answers before sending its own statement; the
  // failure set up for 'other' is never reached.
  EXPECT_EQ(Ask("other", "t", "c"), kUnknown);
  EXPECT_EQ(db.Count("SHOW DATABASES LIKE 'other'"), 0);
  EXPECT_EQ(db.Sent().size(), 1u);  // neither table nor column probe ran
}

TEST_F(DbColumnExistsTest, AFailedStatementAnswersFalse) {
  db.Fail("SHOW DATABASES LIKE 'a'", tests::ServerError(2013, "HY000", "Lost connection to server during query"));
  // Error 2013 is not the privilege refusal, so the answer is false rather than unknown, and later
  // schemas are still asked for.
  EXPECT_EQ(Ask("a", "t", "c"), kFalse);
  Serve("s", "t", "c");
  db.Fail("SHOW COLUMNS FROM `t` IN `s` LIKE 'c'", tests::ServerError(1142, "42000", "SELECT command denied"));
  // Schema s and table t are found here, so the false comes from the column statement alone.
  // Finding s also settles that SHOW DATABASES is permitted, which the refusal for 'b' below
  // depends on.
  EXPECT_EQ(Ask("s", "t", "c"), kFalse);
  // A result set without columns.
  db.Answer("SHOW COLUMNS FROM `t` IN `s` LIKE 'c'", Table({}, {}));
  EXPECT_EQ(Ask("s", "t", "c"), kFalse);
  // A refusal of SHOW DATABASES after a schema was found is an ordinary failure.
  db.Fail("SHOW DATABASES LIKE 'b'", tests::ServerError(1227, "42000", "Access denied"));
  EXPECT_EQ(Ask("b", "t", "c"), kFalse);
  db.Answer("SHOW DATABASES LIKE 'b'", Table({"Database"}, {{"b"}}));
  db.Answer("SHOW TABLES FROM `b` LIKE 't'", Table({"Tables_in_b"}, {}));
  // The failure for b was not held against it: b is asked for again and found, and now the empty
  // table list gives the false.
  EXPECT_EQ(Ask("b", "t", "c"), kFalse);
}

TEST_F(DbColumnExistsTest, ATableWithCapitalsIsFoundByItsOwnSpelling) {
  db.Answer("SHOW DATABASES LIKE 'information_schema'", Table({"Database"}, {{"information_schema"}}));
  db.Answer("SHOW TABLES FROM `information_schema` LIKE 'innodb_metrics'", Table({"Tables"}, {}));
  db.Answer("SHOW TABLES FROM `information_schema` LIKE 'INNODB_METRICS'", Table({"Tables"}, {{"INNODB_METRICS"}}));
  db.Answer("SHOW COLUMNS FROM `innodb_metrics` IN `information_schema` LIKE 'status'", Table({"Field"}, {}));
  db.Answer("SHOW COLUMNS FROM `innodb_metrics` IN `information_schema` LIKE 'enabled'",
            Table({"Field"}, {{"ENABLED"}}));
  // The lower-case table pattern finds nothing, the caller's spelling does, and the false comes
  // from the empty column answer.
  EXPECT_EQ(Ask("INFORMATION_SCHEMA", "INNODB_METRICS", "STATUS"), kFalse);
  // The table is now known under its lower-cased path, so only the column is asked for; the row
  // ENABLED matches because rows are lower-cased before comparing.
  EXPECT_EQ(Ask("INFORMATION_SCHEMA", "INNODB_METRICS", "ENABLED"), kTrue);
  EXPECT_EQ(db.Count("SHOW TABLES FROM `information_schema` LIKE 'INNODB_METRICS'"), 1);
  // An all lower-case caller has no other spelling to try.
  ResetDbObjectsForTest();
  EXPECT_EQ(Ask("information_schema", "innodb_metrics", "enabled"), kFalse);
  // Still 1, the statement from before the reset: this call sent only the lower-case pattern.
  EXPECT_EQ(db.Count("SHOW TABLES FROM `information_schema` LIKE 'INNODB_METRICS'"), 1);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::util
