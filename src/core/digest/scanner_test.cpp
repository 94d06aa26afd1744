/*
 * Runs statements through the digester and compares the text that comes out: literals and digits
 * turn into "?", letters are lowered, blanks shrink and comments vanish, as the dialect flags
 * decide. Plain rows go through ExpectDigests, while tests that look at truncation or at the
 * buffer call Digest directly. The cap, the triggers and the preserve expression are process-wide
 * settings, so a setter acts on the calls after it until it is called again.
 */
#include "core/digest/test_util.h"

namespace zq::core::digest {
namespace {

using Scanner = DigestTest;

struct Case {
  std::string stmt;
  std::string digest;
  // Rows that leave this out run as MySQL; an explicit 0 means no dialect at all.
  uint32_t flags = kMysql;
};

void ExpectDigests(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(D(c.stmt, c.flags), c.digest) << c.stmt << " flags " << std::hex << c.flags;
}

// One or two samples of each token kind; the tests below take the kinds one by one.
TEST_F(Scanner, TokenTable) {
  ExpectDigests({
      {"SELECT * FROM t WHERE a = 'x' AND b = \"y\"", "select * from t where a=? and b=?"},
      {"SELECT 'a' 'b', N'c', _utf8'd', X'0F', b'01'", "select ?, ?, ?, ?, ?"},
      {"SELECT 1.5e-3, .5, 0x1F, -7", "select ?, ?, ?, ?"},
      {"SELECT t.5, x .5", "select t.?, x ?"},
      {"SELECT a FROM t -- note", "select a from t"},
      {"SELECT a # note", "select a"},
      {"SELECT a--1", "select a-?"},
      {"SHOW /*!50003 GLOBAL*/ STATUS", "show /*!? global*/ status"},
      {"SELECT /*!99999 x*/ 1", "select ?"},
      {"SELECT 'it\\'s'", "select ?"},
      {"SELECT x 'abc", "select x ?"},
      {"   \t\n\xA0 ", ""},
      {"", ""},
  });
}

// A run of mixed whitespace, control bytes included, becomes a single blank.
TEST_F(Scanner, Whitespace) {
  ExpectDigests({
      // 0xA0 is whitespace, other bytes above 0x7F are not.
      {"SELECT\xA0\xA0" "a\x01\x1F" "b", "select a b"},
      {"SELECT \xC3\xA9", "select \xC3\xA9"},
      {"a\r\n\t\v\fb", "a b"},
  });
}

// Neighbouring literals merge into one "?", even with different quotes. A prefix such as _utf8
// belongs to the literal only when a quote follows; otherwise it is a word whose digit folds.
// Trailing text such as x shows that the scanner found the right closing quote.
TEST_F(Scanner, Strings) {
  ExpectDigests({
      {"SELECT 'it''s'", "select ?"},
      {"SELECT 'a' \"b\" 'c', 1", "select ?, ?"},
      {"SELECT 'a\\\\' , 'b'", "select ? , ?"},
      {"SELECT 'a\\\\\\'b' x", "select ? x"},
      {"SELECT _latin1 'x', _utf8mb4\"y\"", "select ?, ?"},
      {"SELECT _utf8 x", "select _utf? x"},
      {"SELECT n'x', B'1', x'ff', e'x'", "select ?, ?, ?, e?"},
      // Without a dialect only single quotes delimit strings.
      {"SELECT 'a', \"b\"", "select ?, \"b\"", 0},
      // With ANSI quotes the double quote delimits names.
      {"SELECT \"Col1\", 'x'", "select \"col?\", ?", kMysql | kAnsiQuotes},
      {"SELECT 'a' \"b\"", "select ? \"b\"", kMysql | kAnsiQuotes},
      {"SELECT [T1], 'it''s'", "select [t?], ?", kMssql},
      {"SELECT 'it''s' x", "select ? x", kPgsql},
      {"SELECT E'a\\'b' x", "select ? x", kPgsql},
  });
}

// A version comment is kept as code when five digits from 10000 to 89999 and a blank follow the
// "!". The rows on both sides of each bound, and "50000x" without the blank, pin this.
TEST_F(Scanner, VersionComments) {
  ExpectDigests({
      {"/*!40101 SET x=1*/", "/*!? set x=?*/"},
      {"SELECT /*!5.7 x*/ 1", "select ?"},
      {"SELECT /*!50000x*/ 1", "select ?"},
      {"SELECT /*!10000 a.b*/ 1", "select /*!? a.b*/ ?"},
      {"SELECT /*!89999 x*/ 1", "select /*!? x*/ ?"},
      {"SELECT /*!09999 x*/ 1", "select ?"},
      {"SELECT /*!90000 x*/ 1", "select ?"},
      // Too short to hold a version: an ordinary comment.
      {"/*!50000 */", ""},
      // Without "mysql" it is a comment.
      {"/*!50000 SET x=1*/", "", 0},
      {"SELECT a*/", "select a*/"},
  });
}

// In MySQL "--" needs whitespace or the end of the text after it, while kMssql takes "--c" as
// well. The comment swallows its newline and the blanks after it, so "a-- c" joins the next word,
// giving "afrom".
TEST_F(Scanner, LineComments) {
  ExpectDigests({
      {"SELECT a -- c\nFROM t", "select a from t"},
      {"SELECT a-- c\n  FROM t", "select afrom t"},
      {"SELECT a --", "select a"},
      {"SELECT a --\tx", "select a"},
      {"SELECT 1 # c\r\n, 2", "select ? , ?"},
      {"SELECT a --c", "select a --c"},
      {"SELECT a --c\nb", "select a b", kMssql},
      {"SELECT a # c\nb", "select a # c b", 0},
  });
}

// Whether a minus sign is folded into the number depends on what comes before it: "x = -5" loses
// it, "a-5" and "x=? -1" keep it. Hex letters after a digit count as part of the number, so "1abc"
// is one "?" but "1ex" leaves the x.
TEST_F(Scanner, Numbers) {
  ExpectDigests({
      {"x = -5", "x=?"},
      {"a-5", "a-?"},
      {"a -5", "a ?"},
      {"a - 5", "a - ?"},
      {"(a)-1", "(a)?"},
      {"x=? -1", "x=? -?"},
      {"SELECT +1, 1e5, 1E+5, 1e, 2.", "select ?, ?, ?, ?, ?"},
      {"SELECT 0X1F, 0x1g, 0b101, 0b", "select ?x?, ?x?g, ?, ?"},
      {"SELECT 1abc, 123_x, 1ex", "select ?, ?_x, ?x"},
      {"SELECT 1.5.3", "select ?.?"},
      {"SELECT - 5, --1", "select - ?, -?"},
      {"SELECT a$1", "select a$?"},
      {"SELECT $1", "select ?", kMysql | kDropDollarBeforeNumber},
  });
}

// A word, or its part after an underscore, that has only hex characters and a digit folds whole:
// "fade1" gives "?" and "a_b1" gives "a_?". kSpareHex folds just the digits. NULL folds after "="
// or under kAllNulls, yet stays after IS NOT. The match on "true" also works at the end of a
// longer word, hence "cons?".
TEST_F(Scanner, Words) {
  ExpectDigests({
      {"Table1", "table?"},
      {"tbl2021", "tbl?"},
      {"user_0a1b", "user_?"},
      {"fade1", "?"},
      {"a1b2", "?"},
      {"x1y2", "x?y?"},
      {"utf8mb4", "utf?mb?"},
      {"a_b1", "a_?"},
      {"user_deadbeef1", "user_?"},
      {"fade1", "fade?", kMysql | kSpareHex},
      {"a1b2", "a?b?", kMysql | kSpareHex},
      {"a_b1", "a_b?", kMysql | kSpareHex},
      {"WHERE a = NULL", "where a=?"},
      {"SELECT NULL", "select null"},
      {"SELECT NULL", "select ?", kMysql | kAllNulls},
      {"WHERE a IS NULL", "where a is null"},
      {"WHERE a IS NOT NULL", "where a is not null"},
      {"WHERE a IS NOT NULL", "where a is not null", kMysql | kAllNulls},
      {"x = TRUE", "x=?"},
      {"SELECT FALSE, true", "select ?, ?"},
      {"true", "true"},
      {"construe", "cons?"},
      {"SELECT $x", "select $x"},
  });
}

// A doubled backquote is part of the name and does not close it; a name without a closing quote is
// still copied.
TEST_F(Scanner, QuotedNames) {
  ExpectDigests({
      {"SELECT `Col1` FROM `Db`.`T2`", "select `col?` from `db`.`t?`"},
      {"FROM `Orders2021`", "from `orders?`"},
      {"SELECT `a``b c`", "select `a``b c`"},
      {"SELECT `A-B` x", "select `a-b` x"},
      {"SELECT `unterminated", "select `unterminated"},
  });
}

// Blanks around operators, dots and inside parentheses go, so "<  >" joins into "<>". A comma
// keeps the blank after it, and a lone "!" keeps both of its own.
TEST_F(Scanner, Punctuation) {
  ExpectDigests({
      {"a . b", "a.b"},
      {"a = b", "a=b"},
      {"a >= 1", "a>=?"},
      {"a != 1", "a!=?"},
      {"a := 1", "a:=?"},
      {"a <  > b", "a<>b"},
      {"a, b", "a, b"},
      {"a ! b", "a ! b"},
      {"@a := @@b", "@a:=@@b"},
      {"f( a )", "f(a)"},
  });
}

TEST_F(Scanner, PreserveExpression) {
  // "*" keeps the digits of every word; a quoted name then also keeps its capitals.
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_EQ(D("SELECT Col1 FROM T2"), "select col1 from t2");
  EXPECT_EQ(D("SELECT `Col1`, a$1"), "select `Col1`, a$1");
  ASSERT_TRUE(SetPreserveLiteralRegexp("(?i)col[0-9]+").ok());
  EXPECT_EQ(D("SELECT Col1 FROM T2"), "select col1 from t?");
  // Only Col12 is covered by the match; the 3 after the x is folded as usual.
  EXPECT_EQ(D("SELECT `Col12x3`"), "select `Col12x?`");
  // Matched against the statement's own bytes, anchored at the word.
  ASSERT_TRUE(SetPreserveLiteralRegexp("col").ok());
  // Lower-case "col" misses "Col1". "Col" below does match, but covers no digit, so the result is
  // the same.
  EXPECT_EQ(D("SELECT Col1 FROM T2"), "select col? from t?");
  ASSERT_TRUE(SetPreserveLiteralRegexp("Col").ok());
  EXPECT_EQ(D("SELECT Col1 FROM T2"), "select col? from t?");
  ASSERT_TRUE(SetPreserveLiteralRegexp("[a-z]+1").ok());
  EXPECT_EQ(D("SELECT x1 FROM xx1"), "select x1 from xx1");
  // The word starts at its first digit, where [a-z]+ cannot match.
  EXPECT_EQ(D("SELECT 1x1"), "select ?x?");
  // An empty match protects nothing; a match only counts at the word's start.
  ASSERT_TRUE(SetPreserveLiteralRegexp("z*").ok());
  EXPECT_EQ(D("SELECT a1"), "select a?");
  ASSERT_TRUE(SetPreserveLiteralRegexp("b1").ok());
  EXPECT_EQ(D("SELECT xb1"), "select xb?");
}

// WHERE takes bytes 16 to 20 and so crosses a cap of 20. The whole word goes, with the blank
// before it.
TEST_F(Scanner, CapTakesBackTheWordThatCrossesIt) {
  SetMaxDigestLength(20);
  std::string s = "SELECT a FROM t WHERE id = 123456";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select a from t");
  EXPECT_TRUE(r.truncated);
  // Digest has overwritten s, so the statement must be restored before the second call.
  s = "SELECT a FROM t WHERE id = 123456";
  r = Digest(s, kMysql | kNoLengthCap);
  EXPECT_EQ(r.digest, "select a from t where id=?");
  EXPECT_FALSE(r.truncated);
}

TEST_F(Scanner, CapBoundary) {
  std::string stmt = "SELECT abc";
  SetMaxDigestLength(static_cast<int64_t>(stmt.size()));
  std::string s = stmt;
  EXPECT_FALSE(Digest(s, kMysql).truncated);
  s = stmt + " ";
  // One trailing blank puts the input at 11 bytes against a cap of 10: the flag reports unread
  // input, even where the digest loses nothing.
  EXPECT_TRUE(Digest(s, kMysql).truncated);
  SetMaxDigestLength(0);
  s = stmt;
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "");
  EXPECT_FALSE(r.truncated);
  // A literal that starts before the cap is read to its end; its "?" stays.
  SetMaxDigestLength(8);
  s = "SELECT 'abcdefghij', 1";
  r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_TRUE(r.truncated);
}

TEST_F(Scanner, TriggerNormalisationFoldsLinesIntoOne) {
  std::string stmt = "SELECT 1 -- note\nFROM t";
  EXPECT_EQ(D(stmt), "select ? from t");
  // The trigger need not match: having one is enough to turn the newline into a blank before
  // scanning, and the "--" comment then runs to the end of the statement.
  SetDigestFlagTriggers(0x40000, {"nomatch"});
  EXPECT_EQ(D(stmt), "select ?");
}

TEST_F(Scanner, PgsqlPlaceholdersNeverPassTheReadPosition) {
  // "[?]", "[]" and " ?" can be longer than the text they stand for: what does
  // not fit before the unread bytes (or the buffer's end) is left out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT x array[1]", "select x array[?]"},
      {"SELECT x array [", "select x array[]"},
      {"SELECT x array[", "select x array["},
      {"SELECT x array[1", "select x array[?"},
      {"start_replication slot", "start_replication slot"},
      {"start_replication(x", "start_replication ?"},
      {"start_replication( 1", "start_replication ?"},
      {"start_replication(", "start_replication"},
  };
  // The blank in "array [" leaves room for "[]"; "array[" has none, so the "]" is dropped.
  // Likewise "(x" has the two bytes " ?" needs, and a lone "(" does not.
  for (const auto& [stmt, digest] : cases) {
    // A buffer of exactly the statement's size, so that a write past it shows.
    std::vector<char> buf(stmt.begin(), stmt.end());
    DigestResult r = Digest(buf, kPgsql);
    EXPECT_EQ(r.digest, digest) << stmt;
    EXPECT_LE(r.digest.size(), stmt.size()) << stmt;
  }
}

// The digest is a view into the caller's buffer, so it is valid only while that buffer lives and
// stays unchanged.
TEST_F(Scanner, DigestRewritesTheCallersBuffer) {
  std::string s = "SELECT   A FROM T";
  DigestResult r = Digest(s, kMysql);
  EXPECT_EQ(r.digest, "select a from t");
  EXPECT_EQ(static_cast<const void*>(r.digest.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(r.verb, "select");
}

}  // namespace
}  // namespace zq::core::digest
