#include "core/digest/test_util.h"

namespace zq::core::digest {
namespace {

using Sections = DigestTest;

struct Case {
  std::string stmt;
  uint32_t flags;
  std::string digest;
};

void ExpectDigests(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.stmt, kMysql | c.flags), c.digest) << c.stmt << " flags " << std::hex << c.flags;
  }
}

constexpr uint32_t kSel = kStripSelectColumns;
constexpr uint32_t kUpd = kStripUpdateColumns;
constexpr uint32_t kIns = kStripInsertColumns;
constexpr uint32_t kTab = kStripSelectTablesAlways;
constexpr uint32_t kWhere = kCollapseWhereAlways;
constexpr uint32_t kCase = kStripCaseAlways;

TEST_F(Sections, Table) {
  ExpectDigests({
      {"SELECT a, b, c, d, e, f FROM t WHERE id = 1", kSel, "select <columns> from t where id=?"},
      {"SELECT a, b FROM t", kSel, "select a, b from t"},
      {"SELECT aaaa, bbbb", kSel, "select <columns>"},
      {"SELECT 1", kSel, "select"},
      {"UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4", kUpd, "update t set <columns> where id=?"},
      {"UPDATE t SET a = 1, b = 2", kUpd, "update t set <columns>"},
      {"INSERT INTO t (a, b) VALUES (1, 2)", kIns, "insert into t (...)"},
      {"INSERT INTO t SET a = 1, b = 2, c = 3", kIns, "insert into t set <columns>"},
      {"INSERT INTO t SET a = 1", kIns, "insert into t set"},
      {"SELECT a FROM t1 JOIN t2 ON t1.id = t2.id WHERE x = 1", kTab, "select a from <tables: t?, t?> where x=?"},
      {"SELECT a FROM orders AS o JOIN customers AS c ON o.cid = c.id", kTab,
       "select a from <tables: customers, orders>"},
      {"SELECT * FROM orders", kTab, "select * from orders"},
      {"SELECT a FROM (SELECT b FROM u) d WHERE c = 1", kTab, "select a from <tables: ...> where c=?"},
      {"SELECT a FROM t WHERE id = 5 AND name = 'x' ORDER BY a", kWhere,
       "select a from t where <conditions> order by a"},
      {"SELECT a FROM t1 JOIN t2 ON t1.x = t2.y WHERE a = 1 AND b = 2 AND c = 3 ORDER BY c", kTab | kWhere,
       "select a from <tables: t?, t?> where <conditions> order by c"},
      {"SELECT a FROM t WHERE id = 5", kWhere, "select a from t where id=?"},
      {"SELECT a FROM t WHERE id = 5 AND b = 6", kWhere, "select a from t where <conditions>"},
      {"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END AS c FROM t", kCase, "select case~end as c from t"},
      {"SELECT 1; SELECT 2", 0, "select ?; select ?"},
      {"SELECT 1; SELECT 2", kTruncateMultiStmt, "select ?;..."},
      {"SELECT 1;", 0, "select ?"},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", 0, "select a from t where b in (select c from u)"},
      {"SELECT (SELECT MAX(x) FROM u) FROM t", 0, "select (select max(x) from u) from t"},
      {"EXPLAIN SELECT a, b, c, d FROM t", kSel, "explain select <columns> from t"},
  });
}

TEST_F(Sections, Details) {
  ExpectDigests({
      // Names and derived tables, quoted names, qualified names.
      {"SELECT * FROM `Big1` JOIN db.t2 JOIN (SELECT 1) x WHERE a = 1", kTab,
       "select * from <tables: `big?`, db, ...> where a=?"},
      {"SELECT a FROM t", kTab, "select a from t"},
      // A nested CASE folds at its outermost END only; without END it is cut.
      {"SELECT CASE WHEN a THEN CASE WHEN b THEN 1 END ELSE 2 END, x FROM t", kCase, "select case~end, x from t"},
      {"SELECT CASE WHEN a THEN 1", kCase, "select case~"},
      // CASE folds only when no other collapse is on.
      {"SELECT CASE WHEN a = 1 THEN 'x' END FROM t", kCase | kWhere, "select case when a=? then ? end from t"},
      // The WHERE section runs to the first closing keyword, depth aside.
      {"SELECT a FROM t WHERE (a = 1 OR b = 2) LIMIT 5", kWhere, "select a from t where (a=? or b=?) limit ?"},
      {"SELECT a FROM t WHERE (a = 1 OR bb = 2) LIMIT 5", kWhere, "select a from t where <conditions> limit ?"},
      {"UPDATE t SET a = 1 WHERE id = 2", kUpd, "update t set a=? where id=?"},
      // Only the first statement's verb switches a section on.
      {"DELETE FROM t WHERE a IN (SELECT aaaaaaa, bbbbbbb, cccccc FROM u)", kSel,
       "delete from t where a in (select <columns> from u)"},
      {"REPLACE INTO t VALUES (1, 2, 3)", kIns, "replace into t values (...)"},
      {"REPLACE INTO t VALUES (1)", kIns, "replace into t values ("},
      {"SELECT aaaaaaa, bbbbbbb, ccccccc FROM t; SELECT 2", kSel | kTruncateMultiStmt,
       "select <columns> from t;..."},
      // A table section left open by the first statement ends at its ';', so
      // the statements after it stay.
      {"SELECT a FROM t1 JOIN t2 ON t1.id = t2.id; SELECT b FROM u", kTab,
       "select a from <tables: t?, t?>; select b from u"},
  });
}

// The table text may replace everything after the first FROM, sections that
// began there included; those are then left alone.
TEST_F(Sections, CollapseOfACutSectionIsSkipped) {
  EXPECT_EQ(D("SELECT a FROMx t ( ,SELECT b FROM u) d AND cccccccccccccccccccc FROM v", kMysql | kStripSelectColumns | kStripSelectTablesAlways),
            "select <columns>");
}

TEST_F(Sections, Chains) {
  ExpectDigests({
      {"SELECT 1;SELECT 2", 0, "select ?;select ?"},
      {"SELECT 'abc';SELECT 2 ; SELECT 3", 0, "select ?;select ? ; select ?"},
      {"SELECT 1; ", 0, "select ?"},
      {";;;", 0, ""},
      {"SELECT 1;;SELECT 2", 0, "select ?;;select ?"},
      {"SELECT 1;;SELECT 2", kTruncateMultiStmt, "select ?;..."},
      {"SELECT 1; ;", kTruncateMultiStmt, "select ?"},
      {"SELECT 1; /* only a comment */", kTruncateMultiStmt, "select ?"},
  });
  // Tags of every chained statement are returned, also when cut by ";...".
  std::string s = "SELECT /* a=1 */ 1; SELECT /* b=2 */ 2; SELECT /* c=3 */ 3";
  DigestResult r = Digest(s, kMysql | kTruncateMultiStmt);
  EXPECT_EQ(r.digest, "select ?;...");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  s = "SELECT /* a=1 */ 1; SELECT /* b=2 */ 2; SELECT /* c=3 */ 3";
  r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select ?; select ?; select ?");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.verb, "select");
  EXPECT_EQ(r.tags.size(), 3u);
}

TEST_F(Sections, CapAppliesPerChainedStatement) {
  SetMaxDigestLength(12);
  std::string s = "SELECT 1; SELECT 2; SHOW TABLES";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select ?; select ?; show tables");
  EXPECT_TRUE(r.truncated);
  SetMaxDigestLength(20);
  s = "SELECT a FROM t WHERE id = 123456";
  r = Digest(s, kMysql | kStripSelectColumnsOnTruncate);
  EXPECT_EQ(r.digest, "select a from t");
  s = "SELECT a, b, c, d, e FROM t";
  SetMaxDigestLength(1000);
  EXPECT_EQ(Digest(s, kMysql | kStripSelectColumnsOnTruncate).digest, "select a, b, c, d, e from t");
}

TEST_F(Sections, StopWords) {
  SetStopwords({" from"});
  std::string s = "SELECT a FROM t WHERE id = 1";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select a from");
  EXPECT_EQ(r.verb, "select");
  SetStopwords({"x", " where "});
  s = "SELECT a FROM t WHERE id = 1";
  EXPECT_EQ(Digest(s, kMysql).digest, "select a from t where ");
  // Each chained statement is cut by its own stop words first.
  SetStopwords({" where "});
  s = "SELECT 1; SELECT a FROM t WHERE b = 1";
  EXPECT_EQ(Digest(s, kMysql).digest, "select ?; select a from t where");
}

TEST_F(Sections, StopWordsAndTriggersOverChainedStatements) {
  // Each chained statement is cut by the stop words found from its start on,
  // from the last statement out, and searches the triggers in the rest of
  // the statement (within its cap).
  SetStopwords({"; s"});
  EXPECT_EQ(D("SELECT 1; SELECT 2; SELECT 3"), "select ?; s");
  SetStopwords({" b", "x"});
  EXPECT_EQ(D("SELECT a b; SELECT x; SELECT b"), "select a b");
  EXPECT_EQ(D("SELECT a; SELECT a b x; SELECT c"), "select a; select a b");
  SetStopwords({"?;"});
  EXPECT_EQ(D("SELECT 1;SELECT 2;;SELECT 3"), "select ?;");
  SetStopwords({"c; ", "? "});
  EXPECT_EQ(D("SELECT c; SELECT 1 ; x"), "select c; ");
  SetStopwords({});
  SetDigestFlagTriggers(kStripSelectColumns, {"from big"});
  EXPECT_EQ(D("SELECT a, b, c, d, e FROM big; SELECT a, b, c, d, e FROM x; SELECT a, b, c, d, e FROM big; "
              "SELECT a, b, c, d, e FROM y"),
            "select <columns> from big; select <columns> from x; select <columns> from big; "
            "select a, b, c, d, e from y");
  SetMaxDigestLength(40);
  std::string s = "SELECT a, b, c, d, e FROM x; SELECT a, b, c, d, e FROM yyyyyyyyyyy; SELECT 1 FROM big";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select <columns> from x; select <columns> from yyyyyyyyyyy; select ? from big");
  EXPECT_TRUE(r.truncated);
}

TEST_F(Sections, TriggersAddFlags) {
  SetDigestFlagTriggers(kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns, {" FROM big"});
  EXPECT_EQ(D("SELECT a, b, c, d, e FROM   Big WHERE x = 1"), "select <columns> from big where x=?");
  EXPECT_EQ(D("SELECT a, b, c, d, e FROM small"), "select a, b, c, d, e from small");
  // The flags reach subqueries.
  EXPECT_EQ(D("SELECT x FROM big WHERE y IN (SELECT a, b, c, d, e FROM u)"),
            "select x from big where y in (select <columns> from u)");
  // A trigger anywhere in the text counts; a chained statement searches its own.
  EXPECT_EQ(D("SELECT a, b, c, d, e FROM x; SELECT a, b, c, d, e FROM big"),
            "select <columns> from x; select <columns> from big");
  EXPECT_EQ(D("SELECT a, b, c, d, e FROM big; SELECT a, b, c, d, e FROM x"),
            "select <columns> from big; select a, b, c, d, e from x");
}

TEST_F(Sections, ColumnRegexpsDecideAtTheSection) {
  ASSERT_TRUE(SetColumnStripRegexp("from", {"select"}).ok());
  EXPECT_EQ(D("SELECT a, b, c, d, e FROM t"), "select <columns> from t");
  ASSERT_TRUE(SetColumnStripRegexp("nomatch", {"select"}).ok());
  EXPECT_EQ(D("SELECT a, b, c, d, e FROM t"), "select a, b, c, d, e from t");
  ASSERT_TRUE(SetColumnStripRegexp("^insert into t", {"insert"}).ok());
  EXPECT_EQ(D("INSERT INTO t (a) VALUES (1)"), "insert into t (...)");
  EXPECT_EQ(D("INSERT INTO u (a) VALUES (1)"), "insert into u (a) values (?)");
  ASSERT_TRUE(SetTablesStripRegexp("join").ok());
  EXPECT_EQ(D("SELECT a FROM t1 JOIN t2 ON t1.a = t2.b"), "select a from <tables: t?, t?>");
  EXPECT_EQ(D("SELECT a FROM t1, t2 WHERE t1.a = t2.b"), "select a from t?, t? where t?.a=t?.b");
  ASSERT_TRUE(SetWhereClauseStripRegexp("secret").ok());
  EXPECT_EQ(D("SELECT a FROM t WHERE secret = 1 AND b = 2"), "select a from t where <conditions>");
  EXPECT_EQ(D("SELECT a FROM t WHERE public = 1 AND b = 2"), "select a from t where public=? and b=?");
}

TEST_F(Sections, InsertCutReportsNotTruncated) {
  SetMaxDigestLength(30);
  std::string s = "INSERT INTO t (a, b) VALUES (1, 2), (3, 4), (5, 6), (7, 8)";
  DigestResult r = Digest(s, kMysql | kStripInsertColumns);
  EXPECT_EQ(r.digest, "insert into t (...)");
  EXPECT_EQ(r.verb, "insert");
  EXPECT_FALSE(r.truncated);
}

TEST_F(Sections, SubqueryPastTheCapIsCutAtABlank) {
  SetMaxDigestLength(40);
  std::string s = "SELECT a FROM t WHERE b = (SELECT c FROM u WHERE d = 1)";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select a from t where b=(select c from u");
  EXPECT_TRUE(r.truncated);
  // "select" itself crossing the cap is taken back with the '(' before it.
  SetMaxDigestLength(30);
  s = "SELECT a FROM t WHERE b = (SELECT c FROM u WHERE d = 1)";
  EXPECT_EQ(Digest(s, kMysql).digest, "select a from t where b=");
  s = "SELECT (SELECT c FROM uuuuuuuuuuuuuuuuuuuuuuu)";
  r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select (select c from");
  EXPECT_TRUE(r.truncated);
}

TEST_F(Sections, DeepNestingEndsTheDigest) {
  std::string s;
  for (int i = 0; i < 10000; i++) s += "(select ";
  s += "1";
  for (int i = 0; i < 10000; i++) s += ")";
  DigestResult r = Digest(s, kMysql | kNoLengthCap);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.digest.size(), s.size());
  EXPECT_EQ(r.digest.substr(0, 16), "(select (select ");
  // A modest nesting digests fully.
  s = "SELECT 1 FROM t WHERE a IN (SELECT b FROM u WHERE c IN (SELECT d FROM v WHERE e = (SELECT 2)))";
  r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select ? from t where a in (select b from u where c in (select d from v where e=(select ?)))");
  EXPECT_FALSE(r.truncated);
}

TEST_F(Sections, SubqueryParenthesisNeverOverwritesUnreadText) {
  // A placeholder can make a subquery's digest as long as its text with the
  // closing parenthesis; the parenthesis is then left out rather than written
  // over the bytes still to be read.
  ExpectDigests({
      {"SELECT * FROM (SELECT a FROM t WHERE bbbbb = 123) x", kWhere,
       "select * from (select a from t where <conditions> x"},
      {"SELECT * FROM (SELECT a FROM t WHERE bbbbb = 1234) x", kWhere,
       "select * from (select a from t where <conditions>) x"},
      // An open CASE in a subquery folds only when text follows it before
      // the parenthesis.
      {"SELECT (SELECT CASE) x", kCase, "select (select case) x"},
      {"SELECT (SELECT CASE 1) x", kCase, "select (select case~) x"},
      // A chained statement's digest may use what the statement before it
      // saved; a quoted name left open at the end then keeps its bytes, but
      // not the blanks that stand for the saved ones.
      {" ;(SELECT WHERE           a)`", kWhere, ";(select where <conditions>)`"},
      {" ;(SELECT WHERE           a)`bc ", kWhere, ";(select where <conditions>)`bc"},
  });
}

TEST_F(Sections, NestingBoundEndsTheDigestAtTheInnermostSubquery) {
  // Past the bound nothing more is read or written, at any level: no
  // parenthesis is added for the subqueries left open, and the enclosing
  // statements end where their subqueries started.
  auto nest = [](int levels, std::string_view open, std::string_view tail) {
    std::string s;
    for (int i = 0; i < levels; i++) s += open;
    return s + std::string(tail);
  };
  struct Case {
    std::string statement;
    std::string digest;
  };
  const Case cases[] = {
      {nest(121, "SELECT a FROM t WHERE a IN (", "1" + std::string(121, ')')),
       nest(101, "select a from t where a in (", "")},
      {nest(130, "SELECT a IN (SELECT b (", "1" + std::string(260, ')')),
       nest(50, "select a in (select b (", "select a in (")},
      // A chained statement inside a subquery counts its own subqueries on
      // top of the enclosing ones.
      {nest(30, "(SELECT ", "x;" + nest(90, "(SELECT ", "y")), nest(30, "(select ", "x;") + nest(70, "(select ", "(select")},
  };
  for (const Case& k : cases) {
    std::string s = k.statement;
    DigestResult r = Digest(s, kMysql | kNoLengthCap);
    EXPECT_EQ(r.digest, k.digest) << k.statement.substr(0, 60);
    EXPECT_TRUE(r.truncated);
  }
}

TEST_F(Sections, AdversarialInputsFinish) {
  std::string s(1 << 20, ';');
  EXPECT_EQ(Digest(s, kMysql).digest, "");
  s.clear();
  for (int i = 0; i < 100000; i++) s += "SELECT 'x';";
  std::string expect;
  for (int i = 0; i < 100000; i++) expect += i ? ";select ?" : "select ?";
  EXPECT_EQ(Digest(s, kMysql).digest, expect);
  s.clear();
  for (int i = 0; i < 100000; i++) s += "SELECT 'x';";
  EXPECT_EQ(Digest(s, kMysql | kTruncateMultiStmt).digest, "select ?;...");
}

}  // namespace
}  // namespace zq::core::digest
