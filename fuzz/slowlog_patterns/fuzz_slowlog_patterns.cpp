// Differential target for the slow-log line patterns: the hand-written
// matchers and RE2 must agree on every line, match or not, group by group.
// The first byte picks the pattern and whether its line prefix is put in
// front of the rest (most inputs would never reach the matchers otherwise).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/zq-mysql-metrics/slowlog/parser/patterns.h"

namespace p = zq::agents::zq_mysql_metrics::slowlog::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPrefixes[] = {"# User@Host:", "# Thread_id:", "# Query_time:", "# Rows_affected:"};
  const int kind = data[0] % 4;
  std::string line = (data[0] & 4) ? kPrefixes[kind] : "";
  line.append(reinterpret_cast<const char*>(data + 1), size - 1);
  bool agree = true;
  switch (kind) {
    case 0: {
      p::UserGroups a, b;
      bool ma = p::MatchUser(line, &a), mb = p::MatchUserRe2(line, &b);
      agree = ma == mb && (!ma || a == b);
      break;
    }
    case 1: {
      p::ThreadGroups a, b;
      bool ma = p::MatchThread(line, &a), mb = p::MatchThreadRe2(line, &b);
      agree = ma == mb && (!ma || a == b);
      break;
    }
    case 2: {
      p::StatsGroups a, b;
      bool ma = p::MatchStats(line, &a), mb = p::MatchStatsRe2(line, &b);
      agree = ma == mb && (!ma || a == b);
      break;
    }
    default: {
      std::string_view a, b;
      bool ma = p::MatchRowsAffected(line, &a), mb = p::MatchRowsAffectedRe2(line, &b);
      agree = ma == mb && (!ma || a == b);
      break;
    }
  }
  if (!agree) std::abort();
  return 0;
}
