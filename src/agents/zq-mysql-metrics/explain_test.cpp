/*
 * Tests statement selection, form probing, plan conversion and blacklisting against scripted
 * server answers. For explainQuery, a test scripts the USE, the probe on SELECT 1 with its SHOW
 * WARNINGS, and then the EXPLAIN in the form the probe should settle on. The scripted texts leave
 * out the marker comment that the stored prefix carries. Counts of statements, begins and
 * rollbacks show which steps were skipped. The state under test remembers forms, families and
 * databases between calls, so ids are reused where that memory is being tested and changed where
 * it must not interfere.
 */
#include "agents/zq-mysql-metrics/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/zq-mysql-metrics/connection.h"
#include "agents/zq-mysql-metrics/explain_test_util.h"
#include "agents/zq-mysql-metrics/test_util.h"
#include "platform/mysql/errors.h"
#include "tests/fakes/recorded_db/recorded_db.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using testing::HasSubstr;
using tests::Failure;
using tests::ServerError;
using tests::Table;

// An empty warning list after a probe marks the form as quiet.
const tests::Recorded kNoWarnings = Table({"Level", "Code", "Message"}, {});
// Note 1003 carries the rewritten statement that MySQL attaches to an EXPLAIN. Seen after the
// probe, it makes the form noisy.
const tests::Recorded kNote1003 =
    Table({"Level", "Code", "Message"}, {{"Note", "1003", "/* select#1 */ select 1 AS `1`"}});
// The smallest plan that still decodes as one: an empty object would be replaced by an
// ExplainBlankReason.
const tests::Recorded kOneRow = Table({"EXPLAIN"}, {{R"({"query_block": {"select_id": 1}})"}});

// canExplain reads the options and the extended switch from process-wide state, so both are put
// back after each test.
class CanExplain : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ParseOptions({}).ok()); }
  void TearDown() override {
    extendedExplain().Set(false);
    ASSERT_TRUE(ParseOptions({}).ok());
  }
};

// Covers the verdict on a first sighting. The expected value depends on the statement's shape, the
// extended switch, the DML state and the subquery option together.
TEST_F(CanExplain, JudgesTheStatementByItsDigest) {
  struct Case {
    const char* text;
    bool extended;
    // The raw Trilean value. In the rows below, an UPDATE or DELETE without a subquery passes with
    // 0 and 3, and the UPDATE is refused with 2.
    uint8_t dml;
    const char* allow;
    bool want;
  };
  // For subqueries, auto follows the extended switch, while true and false override it. INSERT ...
  // SELECT falls under the same option: it passes with auto and is refused with false. INSERT ...
  // VALUES and REPLACE are refused even with the extended switch on.
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = 42", false, 0, "auto", true},
      {"SELECT COUNT(*) FROM t", false, 0, "auto", true},
      {"SELECT a FROM`t`", false, 0, "auto", false},
      {"SELECT * FROM t WHERE id = 1 FOR UPDATE", false, 0, "auto", false},
      {"SELECT * FROM t LOCK IN SHARE MODE", false, 0, "auto", false},
      {"SELECT 1", false, 0, "auto", false},
      {"SELECT a FROM t; DROP TABLE t", false, 0, "auto", false},
      {"SHOW TABLES", false, 0, "auto", false},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", false, 0, "auto", false},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", true, 0, "auto", true},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", false, 0, "true", true},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", true, 0, "false", false},
      {"UPDATE t SET a = 1 WHERE id = 2", true, 0, "auto", true},
      {"UPDATE t SET a = 1 WHERE id = 2", false, 0, "auto", false},
      {"UPDATE t SET a = 1 WHERE id = 2", true, 2, "auto", false},
      {"DELETE FROM t WHERE id IN (SELECT id FROM u)", true, 3, "false", false},
      {"DELETE FROM t WHERE id = 3", true, 3, "false", true},
      {"INSERT INTO t VALUES (1)", true, 0, "auto", false},
      {"INSERT INTO t SELECT * FROM u", true, 0, "auto", true},
      {"INSERT INTO t SELECT * FROM u", true, 0, "false", false},
      {"REPLACE INTO t SELECT * FROM u", true, 0, "auto", false},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    ASSERT_TRUE(ParseOptions({std::string("-allow-explain-subquery=") + c.allow}).ok());
    extendedExplain().Set(c.extended);
    // A fresh state and a new id per row keep the seen-sets from answering for an earlier case.
    explainState st(100);
    st.setDmlExplain(c.dml);
    EXPECT_EQ(st.canExplain(c.text, ++id), c.want) << c.text << " extended " << c.extended << " allow " << c.allow;
  }
}

// Seeds one family into each set, changes the option, and then checks that the remembered verdict
// wins over a new judgement.
TEST_F(CanExplain, RemembersFamiliesAndRefusesIdZero) {
  explainState st(100);
  EXPECT_FALSE(st.canExplain("SELECT a FROM t", 0));
  ASSERT_TRUE(ParseOptions({"-allow-explain-subquery=true"}).ok());
  EXPECT_TRUE(st.canExplain("SELECT a FROM t WHERE b IN (SELECT c FROM u)", 7));
  EXPECT_FALSE(st.canExplain("SELECT 1", 8));
  // Answered from the two sets, whatever the options say now.
  ASSERT_TRUE(ParseOptions({"-allow-explain-subquery=false"}).ok());
  EXPECT_TRUE(st.canExplain("SELECT a FROM t WHERE b IN (SELECT c FROM u)", 7));
  EXPECT_TRUE(st.explainableSeen(7));
  // The text alone would pass, but family 8 was refused for SELECT 1 and stays refused.
  EXPECT_FALSE(st.canExplain("SELECT a FROM t", 8));
  // A DML family enters the explainable set only once DML EXPLAIN is known to work.
  extendedExplain().Set(true);
  // While the DML state is undecided the family is let through without being remembered, so a
  // later finding that DML EXPLAIN is denied can still stop it.
  EXPECT_TRUE(st.canExplain("UPDATE t SET a = 1", 9));
  EXPECT_FALSE(st.explainableSeen(9));
  st.setDmlExplain(common::Trilean::kTrue);
  // A new id is used because the set is filled at the moment of judgement; setting the state does
  // not add family 9 afterwards.
  EXPECT_TRUE(st.canExplain("UPDATE t SET a = 2", 10));
  EXPECT_TRUE(st.explainableSeen(10));
}

// Undecodable input is not an error here: it comes back as a successful result holding a reason,
// so ok() is asserted for all cases.
TEST(SafeUnmarshal, DecodesCleansAndRenamesDuplicateTables) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Numbering applies within one object. Two table keys side by side become table_1 and table_2,
  // the first one included, while one table in each of two objects keeps its plain name. A
  // repeated table key whose value is not an object gives up with its own reason.
  const Case cases[] = {
      {"tabs and blanks", "\t {\"a\":\t1} \n", R"({"a":1})"},
      {"not JSON", "{nope", R"({"ExplainBlankReason":"unsupported json format"})"},
      {"not an object", "[1]", R"({"ExplainBlankReason":"unsupported json format"})"},
      {"empty object", "{}", R"({"ExplainBlankReason":"unsupported json format"})"},
      {"duplicate tables",
       R"({"query_block": {"select_id": 1, "table": {"table_name": "t"}, "table": { "table_name": "u"}}})",
       R"({"query_block":{"select_id":1,"table_1":{"table_name":"t"},"table_2":{"table_name":"u"}}})"},
      {"a duplicate that is no table object", R"({"q": {"table": {"table_name": "t"}, "table": "x"}})",
       R"j({"ExplainBlankReason":"unsupported json format (table)"})j"},
      {"one table each", R"({"a": {"table": {"table_name": "t"}}, "b": {"table": {"table_name": "u"}}})",
       R"({"a":{"table":{"table_name":"t"}},"b":{"table":{"table_name":"u"}}})"},
  };
  for (const Case& c : cases) {
    auto m = safeUnmarshal(c.text);
    ASSERT_TRUE(m.ok()) << c.name;
    // Compared as text, which works because nlohmann's default object keeps its keys sorted.
    auto text = encodePlan(*m, nullptr);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

// Empty text leaves the key out altogether instead of storing an empty list.
TEST(AddNonEmptyArray, SplitsAtCommasAndSkipsEmptyText) {
  nlohmann::json m = nlohmann::json::object();
  addNonEmptyArray(m, "keys", "PRIMARY,idx_a");
  addNonEmptyArray(m, "ref", "");
  EXPECT_EQ(m.dump(), R"({"keys":["PRIMARY","idx_a"]})");
}

// Fixture for whole explainQuery calls. The test keeps a handle on the recorded database that the
// connection uses, so answers can be added or replaced between calls.
class ExplainQuery : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ParseOptions({}).ok());
    db = std::make_shared<tests::RecordedDb>();
    conn = std::make_unique<recordedExplainConn>(db);
    // The default database of Explain below. Other names need their own USE answer.
    db->Answer("USE `shop`", Table({}, {}));
  }
  // The JSON form with no warnings, as MariaDB answers.
  void JsonServer() {
    db->Answer("EXPLAIN format=json SELECT 1", kOneRow);
    db->Answer("SHOW WARNINGS", kNoWarnings);
  }
  // The default id puts repeated calls in one family. Tests in which an earlier refusal must not
  // matter pass ids of their own.
  explainOutcome Explain(const std::string& text, uint64_t id = 11, const std::string& database = "shop",
                         bool hide = false) {
    return st.explainQuery(*conn, id, text, database, hide);
  }

  explainState st{100};
  std::shared_ptr<tests::RecordedDb> db;
  std::unique_ptr<recordedExplainConn> conn;
};

// MySQL 5.6 repeats the table key for joined tables, which a plain JSON decode would collapse into
// one. The expected text has both tables, no layout whitespace, and an empty warnings list that is
// still written.
TEST_F(ExplainQuery, JsonPlanWithDuplicateTableKeysOfMySQL56) {
  JsonServer();
  db->Answer("EXPLAIN format=json SELECT a FROM t, u",
             Table({"EXPLAIN"}, {{"{\n\t\"query_block\": {\n\t\"select_id\": 1,\n\t\"table\": {\"table_name\": \"t\", "
                                  "\"access_type\": \"ALL\"},\n\t\"table\": {\"table_name\": \"u\", \"rows\": 3}}}"}}));
  explainOutcome r = Explain("SELECT a FROM t, u");
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.plan,
            R"({"ExplainType":"mysql/json/1","ExplainWarnings":[],"query_block":{"select_id":1,)"
            R"("table_1":{"access_type":"ALL","table_name":"t"},"table_2":{"rows":3,"table_name":"u"}}})");
  EXPECT_EQ(st.prefix(false), "/*zqopts=sampleexplain*/ EXPLAIN format=json ");
  EXPECT_FALSE(st.noisyWarnings(false));
  // The probe and the EXPLAIN share one transaction, so the first call begins once as well.
  EXPECT_EQ(conn->begins, 1);
  EXPECT_EQ(conn->rollbacks, 1);
  // The probe runs once.
  Explain("SELECT a FROM t, u", 12);
  // The prefix is kept in the state per hide value, so the second transaction goes straight to the
  // sample's EXPLAIN.
  EXPECT_EQ(db->Count("EXPLAIN format=json SELECT 1"), 1);
  EXPECT_EQ(conn->rollbacks, 2);
}

// Traces the search for a quiet form: JSON runs but leaves a note, partitions and extended are
// syntax errors, and plain EXPLAIN leaves a note too. With no quiet form found, JSON is kept and
// flagged noisy.
TEST_F(ExplainQuery, MySQL80KeepsJsonButItsNoteMakesWarningsNoisy) {
  for (const char* form : {"EXPLAIN partitions SELECT 1", "EXPLAIN extended SELECT 1"}) {
    db->Fail(form, ServerError(1064, "42000", "You have an error in your SQL syntax"));
  }
  db->Answer("EXPLAIN format=json SELECT 1", kOneRow);
  db->Answer("EXPLAIN SELECT 1", Table({"id", "select_type", "table", "Extra"}, {{"1", "SIMPLE", {}, "No tables used"}}));
  db->Answer("SHOW WARNINGS", kNote1003);
  db->Answer("EXPLAIN format=json SELECT a FROM t", kOneRow);
  db->Answer("EXPLAIN SELECT a FROM t", Table({"id", "table", "type"}, {{"1", "t", "ALL"}}));

  ASSERT_TRUE(Explain("SELECT a FROM t").err.ok());
  EXPECT_EQ(st.prefix(false), "/*zqopts=sampleexplain*/ EXPLAIN format=json ");
  EXPECT_TRUE(st.noisyWarnings(false));
  // Once the form is noisy, explainQuery does not read warnings after the plan, since the note
  // would come back with each one.
  EXPECT_EQ(db->Count("SHOW WARNINGS"), 2);  // the probes of the two forms that ran; none after the plan

  // Hidden texts never use the JSON form: their own probe settles on plain EXPLAIN.
  explainOutcome hidden = Explain("SELECT a FROM t", 12, "shop", true);
  ASSERT_TRUE(hidden.err.ok()) << hidden.err.text();
  EXPECT_EQ(st.prefix(true), "/*zqopts=sampleexplain*/ EXPLAIN ");
  EXPECT_THAT(hidden.plan, HasSubstr(R"("ExplainType":"mysql/classic/conv/1")"));
  // Still the single probe made for the visible text; the hidden probe skipped the JSON form.
  EXPECT_EQ(db->Count("EXPLAIN format=json SELECT 1"), 1);
}

// Follows two classic rows through the conversion with the text hidden, checking the whole
// document.
TEST_F(ExplainQuery, ClassicRowsWhenJsonIsRefused) {
  db->Fail("EXPLAIN format=json SELECT 1", ServerError(1791, "HY000", "Unknown EXPLAIN format name: 'json'"));
  db->Answer("EXPLAIN partitions SELECT 1", Table({"id"}, {{"1"}}));
  // The answers are used in order: the first makes the probe quiet, the second belongs to the real
  // EXPLAIN. From the second, the Note is dropped and the Warning is kept with its message masked,
  // because it quotes a literal.
  db->AnswerInTurn("SHOW WARNINGS",
                   {kNoWarnings, Table({"Level", "Code", "Message"},
                                       {{"Note", "1003", "select ..."}, {"Warning", "1681", "'secret' is deprecated"}})});
  // The {} cells are NULL. A NULL key leaves out the field, but a NULL key_len gives an empty
  // key_length. Numbers lose their fraction, so filtered 100.00 becomes 100, and 0.40 leaves no
  // filtered field. Extra with "Using where" gives "(where)"; otherwise its text is used as it
  // stands, and the join buffer's name is taken from the parentheses.
  db->Answer("EXPLAIN partitions SELECT * FROM t JOIN u",
             Table({"id", "select_type", "table", "partitions", "type", "possible_keys", "key", "key_len", "ref",
                    "rows", "filtered", "Extra"},
                   {{"1", "SIMPLE", "t", {}, "ALL", "PRIMARY,idx_a", {}, {}, {}, "10", "100.00", "Using where"},
                    {"1", "SIMPLE", "u", "p0,p1", "ref", {}, "idx_b", "5", "shop.t.a", "2", "0.40",
                     "Using index; Using join buffer (Block Nested Loop)"}}));

  explainOutcome r = Explain("SELECT * FROM t JOIN u", 11, "shop", true);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(st.prefix(true), "/*zqopts=sampleexplain*/ EXPLAIN partitions ");
  EXPECT_EQ(r.plan,
            R"({"ExplainType":"mysql/classic/conv/1",)"
            R"j("ExplainWarnings":[{"level":"Warning","code":1681,"message":"(message)"}],)j"
            R"("query_block":[)"
            R"j({"select_id":1,"table":{"access_type":"ALL","attached_condition":"(where)","filtered":100,)j"
            R"("key_length":"","possible_keys":["PRIMARY","idx_a"],"rows":10,"table_name":"t"}},)"
            R"({"select_id":1,"table":{"access_type":"ref","attached_condition":)"
            R"j("Using index; Using join buffer (Block Nested Loop)","key":"idx_b","key_length":"5",)j"
            R"("partitions":["p0","p1"],"ref":["shop.t.a"],"rows":2,"table_name":"u",)"
            R"("using_index":true,"using_join_buffer":"Block Nested Loop"}}]})");
}

// A single row makes query_block an object; two rows, as in the test above, make it an array. The
// result has just four columns, which works because fields are matched by column name.
TEST_F(ExplainQuery, OneClassicRowIsAnObjectAndIndexConditionCountsAsIndex) {
  db->Fail("EXPLAIN format=json SELECT 1", ServerError(1064, "42000", "syntax"));
  db->Answer("EXPLAIN partitions SELECT 1", Table({"id"}, {{"1"}}));
  db->Answer("SHOW WARNINGS", kNoWarnings);
  db->Answer("EXPLAIN partitions SELECT * FROM t WHERE a > 1",
             Table({"id", "table", "type", "Extra"}, {{"1", "t", "range", "Using index condition; Using filesort"}}));
  explainOutcome r = Explain("SELECT * FROM t WHERE a > 1");
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_THAT(r.plan, HasSubstr(R"("query_block":{"select_id":1,"table":{)"));
  // The text is visible here, yet the condition is still a placeholder: the classic form reports
  // that a condition exists, not what it is.
  EXPECT_THAT(r.plan, HasSubstr(R"j("index_condition":"(some condition)")j"));
  EXPECT_THAT(r.plan, HasSubstr(R"("using_filesort":true,"using_index":true)"));
}

// Two failures on the agent's own side that still blacklist the family, since the same statement
// would give the same unusable result again.
TEST_F(ExplainQuery, BlankAndUnreadablePlansBlacklistTheFamily) {
  JsonServer();
  db->Answer("EXPLAIN format=json SELECT a FROM bad", Table({"EXPLAIN"}, {{"{not json"}}));
  db->Answer("EXPLAIN format=json SELECT a FROM odd", Table({"id", "table", "weird"}, {{"1", "t", "x"}}));

  explainOutcome blank = Explain("SELECT a FROM bad", 21);
  // A blank plan is delivered as a success with its reason inside, and the family is blacklisted
  // all the same.
  ASSERT_TRUE(blank.err.ok()) << blank.err.text();
  EXPECT_EQ(blank.plan, R"({"ExplainBlankReason":"unsupported json format","ExplainType":"mysql/json/1","ExplainWarnings":[]})");
  EXPECT_EQ(Explain("SELECT a FROM bad", 21).err, errBlacklisted());

  explainOutcome odd = Explain("SELECT a FROM odd", 22);
  // A column that matches no field fails the row's scan. This is not a server error, so no record
  // is made.
  EXPECT_THAT(odd.err.text(), HasSubstr("name \"weird\""));
  EXPECT_FALSE(odd.record);
  EXPECT_EQ(Explain("SELECT a FROM odd", 22).err, errBlacklisted());
  // Four calls but two transactions: a blacklisted family is turned away before Begin.
  EXPECT_EQ(conn->begins, 2);
  EXPECT_EQ(conn->rollbacks, 2);
}

// Having a record and being blacklisted are separate outcomes. Lock wait time-out 1205 is a server
// error and gets a record, but it may pass next time, so it does not blacklist. Code 2013 has the
// client error type and gets neither.
TEST_F(ExplainQuery, ServerRefusalsBlacklistButClientFailuresDoNot) {
  JsonServer();
  struct Case {
    const char* name;
    base::Error err;
    bool blacklisted;
  };
  const Case cases[] = {
      {"syntax", ServerError(1064, "42000", "near 'x' at line 1"), true},
      {"no table", ServerError(1146, "42S02", "Table 'shop.t' doesn't exist"), true},
      {"lock wait", ServerError(1205, "HY000", "Lock wait timeout exceeded"), false},
      {"server gone", base::Error("Error 2013: Lost connection", 2013).WithKind(base::ErrorKind::kOther,
                                                                                 platform::mysql::kClientErrorType),
       false},
  };
  uint64_t id = 30;
  for (const Case& c : cases) {
    // The text stays the same while its scripted failure is replaced, so a new id is needed to get
    // past the family blacklisted by the previous case.
    ++id;
    db->Fail("EXPLAIN format=json SELECT a FROM t", c.err);
    explainOutcome r = Explain("SELECT a FROM t", id);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.record.has_value(), platform::mysql::IsServerError(c.err)) << c.name;
    // A family that is not blacklisted reaches the server again and gets the same scripted error
    // back.
    EXPECT_EQ(Explain("SELECT a FROM t", id).err == errBlacklisted(), c.blacklisted) << c.name;
  }
  // Failed EXPLAINs must roll back as well, or the single connection would stay inside a
  // transaction.
  EXPECT_EQ(conn->begins, conn->rollbacks);
}

// Both forms are scripted to fail because the hide value decides which one is sent: JSON for the
// visible call, partitions for the hidden one.
TEST_F(ExplainQuery, ErrorRecordsCarryTheMessageUnlessTextsAreHidden) {
  JsonServer();
  db->Answer("EXPLAIN partitions SELECT 1", Table({"id"}, {{"1"}}));
  db->Fail("EXPLAIN format=json SELECT a FROM t WHERE x = 'secret'", ServerError(1064, "42000", "near 'secret'"));
  db->Fail("EXPLAIN partitions SELECT a FROM t WHERE x = 'secret'", ServerError(1064, "42000", "near 'secret'"));
  explainOutcome shown = Explain("SELECT a FROM t WHERE x = 'secret'", 41);
  ASSERT_TRUE(shown.record);
  EXPECT_EQ(shown.record->Code, 1064);
  EXPECT_EQ(shown.record->CodeStr, "1064");
  EXPECT_EQ(shown.record->Message, "near 'secret'");
  // Uses id 42 because the refusal above blacklisted family 41. The server's message quotes the
  // statement's literal, so it is masked when the text is hidden.
  explainOutcome hidden = Explain("SELECT a FROM t WHERE x = 'secret'", 42, "shop", true);
  ASSERT_TRUE(hidden.record);
  EXPECT_EQ(hidden.record->Message, "(message)");
}

// An unknown database is remembered by its name, so another family is refused without a second
// USE. A denied one is tried again on the next call, which lets a later grant take effect.
TEST_F(ExplainQuery, UnknownDatabaseIsBlacklistedButDeniedOneIsNot) {
  JsonServer();
  db->Fail("USE `gone`", ServerError(1049, "42000", "Unknown database 'gone'"));
  db->Fail("USE `private`", ServerError(1044, "42000", "Access denied for user 'm'@'%' to database 'private'"));
  EXPECT_TRUE(platform::mysql::IsServerError(Explain("SELECT a FROM t", 51, "gone").err, 1049));
  EXPECT_EQ(Explain("SELECT b FROM u", 52, "gone").err, errBlacklisted());
  EXPECT_EQ(db->Count("USE `gone`"), 1);
  EXPECT_TRUE(platform::mysql::IsServerError(Explain("SELECT a FROM t", 53, "private").err, 1044));
  // The same id and database as the call before: getting 1044 again, not errBlacklisted, shows
  // that neither was stored.
  EXPECT_TRUE(platform::mysql::IsServerError(Explain("SELECT a FROM t", 53, "private").err, 1044));
  EXPECT_EQ(db->Count("USE `private`"), 2);
  EXPECT_EQ(conn->begins, conn->rollbacks);
}

// A name that already comes in backquotes is not quoted twice, and a backquote inside a name is
// doubled.
TEST_F(ExplainQuery, DatabaseNamesAreQuotedAsIdentifiers) {
  JsonServer();
  db->Answer("EXPLAIN format=json SELECT a FROM t", kOneRow);
  db->Answer("USE `we``ird`", Table({}, {}));
  EXPECT_TRUE(Explain("SELECT a FROM t", 61, "`shop`").err.ok());
  EXPECT_TRUE(Explain("SELECT a FROM t", 62, "we`ird").err.ok());
  // This name is explained with no USE scripted for it, and the count of USE `shop` below stays at
  // one.
  EXPECT_TRUE(Explain("SELECT a FROM t", 63, "null_database").err.ok());
  EXPECT_EQ(db->Count("USE `shop`"), 1);
  EXPECT_EQ(db->Count("USE `we``ird`"), 1);
  // This name gives neither an error nor a plan and opens no transaction, hence three begins for
  // four calls.
  explainOutcome none = Explain("SELECT a FROM t", 64, "unknown_database");
  EXPECT_TRUE(none.err.ok());
  EXPECT_TRUE(none.plan.empty());
  EXPECT_EQ(conn->begins, 3);
}

// Uses id 71 throughout, so a blacklist entry made by any of these failures would show up in the
// next call as errBlacklisted.
TEST_F(ExplainQuery, NoFormFoundAndFailedBeginsBlacklistNothing) {
  for (const char* form : {"EXPLAIN format=json SELECT 1", "EXPLAIN partitions SELECT 1", "EXPLAIN extended SELECT 1",
                           "EXPLAIN SELECT 1"}) {
    db->Fail(form, ServerError(1064, "42000", "syntax"));
  }
  EXPECT_EQ(Explain("SELECT a FROM t", 71).err.text(), "Cannot determine EXPLAIN level");
  EXPECT_EQ(Explain("SELECT a FROM t", 71).err.text(), "Cannot determine EXPLAIN level");
  // A failed search is not remembered. The second call probes all over again, so a server that
  // later accepts a form is picked up.
  EXPECT_EQ(db->Count("EXPLAIN SELECT 1"), 2);
  // Begin fails before any statement is sent, and its error is passed on unchanged.
  conn->beginError = base::Error("sql: database is closed");
  EXPECT_EQ(Explain("SELECT a FROM t", 71).err.text(), "sql: database is closed");
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
