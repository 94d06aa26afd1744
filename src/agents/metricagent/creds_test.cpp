/*
 * Tests the lookup rules, the masking, the accepted JSON shapes, the file checks and the text
 * helpers. Lookup and masking tests build a credsContainer straight from a map. The file tests
 * write real files through WriteFile, load them with newCredsContainer and compare entry counts or
 * error texts, so modes, links, directories and FIFOs go through the real system calls.
 */
#include "agents/metricagent/creds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::metricagent {
namespace {

using testing::HasSubstr;
using testing::Not;

// A credentials file with the given content and mode.
std::string WriteFile(const tests::TempDir& dir, const std::string& content, mode_t mode = 0600) {
  // The chmod that follows sets the exact bits, since the umask filters a mode at creation but not
  // in chmod.
  std::string p = dir.Write("creds.json", content);
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(CredsContainer, TheEntryWithFewestWildcardsWins) {
  // One entry for each mix of exact and wildcard sides, so a query can match up to four of them.
  credsContainer c({{{"*", "*"}, {{"user", "any"}}},
                    {{"db1", "*"}, {{"user", "db1-any"}}},
                    {{"*", "3306"}, {{"user", "any-3306"}}},
                    {{"db1", "3306"}, {{"user", "db1-3306"}}}});
  struct Case {
    HostPort query;
    std::string user;
  };
  // The first query matches all four entries with 0, 1, 1 and 2 wildcards and takes the exact one.
  // db1:3307 matches only "db1:*" and "*:*", with 1 and 2, and takes the former.
  const Case cases[] = {{{"db1", "3306"}, "db1-3306"},
                        {{"db1", "3307"}, "db1-any"},
                        {{"db2", "3306"}, "any-3306"},
                        {{"db2", "3307"}, "any"},
                        {{"", ""}, "any"}};
  for (const auto& k : cases) {
    auto got = c.GetCredsForHostPort(k.query);
    ASSERT_TRUE(got) << k.query.host << ":" << k.query.port;
    EXPECT_EQ(got->at("user"), k.user) << k.query.host << ":" << k.query.port;
  }
  EXPECT_EQ(c.Len(), 4u);
  // Only the catch-all answers the catch-all lookup.
  credsContainer keyed({{{"db1", "*"}, {{"user", "a"}}}});
  EXPECT_FALSE(keyed.GetCredsForHostPort({"", ""}));
  // The port side matches through its "*", but both sides must match and the host differs.
  EXPECT_FALSE(keyed.GetCredsForHostPort({"db2", "1"}));
}

TEST(CredsContainer, StringMasksEveryPassword) {
  credsContainer c({{{"*", "*"}, {{"user", "u"}, {"pass", "hunter2"}}}, {{"db1", "3306"}, {{"pass", ""}}}});
  // The mask tells a set password (four stars) from an empty one (three) without showing either.
  EXPECT_EQ(c.String(), "{*:* map[pass:**** user:u]; db1:3306 map[pass:***]}");
}

TEST(CredsFile, ContentCases) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: read, with `entries` entries
    size_t entries = 0;
  };
  // In the keyed row the empty object under "*:*" still counts as an entry, which makes 2, while a
  // bare "{}" makes none. Rows with an error leave the count at 0, and it is not compared.
  const Case cases[] = {
      {"empty", " \n\t", "", 0},
      {"empty object", "{}", "", 0},
      {"array", "[{\"user\":\"u\"}]", "invalid json (does not start with '{')"},
      {"flat", " {\"user\":\"u\",\"pass\":\"p\"}\n", "", 1},
      {"keyed", "{\"db1:3306\":{\"user\":\"a\"},\"*:*\":{}}", "", 2},
      {"comma in key", "{\"db1:3306,db2:3306\":{}}", "invalid host:port \"db1:3306,db2:3306\" (unexpected ',')"},
      {"no host", "{\":3306\":{}}", "invalid host:port \":3306\" (expected ':')"},
      {"no colon", "{\"db1\":{}}", "invalid host:port \"db1\" (expected ':')"},
      {"blank port", "{\"db1: \":{}}", "invalid host:port \"db1: \" (extra spaces)"},
      {"number value", "{\"user\":\"u\",\"port\":3306}",
       "invalid json (the value of \"port\" is neither a text nor an object of texts)"},
  };
  for (const auto& c : cases) {
    tests::TempDir dir;
    auto r = newCredsContainer(WriteFile(dir, c.content));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r.value()->Len(), c.entries) << c.name;
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

TEST(CredsFile, SyntaxErrorsQuoteNothingOfTheFile) {
  tests::TempDir dir;
  // The comma after the password is missing, so the parser stops right beside the text that must
  // not leak into the message.
  auto r = newCredsContainer(WriteFile(dir, "{\"user\":\"u\",\"pass\":\"hunter2\" \"db\"}"));
  EXPECT_THAT(r.error().text(), HasSubstr("invalid json (syntax error at byte"));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("hunter2")));
}

TEST(CredsFile, NoPathMeansNoEntries) {
  // The empty path returns before anything is opened, so no directory is needed.
  auto r = newCredsContainer("");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->Len(), 0u);
}

TEST(CredsFile, OnlyPrivateRegularFilesAreRead) {
  tests::TempDir dir;
  const std::string content = "{\"user\":\"u\",\"pass\":\"p\"}";
  struct Case {
    const char* name;
    mode_t mode;
    std::string error;  // part of the error; empty: read
    size_t warnings;
  };
  // Only the read bit for others brings a warning; 0640 is read silently. The two writable rows
  // are refused before the content is read.
  const Case cases[] = {
      {"owner only", 0600, "", 0},
      {"read-only", 0400, "", 0},
      {"readable by group", 0640, "", 0},
      {"readable by others", 0644, "", 1},
      {"writable by group", 0620, "is writable by group or others (mode 0620), not read", 0},
      {"writable by others", 0602, "is writable by group or others (mode 0602), not read", 0},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that the count below starts from nothing.
    tests::LogCapture logs(log::kWarn);
    auto r = newCredsContainer(WriteFile(dir, content, c.mode));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r.value()->Len(), 1u) << c.name;
    } else {
      // Only a part is compared, because the message also holds the path in the temporary
      // directory.
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
    }
    EXPECT_EQ(logs.Count("is readable by others (mode 0644)"), c.warnings) << c.name;
  }

  // Links are followed, and what they lead to is checked.
  std::string target = WriteFile(dir, content, 0600);
  // The open follows the link and fstat describes its target, so the target's mode decides. That
  // is why changing the target to 0666 below makes the same link fail.
  std::filesystem::create_symlink(target, dir.Join("link.json"));
  EXPECT_TRUE(newCredsContainer(dir.Join("link.json")).ok());
  ::chmod(target.c_str(), 0666);
  EXPECT_THAT(newCredsContainer(dir.Join("link.json")).error().text(), HasSubstr("writable by group or others"));

  std::filesystem::create_directory(dir.Join("sub"));
  // A directory can be opened read-only, so it is the file-type check that refuses it and not the
  // open.
  EXPECT_EQ(newCredsContainer(dir.Join("sub")).error().text(),
            "credentials file " + dir.Join("sub") + " is not a regular file");
  // A FIFO with no writer neither blocks the reader nor is read.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer and this test would
  // hang.
  EXPECT_THAT(newCredsContainer(dir.Join("fifo")).error().text(), HasSubstr("is not a regular file"));
  EXPECT_EQ(newCredsContainer(dir.Join("missing")).error().text(),
            "open " + dir.Join("missing") + ": No such file or directory");
}

TEST(CredsFile, HostPortKeys) {
  auto hp = GetHostPortFromBinding(" db1 : 3306 ");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp.value(), (HostPort{"db1", "3306"}));
  // Splitting at the last ':' leaves the colons inside an IPv6 host alone.
  EXPECT_EQ(GetHostPortFromBinding("[::1]:3306").value(), (HostPort{"[::1]", "3306"}));
  EXPECT_EQ(GetHostPortFromBinding("db1:").error().text(), "expected ':'");
  // The colon is at index 1, so the split succeeds, and only trimming shows that the host is
  // blank; in "db1:" above, nothing at all follows the colon.
  EXPECT_EQ(GetHostPortFromBinding(" :3306").error().text(), "extra spaces");
}

TEST(CredsFile, KeyListAndLiteralForm) {
  // Given out of order, with one empty value, to show both the sorting and the "*" mark after
  // "db".
  const Creds c = {{"host", "h"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}, {"db", ""}};
  EXPECT_EQ(KeyList(c), "(db*,host,pass,port,user)");
  EXPECT_EQ(KeyList({}), "()");
  EXPECT_EQ(LiteralForm({{"host", "h"}, {"pass", "****"}}), "map[string]string{\"host\":\"h\", \"pass\":\"****\"}");
}

}  // namespace
}  // namespace zq::agents::metricagent
