/*
 * Compares the MySQL entry points with the core digester, which is handed the expected flag word
 * explicitly. The tests share the stored word and the digest settings, so the fixture resets both
 * before and after each test. Inequality checks come first where a flag must matter, since equal
 * results would otherwise prove nothing.
 */
#include "agents/proto/mysql/mysql.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/settings.h"

namespace zq::agents::proto::mysql {
namespace {

using core::digest::kMysql;
using core::digest::kNoLengthCap;

// A statement whose digest depends on the "mysql" bit (double quotes are
// strings in MySQL, names elsewhere) and, under a short cap, on the cap.
const std::string kStatement = R"(SELECT "secret", col_1 FROM some_table WHERE id = 42 AND name = 'x')";

// The "|T" suffix brings truncation into the comparison: equal texts with different truncated
// flags do not match.
std::string Text(const core::digest::DigestResult& r) { return std::string(r.digest) + (r.truncated ? "|T" : ""); }

// s is taken by value because the digester works in place: the call gets a writable copy and
// kStatement stays as it was.
std::string Core(uint32_t word, std::string s = kStatement) {
  return Text(core::digest::Digest(s, word));
}

std::string Ours(std::string s = kStatement) {
  return Text(Digest(s));
}

std::string Tweaked(uint32_t add, uint32_t remove, std::string s = kStatement) {
  return Text(TweakedDigest(s, add, remove));
}

class MysqlDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::digest::ResetDigestSettings();
    SetFlagWord(kMysql);
  }
  void TearDown() override {
    core::digest::ResetDigestSettings();
    SetFlagWord(kMysql);
  }
};

TEST_F(MysqlDigest, TheWordAtLoadIsTheMysqlBitAlone) {
  EXPECT_EQ(FlagWord(), kMysql);
  ASSERT_NE(Core(kMysql), Core(0));  // the statement tells the two apart
  EXPECT_EQ(Ours(), Core(kMysql));
}

TEST_F(MysqlDigest, TweaksAddAndRemoveBitsWithRemovalWinning) {
  core::digest::SetMaxDigestLength(30);
  ASSERT_NE(Core(kMysql), Core(kMysql | kNoLengthCap));  // the cap matters here
  struct Case {
    const char* name;
    // word is (kMysql | add) & ~remove; with kNoLengthCap on both sides the bit is set, then
    // cleared, which leaves kMysql.
    uint32_t add, remove, word;
  } cases[] = {
      {"nothing", 0, 0, kMysql},
      {"lifts the cap", kNoLengthCap, 0, kMysql | kNoLengthCap},
      {"removal wins", kNoLengthCap, kNoLengthCap, kMysql},
      {"drops the mysql bit", 0, kMysql, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tweaked(c.add, c.remove), Core(c.word)) << c.name;
  }
  EXPECT_EQ(Tweaked(kNoLengthCap, kNoLengthCap), Ours());
}

TEST_F(MysqlDigest, UsesTheWordTheSetUpStored) {
  const std::string two = "SELECT a FROM t WHERE b = 1; DELETE FROM t";
  const uint32_t word = kMysql | core::digest::kTruncateMultiStmt;
  SetFlagWord(word);
  EXPECT_EQ(FlagWord(), word);
  ASSERT_NE(Core(word, two), Core(kMysql, two));
  EXPECT_EQ(Ours(two), Core(word, two));
  // The tweak starts from the stored word, so removing kTruncateMultiStmt from it leaves kMysql
  // alone.
  EXPECT_EQ(Tweaked(0, core::digest::kTruncateMultiStmt, two), Core(kMysql, two));
}

}  // namespace
}  // namespace zq::agents::proto::mysql
