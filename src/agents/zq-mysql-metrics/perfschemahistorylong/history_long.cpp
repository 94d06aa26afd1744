/*
 * Turns rows of the statement history into query events and moves the TIMER_END window that
 * decides what the next pass reads. GetQueryMetrics keeps one poller for its whole run, because
 * lower_, upper_ and passes_ carry the position from tick to tick. Poll scans a row, digests it,
 * builds an EventData and queues it; once the result is read to its end it adds the gauges and
 * then moves the bounds. A query or fetch failure returns before that last step, so the next tick
 * asks for the same window.
 */
#include "agents/zq-mysql-metrics/perfschemahistorylong/history_long.h"

#include <algorithm>

#include "agents/globals/globals.h"
#include "agents/metricagent/metricagent.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/queries/digestqueue.h"
#include "base/text.h"
#include "base/time.h"
#include "core/ident/ident.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics::perfschemahistorylong {
namespace {

namespace telemetry = core::telemetry;

struct eventRow {
  uint64_t timerStart = 0, timerEnd = 0, timerWait = 0, lockTime = 0;
  std::string sqlText, schema;
  int32_t errNo = 0;
  uint64_t warnings = 0, rowsAffected = 0, rowsSent = 0, rowsExamined = 0, noIndexUsed = 0, noGoodIndexUsed = 0;
};

// Reads cells by position, so the order here must match the SELECT list of kPollStatement: four
// timers, two texts, the error number, six counters. On an error r may be half filled, and Poll
// skips such a row.
base::Error scanRow(const util::ResultSet& rs, eventRow* r) {
  if (auto err = util::ExpectColumns(rs, 13)) return err;
  uint64_t* before[] = {&r->timerStart, &r->timerEnd, &r->timerWait, &r->lockTime};
  for (size_t i = 0; i < 4; ++i) {
    if (auto err = util::ScanUint(rs, i, before[i])) return err;
  }
  if (auto err = util::ScanText(rs, 4, &r->sqlText)) return err;
  if (auto err = util::ScanText(rs, 5, &r->schema)) return err;
  int64_t errNo = 0;
  if (auto err = util::ScanInt(rs, 6, &errNo)) return err;
  // Checked before narrowing, so a number too big for int32_t becomes a row error instead of a
  // different error code.
  if (errNo < INT32_MIN || errNo > INT32_MAX) return base::Errorf("column 6: %d out of range", errNo);
  r->errNo = static_cast<int32_t>(errNo);
  uint64_t* after[] = {&r->warnings, &r->rowsAffected, &r->rowsSent, &r->rowsExamined, &r->noIndexUsed,
                       &r->noGoodIndexUsed};
  for (size_t i = 0; i < 6; ++i) {
    if (auto err = util::ScanUint(rs, 7 + i, after[i])) return err;
  }
  return {};
}

// The server cuts a long SQL_TEXT to its limit (1024 bytes by default, a
// multi-byte character may end it a little earlier) or ends it with "...".
bool looksCut(std::string_view text) {
  // A UTF-8 character has at most 4 bytes, so a cut at 1024 can drop up to 3 more: 1021 to 1024
  // count as cut, 1020 and 1025 do not. A complete statement of such a length is marked too.
  return (text.size() >= 1021 && text.size() <= 1024) || (text.size() >= 3 && text.substr(text.size() - 3) == "...");
}

double micros(base::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

HistoryLongPoller::HistoryLongPoller(SamplesQueue& samples, EventsQueue& metrics, EventsQueue* stats,
                                     std::shared_ptr<util::Db> db, queries::DigestQueue* digests,
                                     std::shared_ptr<checkin::State> checkin, PollerEnv env)
    : samples_(samples),
      metrics_(metrics),
      stats_(stats),
      db_(std::move(db)),
      digests_(digests),
      checkin_(std::move(checkin)),
      clock_(env.clock ? *env.clock : base::DefaultClock()),
      host_(env.host ? *env.host : globals::HostId()),
      statement_(metricagent::Marker() + kPollStatement),
      truncate_(metricagent::Marker() + kTruncateStatement) {}

bool HistoryLongPoller::truncate() {
  auto rs = db_->Query(truncate_);
  if (!rs.ok()) {
    log::Warnln("TRUNCATE P_S.history_long failed:", rs.error());
    return false;
  }
  (*rs)->Close();
  return true;
}

void HistoryLongPoller::Poll(base::WallTime t) {
  const base::MonoTime started = clock_.Monotonic();
  telemetry::Sample sample;
  sample.Host = host_;
  sample.Timestamp = static_cast<core::ts::Ts>(base::UnixNano(t) / 1000000000);
  auto gauge = [&](const char* name, double v) { sample.Add({name, v, telemetry::kTypeGauge}); };
  // Moves sample into the queue, so the caller must return right after it. Both uses come before
  // the other gauges are added, and the sample then carries query_failed alone.
  auto failed = [&] {
    checkin_->Error("");
    gauge("agents.zq_mysql_metrics.rds.query_failed", 1);
    samples_.Send(std::move(sample));
  };

  auto rs = db_->Query(statement_, {lower_, upper_});
  if (!rs.ok()) {
    log::Warnln("GetQueryMetrics query failed:", rs.error());
    failed();
    return;
  }
  // A failed first pass leaves passes_ at 0, so the next tick counts as the first again.
  const bool first = passes_ == 0;
  uint64_t rows = 0, parseFailed = 0, blank = 0, truncated = 0, passMax = 0;
  eventRow row;
  std::string scratch;
  while ((*rs)->Next()) {
    ++rows;
    if (auto err = scanRow(**rs, &row)) {
      if (parseFailed++ == 0) log::Warnln("GetQueryMetrics parse failed:", err);
      continue;
    }
    // Taken before the blank check, so blank statements also move the window on; a row that failed
    // to scan does not.
    passMax = std::max(passMax, row.timerEnd);
    // Digest gets a copy, and row.sqlText is still whole for looksCut and for the event's text.
    scratch = row.sqlText;
    core::digest::DigestResult d = proto::mysql::Digest(scratch);
    const uint64_t id =
        core::ident::IDFromBytes(std::span(reinterpret_cast<const uint8_t*>(d.digest.data()), d.digest.size()));
    if (d.digest.empty() || d.verb.empty() || id == 0) {
      ++blank;
      continue;
    }
    if (digests_ != nullptr) digests_->QueueQueryDigest(id, d.digest);
    if (first) continue;

    EventData e;
    e.queryId = id;
    e.database = std::move(row.schema);
    e.verb = std::move(d.verb);
    e.digest = std::move(d.digest);
    e.digestTrunc = d.truncated;
    if (looksCut(row.sqlText)) {
      e.digestTrunc = true;
      ++truncated;
    }
    e.tags = std::move(d.tags);
    // The history keeps CREATE USER ... IDENTIFIED BY '...' in the clear.
    if (proto::mysql::sensitive::QueryTextMayContainSensitiveData(e.verb, e.digest)) {
      e.textEmptyReason = "sensitive-data";
    } else {
      e.text = std::move(row.sqlText);
    }
    e.rowsAffected = row.rowsAffected;
    e.rowsExamined = row.rowsExamined;
    e.rowsSent = row.rowsSent;
    // Picoseconds to nanoseconds: a wait of 2000000 becomes 2000 ns.
    e.duration = base::Duration(static_cast<int64_t>(row.timerWait / 1000));
    e.lockTime = base::Duration(static_cast<int64_t>(row.lockTime / 1000));
    e.timestamp = t;
    if (row.errNo > 0) e.errCode = std::to_string(row.errNo);
    e.warnings = static_cast<uint32_t>(std::min<uint64_t>(row.warnings, UINT32_MAX));
    e.noGoodIndexUsed = row.noGoodIndexUsed == 1;
    e.noIndexUsed = row.noIndexUsed == 1;
    queryagent::query::EventRef ref = std::make_shared<const QueryEvent>(std::move(e));
    metrics_.Send(ref);
    if (stats_ != nullptr) stats_->TrySend(std::move(ref));
  }
  // Next also ends the loop on a broken read, so Err tells a finished result from a failed one.
  // Events sent before the failure stay sent.
  base::Error fetchErr = (*rs)->Err();
  (*rs)->Close();
  if (fetchErr) {
    log::Warnln("GetQueryMetrics fetch failed:", fetchErr);
    failed();
    return;
  }

  if (first) {
    // What the table held ended before the agent started.
    if (!truncate()) lower_ = passMax + 1;
    passes_ = 1;
    return;
  }
  ++passes_;
  if (parseFailed > 0) {
    checkin_->Error("");
  } else if (rows > 0) {
    checkin_->Ok();
  } else {
    checkin_->Warn("");
  }
  gauge("agents.zq_mysql_metrics.rds.row_count", static_cast<double>(rows));
  gauge("agents.zq_mysql_metrics.rds.row_parse_failed", static_cast<double>(parseFailed));
  gauge("agents.zq_mysql_metrics.rds.total_time_us", micros(clock_.Monotonic() - started));
  gauge("agents.zq_mysql_metrics.rds.text_truncated", static_cast<double>(truncated));
  gauge("agents.zq_mysql_metrics.rds.text_blank", static_cast<double>(blank));

  // passMax stays 0 when no row could be scanned, and kOpen + 1 would overflow to 0, so neither
  // can give a new lower bound.
  if (rows == 0 || passMax == 0 || passMax == kOpen) {
    log::Printf("events_statements_history_long reset/wrap G(%d..%d) passMaxTimerEnd=%d rowCount=%d", lower_, upper_,
                passMax, rows);
    // With L = 81 and an empty pass, a successful TRUNCATE makes the next window 0..kOpen; a
    // refused one makes it 0..80. An open window that already starts at 0 takes neither branch and
    // stays as it is.
    if (upper_ == kOpen && lower_ > 0) {
      // The timer restarted below L.
      const uint64_t old = lower_;
      const bool emptied = truncate();
      gauge("agents.zq_mysql_metrics.rds.wrap_eof", 1);
      lower_ = 0;
      if (!emptied) upper_ = old - 1;
    } else if (upper_ != kOpen) {
      // The rows below an old bound are used up.
      const uint64_t old = upper_;
      const bool emptied = truncate();
      gauge("agents.zq_mysql_metrics.rds.wrap_mid", 1);
      upper_ = kOpen;
      // When a bounded window such as 31..80 comes back empty, reading resumes at 81, or at 0 if
      // the table could be emptied this time.
      lower_ = emptied ? 0 : old + 1;
    }
  } else {
    lower_ = passMax + 1;
  }
  // Sent last so that the wrap gauges set above travel in the same sample.
  samples_.Send(std::move(sample));
}

void GetQueryMetrics(SamplesQueue& samples, EventsQueue& metrics, EventsQueue* stats,
                     base::Chan<base::WallTime>& ticks, std::shared_ptr<util::Db> db, queries::DigestQueue* digests,
                     std::shared_ptr<checkin::State> checkin, PollerEnv env) {
  HistoryLongPoller poller(samples, metrics, stats, std::move(db), digests, std::move(checkin), env);
  while (auto t = ticks.Receive()) poller.Poll(*t);
}

}  // namespace zq::agents::zq_mysql_metrics::perfschemahistorylong
