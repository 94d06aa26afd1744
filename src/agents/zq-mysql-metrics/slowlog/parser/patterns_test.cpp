/*
 * Runs each table line through the matcher that callers use and through its RE2 form, and requires
 * both to accept or reject it and to capture the same groups. The thread and rows-affected
 * patterns are checked with single lines instead of a table.
 */
#include "agents/zq-mysql-metrics/slowlog/parser/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::agents::zq_mysql_metrics::slowlog::parser {
namespace {

// Both matchers on each line: the same answer, and the groups wanted.
TEST(SlowlogPatterns, UserLinesGiveRe2sGroups) {
  struct Case {
    std::string line;
    bool match;
    UserGroups want;
  };
  // For the blank host, the two spaces after @ are first both taken as separators, which leaves no
  // host before the bracket; one is given back and becomes the host, " ". When only spaces follow
  // "Id:", the id is the last of them. The line with six brackets is over MatchUser's limit of
  // four, so it goes to RE2 there too, as the last line does.
  std::vector<Case> cases = {
      {"# User@Host: root[root] @ localhost []  Id:     5", true, {"root", "root", "localhost", "", "5"}},
      // The host's spaces are given back so that the bracket follows.
      {"# User@Host: app[proxy] @  [10.0.0.7]  Id: 12", true, {"app", "proxy", " ", "10.0.0.7", "12"}},
      {"# User@Host: [root] @ localhost [127.0.0.1]", true, {"", "root", "localhost", "127.0.0.1", ""}},
      {"# User@Host: u[a]b] @ h [x]y]", true, {"u", "a]b", "h", "x]y", ""}},
      {"# User@Host: u[u] @ h []  Id:", false, {}},  // "Id:" with no id, and no bracket after it
      {"# User@Host: u[u] @ h []  Id:  ", true, {"u", "u", "h", "", " "}},
      {"# User@Host: u[u] @ h [a b]", false, {}},
      {"# User@Host: u[u] @h []", false, {}},
      {"# User@Host:u[u] @ h []", false, {}},
      {"# User@Host: nobody", false, {}},
      {"# User@Host: us\xc3\xa9r[u] @ h\xff []", false, {}},  // not UTF-8: RE2 decides
  };
  for (const auto& c : cases) {
    // The groups are views into c.line, which outlives them.
    UserGroups hand, re2;
    EXPECT_EQ(MatchUser(c.line, &hand), c.match) << c.line;
    EXPECT_EQ(MatchUserRe2(c.line, &re2), c.match) << c.line;
    if (!c.match) continue;
    EXPECT_EQ(hand, c.want) << c.line << " host=[" << hand.host << "] id=[" << hand.id << "]";
    EXPECT_EQ(re2, c.want) << c.line << " host=[" << re2.host << "] id=[" << re2.id << "]";
  }
}

TEST(SlowlogPatterns, MetaLinesGiveRe2sGroups) {
  struct Case {
    std::string line;
    bool match;
    StatsGroups want;
  };
  // Rows_examined needs one blank as separator and one more byte as value: three blanks give " ",
  // a single one gives no match.
  std::vector<Case> cases = {
      {"# Query_time: 2.5  Lock_time: 0.0001 Rows_sent: 1  Rows_examined: 10", true, {"2.5", "0.0001", "1", "10"}},
      {"# Query_time: 1 Lock_time: 0 Rows_sent: 0 Rows_examined: 7 Thread_id: 8 Errno: 0", true,
       {"1", "0", "0", "7 Thread_id: 8 Errno: 0"}},
      {"# Query_time: 1 Lock_time: 0 Rows_sent: 0 Rows_examined:   ", true, {"1", "0", "0", " "}},
      {"# Query_time: 1 Lock_time: 0 Rows_sent: 0 Rows_examined: ", false, {}},
      {"# Query_time: 1 Rows_sent: 0", false, {}},
  };
  for (const auto& c : cases) {
    StatsGroups hand, re2;
    EXPECT_EQ(MatchStats(c.line, &hand), c.match) << c.line;
    EXPECT_EQ(MatchStatsRe2(c.line, &re2), c.match) << c.line;
    // A failed match may leave groups behind: on the last line queryTime is already "1" when
    // Lock_time is found missing.
    if (c.match) {
      EXPECT_EQ(hand, c.want) << c.line;
      EXPECT_EQ(re2, c.want) << c.line;
    }
  }
  ThreadGroups t;
  EXPECT_TRUE(MatchThread("# Thread_id: 8  Schema:   QC_hit: No", &t));
  // An empty schema is just a longer run of blanks, so the next label is captured in its place.
  EXPECT_EQ(t, (ThreadGroups{"8", "QC_hit:"}));
  EXPECT_FALSE(MatchThread("# Thread_id: 8  Schema: inv", &t)) << "a blank must follow the schema";
  EXPECT_FALSE(MatchThreadRe2("# Thread_id: 8  Schema: inv", &t));
  std::string_view rows;
  EXPECT_TRUE(MatchRowsAffected("# Rows_affected: 17  Bytes_sent: 9", &rows));
  EXPECT_EQ(rows, "17");
  // The pattern needs a blank and a value after the colon.
  EXPECT_FALSE(MatchRowsAffected("# Rows_affected:", &rows));
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::slowlog::parser
