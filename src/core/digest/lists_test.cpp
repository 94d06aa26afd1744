/*
 * Checks how the digester shortens lists: IN lists, VALUES rows, FIELD arguments and repeated
 * parenthesised groups. Table rows go through D and compare only the digest, while the cap and tag
 * tests call Digest to see the truncated flag and the tags as well.
 */
#include "core/digest/test_util.h"

namespace zq::core::digest {
namespace {

using Lists = DigestTest;

// Literals in a list merge into one "?", but names stay, and a literal next to a name leaves just
// its comma: (x, 1) gives (x,). A lone word of hex letters such as cafe disappears altogether.
// Nested tuples keep a "?" for each value.
TEST_F(Lists, Table) {
  struct Case {
    std::string stmt;
    std::string digest;
  } cases[] = {
      {"SELECT a FROM t WHERE id IN (1, 2, 3)", "select a from t where id in (?)"},
      {"SELECT a FROM t WHERE id IN (1)", "select a from t where id in (?)"},
      {"SELECT a FROM t WHERE c IN (x, y)", "select a from t where c in (x,y)"},
      {"SELECT a FROM t WHERE c IN (x, 1)", "select a from t where c in (x,)"},
      {"SELECT a FROM t WHERE c IN (NULL)", "select a from t where c in (?)"},
      {"SELECT a FROM t WHERE c IN (user12)", "select a from t where c in (user?)"},
      {"SELECT a FROM t WHERE c IN (SELECT b FROM u)", "select a from t where c in (select b from u)"},
      {"INSERT INTO t (a, b) VALUES (1, 2), (3, 4)", "insert into t (a, b) values (?)"},
      {"INSERT INTO t VALUES (1),(2) ON DUPLICATE KEY UPDATE a=VALUES(a)",
       "insert into t values (?) on duplicate key update a=values(?)"},
      {"SELECT FIELD(a, 'x', 'y'), b FROM t", "select field(?), b from t"},
      {"INSERT INTO t VALUES ()", "insert into t values ()"},
      {"SELECT a FROM t WHERE c IN (cafe)", "select a from t where c in ()"},
      {"SELECT a FROM t WHERE c IN ((1,2),(3,4))", "select a from t where c in ((?,?),(?,?))"},
      {"SELECT * FROM t WHERE a in('x', \"y\", -1, 2.5, ?, `Col1`)", "select * from t where a in(`col?`)"},
      {"SELECT * FROM t WHERE a IN (/* k=v */ 1, 2) AND b = 1", "select * from t where a in (?) and b=?"},
      {"SELECT * FROM t WHERE a IN (a+1)", "select * from t where a in (a)"},
      {"SELECT * FROM t WHERE a IN (a*2)", "select * from t where a in (a*)"},
      {"SELECT * FROM join(1, 2)", "select * from join(?, ?)"},
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b');", "insert into t values (?)"},
      {"INSERT INTO t VALUES (1), (2), x", "insert into t values (?), x"},
      {"INSERT INTO t VALUES ( ) , ( )", "insert into t values ()"},
      {"SELECT FIELD(a, 1), 2", "select field(?), ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.stmt), c.digest) << c.stmt;
}

// Groups are compared after their literals are folded, so (a=1 AND b=2) and (a=3 AND b=4) count as
// equal. Only neighbours collapse: in the a, b, a case the groups alternate and all three stay.
TEST_F(Lists, RepeatedGroupsKeepTwo) {
  EXPECT_EQ(D("x (a=1) or (a=1) or (a=1) or (a=1)"), "x (a=?) or (a=?)");
  EXPECT_EQ(D("x (a=1) or (a=1)"), "x (a=?) or (a=?)");
  EXPECT_EQ(D("SELECT * FROM t WHERE (a=1 AND b=2) OR (a=3 AND b=4) OR (a=5 AND b=6)"),
            "select * from t where (a=? and b=?) or (a=? and b=?)");
  EXPECT_EQ(D("x (a=1) or (b=1) or (a=1)"), "x (a=?) or (b=?) or (a=?)");
}

// The list opens at byte 28, so a cap of 40 ends the input after "1, 2, 3, 4,". The values read so
// far still give their "?", but the closing parenthesis lies past the cap and is not added.
TEST_F(Lists, InListCutByTheCapKeepsItsPlaceholder) {
  SetMaxDigestLength(40);
  std::string s = "SELECT a FROM t WHERE id IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select a from t where id in (?");
  EXPECT_TRUE(r.truncated);
}

// Comments inside a row and after the last one must not stop the rows from merging, and their tags
// come back in statement order.
TEST_F(Lists, TagsInsideLists) {
  std::string s = "INSERT INTO t VALUES (1 /* a=1 */), (2) /* b=2 */";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "insert into t values (?)");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace zq::core::digest
