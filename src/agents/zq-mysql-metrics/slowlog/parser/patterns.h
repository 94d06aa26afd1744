// The four line patterns of the slow-log parser, with the groups they
// capture:
//
//   user           ^# User@Host:\s+(?P<usr1>[^\[]*)\[(?P<usr2>.*)\]\s+@\s+(?P<host>.+?)(\s*\[(?P<addr>[^\s]*)\])(\s*Id:\s*(?P<id>.+))?$
//   thread         ^# Thread_id:\s+(?P<threadId>[^\s]+)\s+Schema:\s+(?P<schema>[^\s]+)\s
//   statistics     ^# Query_time:\s+(?P<queryTime>[^\s]+)\s+Lock_time:\s+(?P<lockTime>[^\s]+)\s+Rows_sent:\s+(?P<rowsSent>[^\s]+)\s+Rows_examined:\s+(?P<rowsExamined>.+)$
//   rows affected  ^# Rows_affected:\s+(?P<rowsAffected>[^\s]+)
//
// Each Match function reads an ASCII line (the usual case) with a matcher
// written for its pattern, which gives exactly RE2's leftmost-first groups
// at a fraction of the cost, and any other line with RE2 itself. The RE2
// forms are here too, for the differential fuzz target that holds the two
// to the same answers. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace zq::agents::zq_mysql_metrics::slowlog::parser {

struct UserGroups {
  std::string_view usr1, usr2, host, addr, id;
  bool operator==(const UserGroups&) const = default;
};
struct ThreadGroups {
  std::string_view threadId, schema;
  bool operator==(const ThreadGroups&) const = default;
};
struct StatsGroups {
  std::string_view queryTime, lockTime, rowsSent, rowsExamined;
  bool operator==(const StatsGroups&) const = default;
};

bool MatchUser(std::string_view line, UserGroups* g);
bool MatchThread(std::string_view line, ThreadGroups* g);
bool MatchStats(std::string_view line, StatsGroups* g);
bool MatchRowsAffected(std::string_view line, std::string_view* rows);

bool MatchUserRe2(std::string_view line, UserGroups* g);
bool MatchThreadRe2(std::string_view line, ThreadGroups* g);
bool MatchStatsRe2(std::string_view line, StatsGroups* g);
bool MatchRowsAffectedRe2(std::string_view line, std::string_view* rows);

}  // namespace zq::agents::zq_mysql_metrics::slowlog::parser
