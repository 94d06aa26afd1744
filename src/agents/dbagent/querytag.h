// One name-value tag of a query identifier, made while query metrics and
// samples are built and uploaded by the query-tag task.
//
//   tags.TrySend(dbagent::QueryTag{queryId, "db", scrubbedName});
//
// Tags travel on the process's query-tags queue (capacity 4096), which
// exists only when query tags are enabled and an off-host source runs.
#pragma once

#include <cstdint>
#include <string>

namespace zq::agents::dbagent {

struct QueryTag {
  uint64_t Query = 0;  // the event's QueryID
  std::string Key;     // "db", "user", "origin" or a comment-tag name
  std::string Value;   // scrubbed to a metric-name component
  bool operator==(const QueryTag&) const = default;
};

}  // namespace zq::agents::dbagent
