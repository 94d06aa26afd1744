// Query metrics from the server's digest summaries
// (performance_schema.events_statements_summary_by_digest): once a tick the
// rows changed since the previous poll become per-second rates per query,
// schema and verb and in total, with the poller's own metrics, in one
// Sample on the samples queue. New query families get their query ID from
// the provider and a "db" query tag; the others row (the one the server
// fills once the table is full) is watched and, when it takes too large a
// share, the table is truncated (with ps-truncate-events-summary) or an
// event raised.
//
//   SetQueryTagQueue(&tags);                   // before start; none: no tags
//   GetQueryMetrics(samples, provider, events, sub->C(), db, 5min, 0.5, false,
//                   digestQueue, false, checkin);   // returns when the ticks end
//
// Runs on one task. The digest-table lock is held only while a statement
// is sent, never while waiting for the provider.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/querytag.h"
#include "agents/zq-mysql-metrics/perfschema/query_id.h"
#include "agents/zq-mysql-metrics/perfschema/summary.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace zq::agents::queries {
class DigestQueue;
}

namespace zq::agents::zq_mysql_metrics::perfschema {

// Since 5.6.9, with the schema.
inline const std::string kPollStatement = std::string(
    "SELECT IFNULL(SCHEMA_NAME,''), DIGEST, LAST_SEEN, COUNT_STAR, SUM_TIMER_WAIT/1000000, ") +
    kCounterColumnsAfterTime +
    " FROM performance_schema.events_statements_summary_by_digest WHERE LAST_SEEN >= ? AND COUNT_STAR > 0";
// Older servers have no SCHEMA_NAME.
inline const std::string kPollStatementPre569 =
    std::string("SELECT '', DIGEST, LAST_SEEN, COUNT_STAR, SUM_TIMER_WAIT/1000000, ") + kCounterColumnsAfterTime +
    " FROM performance_schema.events_statements_summary_by_digest WHERE LAST_SEEN >= ? AND COUNT_STAR > 0";
inline constexpr char kTruncateStatement[] = "TRUNCATE performance_schema.events_statements_summary_by_digest";

using SamplesQueue = base::Chan<core::telemetry::Sample>;
using EventsQueue = base::Chan<api_client::Event>;
using QueryTagQueue = base::Chan<dbagent::QueryTag>;

// The query-tag queue, set by start-up before the poller starts (null: no
// tags are sent). Safe from any thread.
void SetQueryTagQueue(QueryTagQueue* queue);
QueryTagQueue* QueryTagQueueOf();

// What the poller reads besides its arguments; tests replace them.
struct PollerEnv {
  base::Clock* clock = nullptr;  // the statement's duration and the probe's retry wait; null: the default clock
  std::optional<uint64_t> host;  // nothing: the process's host id
};

struct PollerOptions {
  base::Duration psSleepTime = std::chrono::minutes(5);
  double psOthersTolerance = 0.5;
  bool psTruncateEventsSummary = false;
  bool trackPrepStmt = false;
};

// One run of the poller: GetQueryMetrics is Probe and then Poll per tick.
// Tests and benchmarks drive the steps themselves. One thread.
class QueryMetricsPoller {
 public:
  QueryMetricsPoller(SamplesQueue& samples, std::shared_ptr<QueryIDProvider> provider, EventsQueue& events,
                     std::shared_ptr<util::Db> db, queries::DigestQueue* digestQueue, PollerOptions options,
                     std::shared_ptr<checkin::State> checkin, PollerEnv env = {});
  ~QueryMetricsPoller();
  QueryMetricsPoller(const QueryMetricsPoller&) = delete;
  QueryMetricsPoller& operator=(const QueryMetricsPoller&) = delete;

  // Until the statement runs: false after the 11th failure or when the
  // ticks end during a retry wait (ticks arriving meanwhile are dropped).
  bool Probe(base::Chan<base::WallTime>& ticks);
  // One tick at second t.
  void Poll(core::ts::Ts t);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Probes the table (switching to the older statement on error 1054), then
// polls on every tick until the tick queue is closed. Returns early after
// 11 failed probes.
void GetQueryMetrics(SamplesQueue& samples, std::shared_ptr<QueryIDProvider> provider, EventsQueue& events,
                     base::Chan<base::WallTime>& ticks, std::shared_ptr<util::Db> db, base::Duration psSleepTime,
                     double psOthersTolerance, bool psTruncateEventsSummary, queries::DigestQueue* digestQueue,
                     bool trackPrepStmt, std::shared_ptr<checkin::State> checkin, PollerEnv env = {});

}  // namespace zq::agents::zq_mysql_metrics::perfschema
