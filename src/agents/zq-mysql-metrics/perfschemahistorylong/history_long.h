// Query events from the server's statement history
// (performance_schema.events_statements_history_long): once a tick the
// statements that ended since the last pass are digested, new digests
// registered with the digest queue, and each statement handed to the query
// metrics (waiting for room) and to the sample capture (never waiting), with
// the poller's own figures as gauges in one Sample.
//
//   GetQueryMetrics(samplesQueue(), metricsEvents, &statsEvents, sub->C(), db, digestQueue, checkin);
//
// The window [L, U] of TIMER_END follows the server's statement timer: L
// moves past each pass's newest row; when the timer restarts (a pass finds
// nothing above L) the table is emptied and L goes back to 0. Emptying
// needs the DROP privilege on performance_schema; without it the window
// falls back to bounds that skip what the table held or first read what is
// below the old bound. The first pass only empties the table: what it held
// ended before the agent started.
//
// Statements that may carry a password are handed on without their text.
// One task; its statements do not take the digest-table lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/queryagent/query/query.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/digest/settings.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::queries {
class DigestQueue;
}

namespace zq::agents::zq_mysql_metrics::perfschemahistorylong {

inline constexpr char kPollStatement[] =
    "SELECT /*+ MAX_EXECUTION_TIME(3000) */ TIMER_START, TIMER_END, TIMER_WAIT, LOCK_TIME, SQL_TEXT, "
    "IFNULL(CURRENT_SCHEMA,''), IFNULL(MYSQL_ERRNO,0), WARNINGS, ROWS_AFFECTED, ROWS_SENT, ROWS_EXAMINED, "
    "NO_INDEX_USED, NO_GOOD_INDEX_USED FROM performance_schema.events_statements_history_long WHERE END_EVENT_ID IS "
    "NOT NULL AND TIMER_END BETWEEN ? AND ? AND TIMER_END > TIMER_START AND LENGTH(SQL_TEXT) > 0";
inline constexpr char kTruncateStatement[] = "TRUNCATE performance_schema.events_statements_history_long";
// The open upper bound of the window, sent as an unsigned number.
inline constexpr uint64_t kOpen = UINT64_MAX;

using SamplesQueue = base::Chan<core::telemetry::Sample>;
using EventsQueue = base::Chan<queryagent::query::EventRef>;

// One statement of the history.
struct EventData {
  uint64_t queryId = 0;
  std::string database, verb, text, textEmptyReason, digest;
  bool digestTrunc = false;
  std::vector<core::digest::Tag> tags;
  uint64_t rowsAffected = 0, rowsExamined = 0, rowsSent = 0;
  base::Duration duration{0}, lockTime{0};
  base::WallTime timestamp{};
  std::string errCode;
  uint32_t warnings = 0;
  bool noGoodIndexUsed = false, noIndexUsed = false;
};

class QueryEvent final : public queryagent::query::QueryEvent {
 public:
  explicit QueryEvent(EventData d) : d_(std::move(d)) {}
  std::string_view Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return d_.rowsAffected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return d_.noGoodIndexUsed; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Database() const override { return d_.database; }
  std::string_view Digest() const override { return d_.digest; }
  bool DigestIsTruncated() const override { return d_.digestTrunc; }
  base::Duration Duration() const override { return d_.duration; }
  std::string_view Error() const override { return d_.errCode; }
  uint64_t ExaminedRows() const override { return d_.rowsExamined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  base::Duration LockTime() const override { return d_.lockTime; }
  bool NoIndexFlag() const override { return d_.noIndexUsed; }
  std::string_view Origin() const override { return {}; }
  uint64_t QueryID() const override { return d_.queryId; }
  uint64_t SentRows() const override { return d_.rowsSent; }
  bool SlowQueryFlag() const override { return d_.duration >= std::chrono::seconds(1); }
  const std::vector<core::digest::Tag>& Tags() const override { return d_.tags; }
  std::string_view Text() const override { return d_.text; }
  bool TextIsEmpty() const override { return d_.text.empty(); }
  std::string_view TextEmptyReason() const override { return d_.textEmptyReason; }
  base::WallTime Timestamp() const override { return d_.timestamp; }
  std::string_view User() const override { return {}; }
  std::string_view Verb() const override { return d_.verb; }
  uint32_t Warnings() const override { return d_.warnings; }

 private:
  EventData d_;
};

// What the poller reads besides its arguments; tests replace them.
struct PollerEnv {
  base::Clock* clock = nullptr;  // null: the default clock
  std::optional<uint64_t> host;  // nothing: the process's host id
};

// The poller's state and its pass, apart for tests. One thread.
class HistoryLongPoller {
 public:
  // stats may be null.
  HistoryLongPoller(SamplesQueue& samples, EventsQueue& metrics, EventsQueue* stats, std::shared_ptr<util::Db> db,
                    queries::DigestQueue* digests, std::shared_ptr<checkin::State> checkin, PollerEnv env = {});

  // One pass for the tick at t.
  void Poll(base::WallTime t);

  uint64_t Lower() const { return lower_; }
  uint64_t Upper() const { return upper_; }
  uint64_t Passes() const { return passes_; }

 private:
  // Empties the table; false (logged) when the server refuses.
  bool truncate();

  SamplesQueue& samples_;
  EventsQueue& metrics_;
  EventsQueue* const stats_;
  std::shared_ptr<util::Db> db_;
  queries::DigestQueue* const digests_;
  std::shared_ptr<checkin::State> checkin_;
  base::Clock& clock_;
  const uint64_t host_;
  const std::string statement_, truncate_;
  uint64_t lower_ = 0, upper_ = kOpen, passes_ = 0;
};

// Polls on every tick until the tick queue is closed.
void GetQueryMetrics(SamplesQueue& samples, EventsQueue& metrics, EventsQueue* stats,
                     base::Chan<base::WallTime>& ticks, std::shared_ptr<util::Db> db, queries::DigestQueue* digests,
                     std::shared_ptr<checkin::State> checkin, PollerEnv env = {});

}  // namespace zq::agents::zq_mysql_metrics::perfschemahistorylong
