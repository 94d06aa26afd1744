/*
 * Exercises comment tags and collected comment text, mostly through whole Digest calls, so that
 * delimiters, flags and the tag sets act together. A tag's name is normalised and looked up before
 * its value is normalised, and an empty result on either side drops the tag. The normaliser is
 * also called directly for its two forms.
 */
#include "core/digest/internal.h"
#include "core/digest/test_util.h"

namespace zq::core::digest {
namespace {

using Tags = DigestTest;

std::vector<Tag> TagsOf(std::string stmt, uint32_t flags = kMysql, std::string_view delimiters = {}) {
  return Digest(stmt, flags, delimiters).tags;
}

// Scanning resumes after each pair delimiter. In "a=b =c d=e" it resumes right on a '=', which
// ends the scan and loses d=e. In "a==b c=d" the doubled '=' is stepped over and c=d is still
// found. A '[' just before the name takes one closing ']' off the value.
TEST_F(Tags, FromBlockComments) {
  struct Case {
    std::string stmt;
    std::vector<Tag> tags;
  } cases[] = {
      {"/* app=billing user=batch */ SELECT 1", {{"app", "billing"}, {"user", "batch"}}},
      {"/*zqopts=sampleexplain*/ SELECT 1", {{"zqopts", "sampleexplain"}}},
      {"SELECT 1 /* App=Web-1 */", {{"app", "web_1"}}},
      {"/* a=b =c d=e */ SELECT 1", {{"a", "b"}}},
      {"/* a==b c=d */ SELECT 1", {{"c", "d"}}},
      {"/* x, y=1 */ SELECT 1", {{"y", "1"}}},
      {"/* [k=v] */ SELECT 1", {{"k", "v"}}},
      {"/* k= */ SELECT 1", {}},
      {"/* =v */ SELECT 1", {}},
      {"/*ab*/ SELECT 1", {}},
      {"/* -=x */ SELECT 1", {}},
      // In order of appearance, repeats kept.
      {"/* a=1 */ SELECT /* a=1 b=2 */ 1", {{"a", "1"}, {"a", "1"}, {"b", "2"}}},
      // Unterminated comments give no tags.
      {"SELECT 1 /* a=1", {}},
      // A value ends at the comment's end, less a final whitespace byte.
      {"SELECT /* a=x\t*/ 1", {{"a", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(TagsOf(c.stmt), c.tags) << c.stmt;
}

TEST_F(Tags, CallDelimitersReplaceTheProcessPairOnlyWhenTwoBytes) {
  EXPECT_EQ(TagsOf("/* a=1;b=2 */ SELECT 1", kMysql, "=;"), (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // One byte is not a pair, so "= " applies: the value runs to the blank as "1;b=2", and ';' and
  // '=' each become '_'.
  EXPECT_EQ(TagsOf("/* a=1;b=2 */ SELECT 1", kMysql, ";"), (std::vector<Tag>{{"a", "1_b_2"}}));
  ASSERT_TRUE(TagDelimiters().Set(":,").ok());
  EXPECT_EQ(TagsOf("/* a:1,b:2 */ SELECT 1"), (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(Tags, ComponentNormalisationOfNamesAndValues) {
  // The component form stops at '-', leaving "web". Its hex-looking tail "eb" is shorter than four
  // bytes, so it stays, and '_' marks the cut.
  EXPECT_EQ(TagsOf("/* host=web-server */ SELECT 1", kMysql | kDigestTagValues),
            (std::vector<Tag>{{"host", "web_"}}));
  // Only "db" precedes the '-', and it is hex-looking from its first byte in a text longer than
  // three, so the value is empty and the tag is dropped.
  EXPECT_TRUE(TagsOf("/* host=db-server-42 */ SELECT 1", kMysql | kDigestTagValues).empty());
  EXPECT_EQ(TagsOf("/* host=web-server */ SELECT 1"), (std::vector<Tag>{{"host", "web_server"}}));
  EXPECT_EQ(TagsOf("/* host=db-server-42 */ SELECT 1"), (std::vector<Tag>{{"host", "db_server_42"}}));
  EXPECT_EQ(TagsOf("/* app3=x */ SELECT 1", kMysql | kDigestTagNames), (std::vector<Tag>{{"app_", "x"}}));
}

// The component form cuts at the first digit or earlier, where a hex-looking tail begins: in
// "web01" the tail is "eb01", giving "w_". Without digits the tail must have four bytes, as in
// "user_deadbeef". "abc" survives by its length of three, while "cafe" comes out empty.
TEST(DigestValue, PlainAndComponentForms) {
  struct Case {
    std::string in;
    bool component;
    std::string out;
  } cases[] = {
      {"Foo-Bar", false, "foo_bar"},
      {"-x", false, "x"},
      {"x-", false, "x_"},
      {"a_-b", false, "a_b"},
      {"a--..b", false, "a_b"},
      {"host12", true, "host_"},
      {"app3", true, "app_"},
      {"web01", true, "w_"},
      {"user_deadbeef", true, "user_"},
      {"abc", true, "abc"},
      {"cafe", true, "" },
      {"12ab", true, ""},
      {"Batch:Job", true, "batch_job"},
      {"a b", true, "a_"},
      {"", true, ""},
      {"-x", true, ""},
      {"xyz", true, "xyz"},
      {"x1_", true, "x_"},
  };
  for (const auto& c : cases) {
    std::string t = c.in;
    // The bytes are rewritten in place, so the string must be cut to the returned length.
    t.resize(internal::digestValue(reinterpret_cast<uint8_t*>(t.data()), t.size(), c.component));
    EXPECT_EQ(t, c.out) << c.in << " component=" << c.component;
  }
}

TEST_F(Tags, CommentTextCollectsBlockComments) {
  struct Case {
    std::string stmt;
    std::string comments;
    std::string digest;
  } cases[] = {
      {"SELECT /* one */ 1 /*two*/", "/*  one two */", "select ?"},
      {"/* first comment */ SELECT /* second */ 1", "/*  first comment  second */", "select ?"},
      {"SELECT x /* abc", "/*  abc */", "select x"},
      {"SELECT 1 /**/ -- x\n # y\n /*!50000 z*/", "", "select ? /*!? z*/"},
      {"SELECT 1", "", "select ?"},
  };
  for (const auto& c : cases) {
    std::string s = c.stmt;
    DigestResult r = Digest(s, kMysql | kCollectComments);
    EXPECT_EQ(r.comments, c.comments) << c.stmt;
    EXPECT_EQ(r.digest, c.digest) << c.stmt;
  }
  // Without the flag nothing is collected; the comment-text call with no
  // dialect still finds the comments.
  std::string s = "SELECT /* one */ 1";
  EXPECT_EQ(Digest(s, kMysql).comments, "");
  s = "SELECT /* one */ 'x' # y";
  DigestResult r = Digest(s, kCollectComments);
  EXPECT_EQ(r.comments, "/*  one */");
  // With no dialect flag '#' does not open a comment, so "# y" stays in the digest.
  EXPECT_EQ(r.digest, "select ? # y");
}

}  // namespace
}  // namespace zq::core::digest
