// Query samples from a performance_schema statement history table
// (events_statements_history_long, else events_statements_history): on
// every tick the statements that ended since the previous pass, in windows
// of at most 60 s of the server's picosecond timer, are placed on the
// agent's clock (server restarts, clock skew and the timer's wrap-around
// corrected); those of families the digest-summary poller tracks go
// through the sample filter chain, and the chosen ones are fetched (text,
// then user and origin from the thread cache) and offered to the
// query-samples queue. Each pass also sends the sampler's counts as gauges.
//
//   SetQueryTagQueue(&tags);   // before start; none: no tags
//   auto chain = queryagent::filter::NewFilterChain({..., std::make_shared<AgentQueryFilter>()});
//   GetSamples(db, kHistoryLongTable, sub->C(), samples, querySamples, chain, 4096, 16384, provider, checkin);
//   // returns when the ticks end, or when neither schema gives the server's uptime
//
// The pass statement and each text statement are sent under the
// digest-table lock; the rows are read to the end, and the connection given
// back, before any is handled, so the provider's lookups and the text
// statements always find a connection. Texts are fetched one by one, only
// for chosen statements and never for a statement that may carry a
// password. One task; the query-samples queue is offered to without
// waiting, the samples and query-tag queues are waited on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/metricagent/samples.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/zq-mysql-metrics/perfschema/query_id.h"
#include "agents/zq-mysql-metrics/perfschema/query_metrics.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "core/ts/ts.h"

namespace zq::agents::zq_mysql_metrics::perfschema {

inline constexpr char kHistoryLongTable[] = "performance_schema.events_statements_history_long";
inline constexpr char kHistoryTable[] = "performance_schema.events_statements_history";
inline constexpr char kNoUptimeText[] = "cannot get Uptime from I_S nor P_S";

using QuerySamplesQueue = metricagent::QuerySampleQueue;

// The server's start time on the agent's clock, from its Uptime status:
// information_schema.global_status first, performance_schema.global_status
// from the first 1109, 1146 or 3167 on (for the sampler's life).
class startTimer {
 public:
  explicit startTimer(std::shared_ptr<util::Db> db) : db_(std::move(db)) {}
  struct answer {
    uint64_t start = 0;   // Unix seconds
    core::ts::Ts now = 0;  // the server's current time
  };
  // kNoUptimeText when neither schema has the table.
  base::Result<answer> getStartTime();
  bool usePerfSchema() const { return usePerfSchema_; }

 private:
  std::shared_ptr<util::Db> db_;
  bool usePerfSchema_ = false;
};

// The text statement of a table: its two parameters are the thread and the
// event id.
std::string textStatement(std::string_view table);

// One statement of the history, as the filters see it. Its text is fetched
// on first use (never for a sensitive statement), and with it the user and
// the origin from the thread cache.
class samplingEvent final : public queryagent::filter::Event {
 public:
  samplingEvent(util::Db& db, const std::string& textStatement) : db_(db), textStatement_(textStatement) {}

  uint64_t mysqlThread = 0;
  mutable uint64_t mysqlEvent = 0;  // 0 once the text is known to be unavailable
  int64_t duration = 0;           // nanoseconds
  uint32_t warnings = 0;
  std::string database;
  mutable std::string user, origin;
  std::string err;         // the server error number; empty for none
  double timestamp = 0;    // Unix seconds with a fraction
  uint64_t zqId = 0;
  mutable std::string text;
  bool sensitive = false;

  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return database; }
  base::Duration Duration() const override { return base::Duration(duration); }
  std::string_view Error() const override { return err; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return zqId; }
  const std::vector<core::digest::Tag>& Tags() const override;
  std::string_view Text() const override;
  bool TextIsEmpty() const override { return mysqlEvent == 0 || sensitive; }
  base::WallTime Timestamp() const override;
  std::string_view User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }

 private:
  util::Db& db_;
  const std::string& textStatement_;
  mutable bool asked_ = false;
};

// The last filter of the sampler's chain: for a statement chosen for
// sampling, sends its user, database and origin and its comment tags as
// query tags (when the query-tag queue is set) and drops the agent's own
// statements by their marker tag. No state.
class AgentQueryFilter final : public queryagent::filter::Filter {
 public:
  queryagent::filter::Result Check(base::WallTime now, const queryagent::filter::Event& event,
                                   queryagent::filter::Result in) override;
};

// What the sampler reads besides its arguments; tests replace them.
struct SamplerEnv {
  base::Clock* clock = nullptr;           // the start-time read's duration; null: the default clock
  std::optional<uint64_t> host;           // nothing: the process's host id
  std::function<bool()> samplingOff;      // empty: disable-sampling and the dynamic switch off
};

// The sampler's steps: GetSamples is Tick per tick. One thread.
class StatementSampler {
 public:
  StatementSampler(std::shared_ptr<util::Db> db, std::string table, SamplesQueue& samples,
                   QuerySamplesQueue& querySamples, queryagent::filter::FilterChain chain, int64_t maxSampleLength,
                   int64_t maxImportantSampleLength, std::shared_ptr<QueryIDProvider> provider,
                   std::shared_ptr<checkin::State> checkin, SamplerEnv env = {});
  ~StatementSampler();
  StatementSampler(const StatementSampler&) = delete;
  StatementSampler& operator=(const StatementSampler&) = delete;

  // One tick at second t; false once the sampler is to end.
  bool Tick(core::ts::Ts t);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Runs the sampler on every tick until the tick queue is closed or the
// server's uptime cannot be read from either schema. A blank table name
// logs a warning and returns at once.
void GetSamples(std::shared_ptr<util::Db> db, const std::string& table, base::Chan<base::WallTime>& ticks,
                SamplesQueue& samples, QuerySamplesQueue& querySamples, queryagent::filter::FilterChain chain,
                int64_t maxSampleLength, int64_t maxImportantSampleLength, std::shared_ptr<QueryIDProvider> provider,
                std::shared_ptr<checkin::State> checkin, SamplerEnv env = {});

}  // namespace zq::agents::zq_mysql_metrics::perfschema
