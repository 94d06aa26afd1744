/*
 * Checks what the setters leave behind, mostly by reading the shared settings object right after a
 * call and otherwise by digesting a statement. Failed calls matter as much as successful ones,
 * because some setters keep the old value and others drop it. Within a test the steps build on
 * each other, so their order matters.
 */
#include "core/digest/settings.h"

#include "core/digest/internal.h"
#include "core/digest/test_util.h"

namespace zq::core::digest {
namespace {

using Settings = DigestTest;

TEST(DelimitersFlag, PadsToTwoBytesAndRefusesMore) {
  delimitersFlag f;
  EXPECT_EQ(f.String(), "= ");
  EXPECT_TRUE(f.Set("=:").ok());
  EXPECT_EQ(f.String(), "=:");
  EXPECT_TRUE(f.Set("=").ok());
  EXPECT_EQ(f.String(), "= ");
  EXPECT_TRUE(f.Set("").ok());
  // An empty text pads both bytes with blanks; it does not bring back the "= " default.
  EXPECT_EQ(f.String(), "  ");
  base::Error err = f.Set("=::");
  EXPECT_EQ(err.text(), "too many delimiters provided");
  EXPECT_EQ(f.String(), "  ");
}

TEST_F(Settings, ColumnRegexpStopsAtTheFirstUnsupportedVerb) {
  base::Error err = SetColumnStripRegexp("x", {"select", "delete", "update"});
  EXPECT_EQ(err.text(), "unsupported verb: delete");
  auto& s = internal::settings();
  // "select" was compiled before "delete" ended the loop, and "update" was never reached.
  EXPECT_NE(s.column_re[internal::kSelectVerb], nullptr);
  EXPECT_EQ(s.column_re[internal::kUpdateVerb], nullptr);

  EXPECT_TRUE(SetColumnStripRegexp("y").ok());
  for (auto& re : s.column_re) ASSERT_NE(re, nullptr);
  EXPECT_FALSE(SetColumnStripRegexp("(", {"insert"}).ok());
  // The "y" stored above is gone: the failed compile replaced it with null.
  EXPECT_EQ(s.column_re[internal::kInsertVerb], nullptr);
  EXPECT_TRUE(SetColumnStripRegexp("").ok());
  for (auto& re : s.column_re) EXPECT_EQ(re, nullptr);
}

TEST_F(Settings, BadTablesOrWhereRegexpKeepsThePreviousOne) {
  ASSERT_TRUE(SetTablesStripRegexp("a").ok());
  ASSERT_TRUE(SetWhereClauseStripRegexp("b").ok());
  EXPECT_FALSE(SetTablesStripRegexp("(").ok());
  EXPECT_FALSE(SetWhereClauseStripRegexp("[").ok());
  EXPECT_EQ(internal::settings().tables_re->pattern(), "a");
  EXPECT_EQ(internal::settings().where_re->pattern(), "b");
}

TEST_F(Settings, TriggersAreNormalisedAndNeedFlags) {
  SetDigestFlagTriggers(0x40000, {"  FROM   Big ", "", "\t"});
  auto& s = internal::settings();
  // The empty trigger is dropped, but the tab folds to one blank and is kept, since nothing is
  // trimmed.
  EXPECT_EQ(s.triggers, (std::vector<std::string>{" from big ", " "}));
  EXPECT_EQ(s.trigger_flags, 0x40000u);
  // Zero flags return after the clearing and before the loop, so "x" is not stored.
  SetDigestFlagTriggers(0, {"x"});
  EXPECT_TRUE(s.triggers.empty());
  EXPECT_EQ(s.trigger_flags, 0u);
  SetDigestFlagTriggers(0x20, {""});
  EXPECT_TRUE(s.triggers.empty());
  EXPECT_EQ(s.trigger_flags, 0u);
}

TEST_F(Settings, PreserveRegexpStarProtectsEverything) {
  EXPECT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_TRUE(internal::settings().preserve_all);
  EXPECT_EQ(internal::settings().preserve_re, nullptr);
  EXPECT_FALSE(SetPreserveLiteralRegexp("(").ok());
  // The failed call had already replaced the "*" setting.
  EXPECT_FALSE(internal::settings().preserve_all);
  EXPECT_EQ(internal::settings().preserve_re, nullptr);
}

// The expressions are RE2 in UTF-8 mode: a class with one non-ASCII character
// matches its two bytes as one character.
TEST_F(Settings, RegexpsAreUtf8) {
  base::Error err;
  auto re = internal::Compile("^caf[\xC3\xA9]1$", &err);
  ASSERT_TRUE(err.ok());
  // The literal is split so that the hex escape does not take in the digit 1. Matching byte by
  // byte, the class would cover only one of the two bytes and the full match would fail.
  EXPECT_TRUE(RE2::FullMatch("caf\xC3\xA9" "1", *re));
  // Through the digester: the protected quoted name keeps its digit.
  ASSERT_TRUE(SetPreserveLiteralRegexp("caf[\xC3\xA9]1").ok());
  // The unprotected t2 shows that digits are otherwise replaced.
  EXPECT_EQ(D("SELECT `caf\xC3\xA9" "1` FROM t2"), "select `caf\xC3\xA9" "1` from t?");
}

TEST_F(Settings, DenyAndAllowSets) {
  SetDenylistedTags({"k", ""});
  std::string s = "SELECT /*k=v*/ 1";
  EXPECT_TRUE(Digest(s, kMysql).tags.empty());
  // Names are compared after normalisation, so a name in capitals never matches.
  SetDenylistedTags({"K"});
  s = "SELECT /*K=v*/ 1";
  EXPECT_EQ(Digest(s, kMysql).tags, (std::vector<Tag>{{"k", "v"}}));
  // The empty name is ignored; "k" then joins "K" in the set and matches the lowered tag name.
  AddDenylistedTag("");
  AddDenylistedTag("k");
  s = "SELECT /*K=v*/ 1";
  EXPECT_TRUE(Digest(s, kMysql).tags.empty());
  SetAllowlistedTags({"b"});
  s = "/* a=1 b=2 */ SELECT 1";
  // Once the allow set has a name, the deny set is no longer consulted, and a=1 is dropped for not
  // being listed.
  EXPECT_EQ(Digest(s, kMysql).tags, (std::vector<Tag>{{"b", "2"}}));
}

}  // namespace
}  // namespace zq::core::digest
