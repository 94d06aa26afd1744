// The patterns over statements with bytes that are not UTF-8: each such byte
// is one character (U+FFFD) for every pattern, as for the rest of the system.
#include <functional>

#include "core/digest/settings.h"
#include "core/digest/test_util.h"

namespace zq::core::digest {
namespace {

using Patterns = DigestTest;

// The column, table and WHERE patterns see normalised text: "where [^ =]+=" matches although the
// statement has a blank before its "=". The preserve pattern sees the statement's own bytes, and
// only what it covers is kept: "col.[0-9]" protects col, the odd byte and the 1 of "12", so the 2
// still becomes "?".
TEST_F(Patterns, EachByteThatIsNotUtf8IsOneCharacter) {
  struct Case {
    const char* what;
    std::function<base::Error()> set;
    // Literals are split after some escapes because a C++ hex escape takes in every hex digit that
    // follows; unsplit, "\xe9" and "12" would be read as one escape.
    std::string stmt;
    std::string digest;
  } cases[] = {
      {"Latin-1 columns", [] { return SetColumnStripRegexp("^select [^ ]+, [^ ]+ from", {"select"}); },
       "SELECT nom\xe9_complet, pr\xe9nom_usuel FROM t", "select <columns> from t"},
      // The name ends at the byte, as at any character that is not a letter.
      {"a Latin-1 table", [] { return SetTablesStripRegexp("from [^ ]+ join"); },
       "SELECT a FROM caf\xe9s JOIN t2 ON a = b", "select a from <tables: caf, t?>"},
      {"a Latin-1 WHERE expression", [] { return SetWhereClauseStripRegexp("where [^ =]+="); },
       "SELECT a FROM t WHERE r\xe9sum\xe9 = 1 AND b = 2", "select a from t where <conditions>"},
      {"a Latin-1 word kept", [] { return SetPreserveLiteralRegexp("(?i)caf.[0-9]+"); },
       "SELECT caf\xe9" "12 FROM t", "select caf\xe9" "12 from t"},
      {"a Latin-1 quoted name kept", [] { return SetPreserveLiteralRegexp("caf.[0-9]+"); },
       "SELECT `caf\xe9" "12`", "select `caf\xe9" "12`"},
      {"a chained statement", [] { return SetPreserveLiteralRegexp("(?i)caf.[0-9]+"); },
       "SELECT \xe9" "1; SELECT caf\xe9" "12, caf\xe9" "3 FROM t", "select \xe9?; select caf\xe9" "12, caf\xe9" "3 from t"},
      {"a lone continuation byte", [] { return SetPreserveLiteralRegexp("(?i)x.[0-9]"); },
       "SELECT x\x80" "1 FROM t", "select x\x80" "1 from t"},
      {"offsets past replaced bytes", [] { return SetPreserveLiteralRegexp("(?i)col.[0-9]"); },
       "SELECT \xff\xfe col\xe9" "12, col\xc3\xa9" "34, col56 FROM t", "select \xff\xfe col\xe9" "1?, col\xc3\xa9" "3?, col56 from t"},
      {"a sequence cut at the end", [] { return SetWhereClauseStripRegexp("and caf[^ ]"); },
       "SELECT a FROM t WHERE b = 1 AND caf\xc3", "select a from t where <conditions>"},
      {"U+FFFD in the pattern", [] { return SetWhereClauseStripRegexp("where caf\\x{FFFD}\\x{FFFD}="); },
       "SELECT a FROM t WHERE caf\xe9\xe8 = 1 AND b = 2", "select a from t where <conditions>"},
      {"the insert columns", [] { return SetColumnStripRegexp("^insert into [^ ]+ \\(", {"insert"}); },
       "INSERT INTO caf\xe9 (a) VALUES (1)", "insert into caf\xe9 (...)"},
  };
  for (const auto& c : cases) {
    // Each kind of pattern is a separate setting, so without the reset one case's table or WHERE
    // pattern would stay active in the next.
    ResetDigestSettings();
    // The setters return an error that tests true on failure; a rejected pattern ends the test at
    // once.
    ASSERT_FALSE(c.set()) << c.what;
    EXPECT_EQ(D(c.stmt), c.digest) << c.what;
  }
}

// Counterpart of the table above: bytes that form a valid sequence are one character, and it is
// not U+FFFD.
TEST_F(Patterns, ValidUtf8MatchesAsBefore) {
  // A negated class takes a whole character, never a byte of one.
  ASSERT_FALSE(SetPreserveLiteralRegexp("(?i)caf[^x][0-9]"));
  // [^x] takes both bytes of the accented letter and [0-9] takes the 1, so only the 2 is folded.
  // Had the class taken one byte, the digit could not have matched next.
  EXPECT_EQ(D("SELECT caf\xc3\xa9" "12 FROM t"), "select caf\xc3\xa9" "1? from t");
  ASSERT_FALSE(SetWhereClauseStripRegexp("where caf\\x{FFFD}="));
  // The WHERE clause stays because a valid accented letter does not match \x{FFFD}, unlike the
  // stray bytes in the table above.
  EXPECT_EQ(D("SELECT a FROM t WHERE caf\xc3\xa9 = 1 AND b = 2"), "select a from t where caf\xc3\xa9=? and b=?");
}

}  // namespace
}  // namespace zq::core::digest
