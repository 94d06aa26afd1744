/*
 * Reads finished statements from a MySQL statement table and turns those the filter chain selects
 * into query samples with their text. Each tick goes through StatementSampler::State::Tick, which
 * may skip it, read the server's start time anew, or go straight to a pass. The start time turns
 * the server's picosecond timers into wall-clock times, and the watermark, the largest timer_end
 * seen, keeps a pass from reading a row twice. The first pass after a synchronisation just finds
 * the watermark; later ones hand their rows to handle(). Statement texts are fetched lazily
 * through samplingEvent, and AgentQueryFilter derives query tags from them.
 */
#include "agents/zq-mysql-metrics/perfschema/samples.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "agents/common/origintag.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/metricagent.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/util/threadcache.h"
#include "base/text.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;
namespace filter = queryagent::filter;
namespace mysql = platform::mysql;
using core::ts::Ts;

using platform::mysql::kErrUnknownTable;
using platform::mysql::kErrNoSuchTable;
using platform::mysql::kErrShowCompatibility;
// The two pauses are counted in ticks, so they are seconds when a tick comes every second.
constexpr int kPauseAfterStartTimeFailure = 30;
constexpr int kPauseAfterRolloverMismatch = 300;
constexpr base::Duration kStartTimeTooLong = 5s;
constexpr int64_t kSkewTolerance = 60;
// Start time is the difference of two whole-second values, so it can differ slightly between
// readings of a server that has not restarted.
constexpr int64_t kRestartTolerance = 2;
// One wrap of the server's 64-bit picosecond timer, in whole seconds.
constexpr double kWrapSeconds = 18446744;
constexpr int kMaxWraps = 5;
// Seconds a statement's start may lie after the tick, which leaves room for clocks that disagree
// by more than kSkewTolerance allows to go uncorrected.
constexpr double kAheadOfTick = 300;
constexpr double kRange = 259200;  // three days
constexpr size_t kMarkedTruncatedLength = 1024;
// More rows than the largest history a server keeps means something else
// answered; the rest of such a pass is not read.
constexpr size_t kMaxPassRows = 1 << 20;

// "%016x", for the debug lines.
std::string hex16(uint64_t id) { return base::Sprintf("%016x", id); }

}  // namespace

// Gets the start time as the server's current time minus its uptime, both from one statement so
// that they belong together: at time 1000000 with uptime 400 the start is 999600. If
// information_schema does not offer the table, the loop repeats with performance_schema.
base::Result<startTimer::answer> startTimer::getStartTime() {
  for (;;) {
    const std::string sql = metricagent::Marker() + "select unix_timestamp()-variable_value, unix_timestamp() from " +
                            (usePerfSchema_ ? "performance_schema.global_status" : "information_schema.global_status") +
                            " where variable_name='Uptime'";
    auto rs = db_->Query(sql);
    if (!rs.ok()) {
      const base::Error& err = rs.error();
      if (mysql::IsServerError(err, kErrUnknownTable) || mysql::IsServerError(err, kErrNoSuchTable) ||
          mysql::IsServerError(err, kErrShowCompatibility)) {
        if (!usePerfSchema_) {
          // Kept in the member, so later calls go straight to performance_schema. It is not set
          // back, which also limits the loop to two rounds.
          usePerfSchema_ = true;
          continue;
        }
        // synchronise() recognises this text and ends the sampler; other errors lead to a retry.
        return base::Error(kNoUptimeText);
      }
      return err;
    }
    util::ResultSet& r = **rs;
    if (!r.Next()) {
      // A result without rows may hide a read error, so that is reported first.
      base::Error err = r.Err();
      return err ? err : base::Error(std::string(mysql::kNoRowsText));
    }
    answer a;
    uint64_t now = 0;
    base::Error err = util::ExpectColumns(r, 2);
    if (!err) err = util::ScanUint(r, 0, &a.start);
    if (!err) err = util::ScanUint(r, 1, &now);
    if (!err && now > UINT32_MAX) err = base::Error(base::Sprintf("server time %d out of range", now));
    r.Close();
    if (err) return err;
    a.now = static_cast<Ts>(now);
    return a;
  }
}

// The table name has to be part of the text because a placeholder cannot stand for an identifier.
// A NULL text becomes empty, which samplingEvent::Text treats as having no text.
std::string textStatement(std::string_view table) {
  return metricagent::Marker() + "SELECT IFNULL(SQL_TEXT,'') FROM " + std::string(table) +
         " WHERE THREAD_ID=? AND EVENT_ID=?";
}

// Returns a reference, so the empty vector is static and outlives the call.
const std::vector<core::digest::Tag>& samplingEvent::Tags() const {
  static const std::vector<core::digest::Tag> kNone;
  return kNone;
}

base::WallTime samplingEvent::Timestamp() const {
  return base::WallTime(std::chrono::seconds(static_cast<int64_t>(timestamp)));
}

// Fetches the text on first use and keeps it, so filters that look at it and the sampler share one
// query. The same fetch fills user and origin, so callers that need those must call this first.
// The view points into the event and is valid while the event lives.
std::string_view samplingEvent::Text() const {
  if (asked_ || !text.empty() || mysqlEvent == 0 || sensitive) return text;
  // Set before the query, so a failed fetch is not repeated.
  asked_ = true;
  base::Error err;
  {
    // The block ends the lock's scope once the row is read, before the warning is logged or the
    // thread's user is looked up.
    DigestUnlock unlock = lockDigest();
    auto rs = db_.Query(textStatement_, {std::to_string(mysqlThread), std::to_string(mysqlEvent)});
    if (!rs.ok()) {
      err = rs.error();
    } else {
      util::ResultSet& r = **rs;
      if (!r.Next()) {
        err = r.Err();
        if (!err) err = base::Error(std::string(mysql::kNoRowsText));
      } else if (!(err = util::ExpectColumns(r, 1))) {
        err = util::ScanText(r, 0, &text);
      }
      r.Close();
    }
  }
  if (err) {
    // Event 0 marks that there is no text. A missing row is ordinary, since the server overwrites
    // old entries of its bounded history, and so it is not logged.
    mysqlEvent = 0;
    text.clear();
    if (!mysql::IsNoRows(err)) log::Warnln("PS sql text query failed:", err);
    return text;
  }
  util::userOrigin uo = util::GetThreadUserOrigin(mysqlThread);
  user = std::move(uo.user);
  origin = std::move(uo.origin);
  if (text.empty()) mysqlEvent = 0;
  return text;
}

// Adds query tags for results already chosen for sampling; others pass unchanged and cost no text
// query.
filter::Result AgentQueryFilter::Check(base::WallTime, const filter::Event& event, filter::Result in) {
  if (!in.Sample()) return in;
  // Comes before User() and Origin() below, because fetching the text is what fills them.
  std::string text(event.Text());
  core::digest::DigestResult d = proto::mysql::Digest(text);
  QueryTagQueue* q = QueryTagQueueOf();
  // A closed queue is treated like no queue, so tags are skipped but the sampleexplain check still
  // applies.
  if (q != nullptr && q->closed()) q = nullptr;
  auto send = [&](std::string key, std::string value) {
    if (q != nullptr) q->Send(dbagent::QueryTag{event.QueryID(), std::move(key), std::move(value)});
  };
  if (q != nullptr) {
    std::string_view user = event.User();
    // Placeholder names are no use as tags. The same goes for null_database below, which handle()
    // sets for statements without a schema.
    if (!user.empty() && user != "unknown_user" && user != "blank_user") {
      if (std::string s = core::telemetry::ScrubMetricNameComponent(user); !s.empty()) send("user", std::move(s));
    }
    std::string_view db = event.Database();
    if (!db.empty() && db != "unknown_database" && db != "null_database") {
      if (std::string s = core::telemetry::ScrubMetricNameComponent(db); !s.empty()) send("db", std::move(s));
    }
    if (std::string s = common::ScrubOriginTag(event.Origin()); !s.empty()) send("origin", std::move(s));
  }
  if (d.tags.empty()) return in;
  for (const core::digest::Tag& t : d.tags) {
    // A statement tagged zqopts=sampleexplain is not sampled. Its user, db and origin tags have
    // been sent by now; its own tags are not.
    if (t.Name == "zqopts" && t.Value == "sampleexplain") return in.With(filter::kDrop);
  }
  if (q != nullptr) {
    for (const core::digest::Tag& t : d.tags) {
      std::string name = core::telemetry::ScrubMetricNameComponent(t.Name);
      // A tag whose name scrubs to nothing is left out, while one with an empty value is still
      // sent.
      if (!name.empty()) send(std::move(name), core::telemetry::ScrubMetricNameComponent(t.Value));
    }
  }
  return in;
}

struct StatementSampler::State {
  std::shared_ptr<util::Db> db;
  const std::string table;
  SamplesQueue& samples;
  QuerySamplesQueue& querySamples;
  filter::FilterChain chain;
  const size_t maxSampleLength;
  const size_t maxImportantSampleLength;
  std::shared_ptr<QueryIDProvider> provider;
  std::shared_ptr<checkin::State> checkin;
  base::Clock& clock;
  const uint64_t host;
  std::function<bool()> samplingOff;

  const std::string textStmt;
  startTimer timer;
  uint64_t startTime = 0;  // 0: not read yet
  uint64_t watermark = 0;  // the largest timer_end seen; 0 after a synchronisation
  // Timer wraps found for the rows since the last synchronisation; -1 until a row has settled it.
  int64_t previousRollover = -1;
  // Ticks still to be skipped.
  int pause = 0;
  // True at the start, so the first tick that is not skipped reads the start time before its pass.
  bool resync = true;

  // One row of the pass statement.
  struct row {
    uint64_t thread = 0;
    uint64_t event = 0;
    std::string digest;
    std::string database;
    double timestamp = 0;
    // Nanoseconds: the statement divides picoseconds by 1000, and handle() divides by 1e9 for
    // seconds. 2500000000 ps become 2500000 here and a latency of 0.0025.
    int64_t duration = 0;
    uint64_t timerEnd = 0;
    std::string err;
    uint32_t warnings = 0;
  };
  // Just the entries filled by the current pass are valid; those beyond hold rows of earlier
  // passes.
  std::vector<row> rows;  // kept between passes for their storage

  struct counts {
    int64_t rows = 0, untracked = 0, sent = 0, failedTs = 0, failedSend = 0, failedId = 0, failedText = 0, audit = 0,
            important = 0, rateLimited = 0, dropped = 0;
  };

  // Negative length limits become 0. The last two initialisers use this->table and this->db
  // because the parameters of the same names have been moved from by then; they also rely on both
  // members being declared earlier.
  State(std::shared_ptr<util::Db> db, std::string table, SamplesQueue& samples, QuerySamplesQueue& querySamples,
        filter::FilterChain chain, int64_t maxSampleLength, int64_t maxImportantSampleLength,
        std::shared_ptr<QueryIDProvider> provider, std::shared_ptr<checkin::State> checkin, SamplerEnv env)
      : db(std::move(db)),
        table(std::move(table)),
        samples(samples),
        querySamples(querySamples),
        chain(std::move(chain)),
        maxSampleLength(static_cast<size_t>(std::max<int64_t>(maxSampleLength, 0))),
        maxImportantSampleLength(static_cast<size_t>(std::max<int64_t>(maxImportantSampleLength, 0))),
        provider(std::move(provider)),
        checkin(std::move(checkin)),
        clock(env.clock ? *env.clock : base::DefaultClock()),
        host(env.host ? *env.host : globals::HostId()),
        samplingOff(env.samplingOff ? std::move(env.samplingOff) : std::function<bool()>(metricagent::SamplingOff)),
        textStmt(textStatement(this->table)),
        timer(this->db) {}

  // Reads the server's start time; false when the tick ends here.
  enum class syncOutcome { pass, tickEnds, samplerEnds };
  syncOutcome synchronise(Ts t) {
    // Monotonic, so that an adjustment of the wall clock does not look like a slow query.
    const base::MonoTime began = clock.Monotonic();
    auto a = timer.getStartTime();
    if (!a.ok()) {
      checkin->Error("");
      if (a.error().text() == kNoUptimeText) {
        log::Warnln("GetSamplesPS fatal error:", a.error());
        return syncOutcome::samplerEnds;
      }
      log::Warnln("GetSamplesPS uptime query failed:", a.error());
      pause = kPauseAfterStartTimeFailure;
      return syncOutcome::tickEnds;
    }
    // A slow answer is thrown away even though it is valid: its server time may be seconds old,
    // which would distort the skew computed from it.
    if (clock.Monotonic() - began > kStartTimeTooLong) {
      checkin->Warn("");
      log::Warnln("GetSamplesPS uptime query took too long, retrying in 30s");
      pause = kPauseAfterStartTimeFailure;
      return syncOutcome::tickEnds;
    }
    // The server's clock against the tick's: beyond 60 s apart, statement
    // times are moved onto the agent's clock.
    int64_t start = a->start > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(a->start);
    // Positive when the server is ahead. With a tick at 1000, server time 1100 and start 500, the
    // skew is 100, over the 60 allowed, and the start becomes 400.
    const int64_t skew = static_cast<int64_t>(a->now) - static_cast<int64_t>(t);
    if (skew > kSkewTolerance || skew < -kSkewTolerance) {
      start = std::max<int64_t>(start - skew, 0);
      // Logged on the first synchronisation and not on the later ones, which may come often on an
      // idle server.
      if (startTime == 0) {
        log::Warnln("MySQL server time", skew > 0 ? skew : -skew,
                    skew > 0 ? "seconds in the future" : "seconds in the past");
      }
    }
    const uint64_t newStart = static_cast<uint64_t>(start);
    if (startTime != 0) {
      const uint64_t moved = newStart > startTime ? newStart - startTime : startTime - newStart;
      if (moved > kRestartTolerance) log::Println("GetSamplesPS restart due to startTime:", startTime, "->", newStart);
    }
    // Taken over even when it moved by no more than the tolerance. The watermark is dropped with
    // it, because timers start again from zero when the server restarts.
    startTime = newStart;
    watermark = 0;
    previousRollover = -1;
    return syncOutcome::pass;
  }

  // Builds the statement for finished rows past the watermark, its columns in the order readRow
  // expects. With a watermark, the window ends 60 s of timer time later, which bounds the rows of
  // one pass. If the next statement lies beyond it, the pass finds nothing and a synchronisation
  // sets a new watermark. Without one, the whole table is read.
  std::string passStatement() const {
    std::string sql = "select thread_id, event_id, digest, IFNULL(current_schema,''), " + std::to_string(startTime) +
                      " + timer_start / 1000000000000, floor((timer_end - timer_start) / 1000), timer_end, "
                      "mysql_errno, warnings from " +
                      table + " where digest is not null and end_event_id is not null and timer_end > " +
                      std::to_string(watermark);
    if (watermark != 0) sql += " and timer_end < (60000000000000+" + std::to_string(watermark) + ")";
    return sql;
  }

  // Stops at the first column that fails and may leave the row half filled; the caller then does
  // not count it as read. On success every field is overwritten, which is what makes reusing the
  // rows possible.
  static base::Error readRow(const util::ResultSet& r, row* out) {
    if (auto err = util::ExpectColumns(r, 9)) return err;
    int64_t errno_ = 0;
    uint64_t warnings = 0;
    base::Error err = util::ScanUint(r, 0, &out->thread);
    if (!err) err = util::ScanUint(r, 1, &out->event);
    if (!err) err = util::ScanText(r, 2, &out->digest);
    if (!err) err = util::ScanText(r, 3, &out->database);
    if (!err) err = util::ScanFloat(r, 4, &out->timestamp);
    if (!err) err = util::ScanInt(r, 5, &out->duration);
    if (!err) err = util::ScanUint(r, 6, &out->timerEnd);
    if (!err) err = util::ScanInt(r, 7, &errno_);
    if (!err) err = util::ScanUint(r, 8, &warnings);
    // Checked before the cast to 32 bits below, which would otherwise cut the value silently.
    if (!err && warnings > UINT32_MAX) {
      err = base::Error(base::Sprintf("sql: Scan error on column index 8, name %q: value %d out of range",
                                      r.Columns()[8], warnings));
    }
    if (err) return err;
    // Error number 0 means success and becomes an empty string, so a non-empty err marks a failed
    // statement.
    out->err = errno_ == 0 ? std::string() : std::to_string(errno_);
    out->warnings = static_cast<uint32_t>(warnings);
    return base::Error();
  }

  // Returns false when the sampler has to end for good; skipped and failed ticks return true.
  bool Tick(Ts t) {
    if (samplingOff()) {
      pause = 0;
      // After sampling is switched on again, the first pass just finds the watermark, so
      // statements from the time it was off are not sampled.
      resync = true;
      return true;
    }
    if (pause > 0) {
      --pause;
      return true;
    }
    if (resync) {
      switch (synchronise(t)) {
        case syncOutcome::samplerEnds:
          return false;
        case syncOutcome::tickEnds:
          return true;
        case syncOutcome::pass:
          break;
      }
    }
    pass(t);
    return true;
  }

  void pass(Ts t) {
    // The lambda limits the digest lock to sending the query; the rows are read without it.
    auto rs = [&] {
      DigestUnlock unlock = lockDigest();
      return util::TimedQuery(*db, passStatement(), "Query " + table);
    }();
    if (!rs.ok()) {
      checkin->Error("");
      log::Warnln("PS samples query failed:", rs.error());
      // The next tick reads the start time again, since the server may have restarted. No
      // telemetry is sent for this pass.
      resync = true;
      return;
    }

    counts n;
    // The rows are read to the end first: handling them asks the provider
    // and fetches texts, each needing a connection of the pool.
    bool endedEarly = false;
    size_t read = 0;
    {
      util::ResultSet& r = **rs;
      while (r.Next()) {
        ++n.rows;
        // Grows the vector when a pass is larger than those before it; otherwise the old entry is
        // reused with its string storage.
        if (read == rows.size()) rows.emplace_back();
        // The row after the 1048576th becomes an error. The rows read before it are still handled
        // below.
        base::Error err = read == kMaxPassRows ? base::Error(base::Sprintf("more than %d rows", kMaxPassRows))
                                               : readRow(r, &rows[read]);
        if (err) {
          log::Warnln("GetSamples PS scan failed:", err);
          endedEarly = true;
          break;
        }
        ++read;
      }
      if (!endedEarly) {
        if (base::Error err = r.Err()) {
          log::Warnln("GetSamples PS scan failed:", err);
          endedEarly = true;
        }
      }
      r.Close();
    }

    // The value the statement was built with. Rows are checked against it, not against latest,
    // which moves within the loop.
    const uint64_t passWatermark = watermark;
    uint64_t latest = passWatermark;
    bool rolledOver = false;
    // The accepted span is three days in all, ending 300 s after the tick. For a tick at 1000000
    // it runs from 741100 to 1000300.
    const double hi = static_cast<double>(t) + kAheadOfTick;
    const double lo = hi - kRange;
    for (size_t i = 0; i < read && !rolledOver; ++i) {
      const row& rw = rows[i];
      double ts = rw.timestamp;
      int wraps = 0;
      // On a server up for more than about 213 days the picosecond timer has wrapped and times
      // come out too early. At 20000000 s of uptime the timer reads 1553256 s, and adding one wrap
      // of 18446744 restores it. Five wraps cover nearly three years.
      while ((ts < lo || ts > hi) && wraps < kMaxWraps) {
        ts += kWrapSeconds;
        ++wraps;
      }
      // The finite check is needed because both comparisons are false for NaN, which would
      // otherwise pass as being in range.
      if (ts < lo || ts > hi || !std::isfinite(ts)) {
        ++n.failedTs;
        continue;
      }
      // The first row with a usable time settles the number of wraps, and the following rows have
      // to agree until the next synchronisation.
      if (previousRollover < 0) {
        if (wraps > 0) log::Println("GetSamples currentRollover is", wraps);
        previousRollover = wraps;
      } else if (wraps != previousRollover) {
        log::Warnf("%s: inconsistent timestamp rollover [%d!=%d], a rollover just occurred? pausing samples for 5m",
                   table, wraps, previousRollover);
        // Rows on both sides of a wrap cannot be ordered by one watermark, so everything starts
        // over after 300 ticks. Rows handled before this one have been sent already.
        pause = kPauseAfterRolloverMismatch;
        resync = true;
        watermark = 0;
        previousRollover = -1;
        rolledOver = true;
        endedEarly = true;
        break;
      }
      // The statement leaves out what ended at or before the watermark;
      // rows come in no particular order, so a smaller one after a larger
      // one is ordinary.
      if (rw.timerEnd > latest) {
        // Raised before the row is handled, so a row that handle() refuses is not read again
        // either.
        latest = rw.timerEnd;
      } else if (rw.timerEnd <= passWatermark && passWatermark != 0) {
        log::Warnf("Unexpected timer_end:%d original_latest_timer_end:%d latest_timer_end:%d", rw.timerEnd,
                   passWatermark, latest);
        endedEarly = true;
        break;
      }
      // Rows left over from before the synchronisation raise latest and go no further, so old
      // statements are not sampled.
      if (passWatermark == 0) continue;  // this pass only finds the watermark
      handle(t, rw, ts, n);
    }

    telemetry(t, n);
    if (endedEarly) {
      checkin->Error("");
    } else {
      checkin->Ok();
    }
    // After a rollover, the values reset in the loop have to stand.
    if (!rolledOver) {
      watermark = latest;
      // An empty pass may mean an idle server, a restarted one whose timers are below the
      // watermark, or a gap longer than the 60 s window. Synchronising again deals with all three.
      resync = n.rows == 0;
    }
  }

  // Takes one row through the checks from cheap to costly: ID, known family, filters, then the
  // text. A row that fails a check is counted and left; a sample goes out at the end.
  void handle(Ts t, const row& rw, double ts, counts& n) {
    IDAnswer id = provider->ID(rw.digest);
    if (id.id == 0) {
      ++n.failedId;
      return;
    }
    // Families that have no entry in this map are not sampled, even though the provider knows
    // them.
    if (!zqIdToVerbType().known(id.id)) {
      ++n.untracked;
      return;
    }
    samplingEvent e(*db, textStmt);
    e.mysqlThread = rw.thread;
    e.mysqlEvent = rw.event;
    e.duration = rw.duration;
    e.warnings = rw.warnings;
    e.database = rw.database.empty() ? "null_database" : rw.database;
    e.err = rw.err;
    e.timestamp = ts;
    e.zqId = id.id;
    e.sensitive = id.sensitive;

    // The filters get the tick's time; the statement's own time is in the event.
    const filter::Result r = chain.Check(core::ts::Time(t), e);
    // A result that is both audit and important is counted once, as audit.
    if (r.Audit()) {
      ++n.audit;
    } else if (r.Important()) {
      ++n.important;
    }
    if (r.RateLimited()) ++n.rateLimited;
    // Drop is tested before Sample, so a dropped result is not sampled even if both are set.
    if (r.Drop()) {
      ++n.dropped;
      return;
    }
    if (!r.Sample()) return;

    // Costs no query if a filter has asked for the text already. It has to come before e.user and
    // e.origin are copied below. Sensitive statements have an empty text and end here as
    // failedText.
    std::string_view text = e.Text();
    if (text.empty()) {
      ++n.failedText;
      return;
    }
    bool truncated = false;
    const std::string idText = hex16(e.zqId);
    if (!r.Important() && text.size() > maxSampleLength) {
      text = text.substr(0, maxSampleLength);
      truncated = true;
      log::Debugf("Sample text for query %s/%s is too long, truncating sample.", idText, "query");
    } else if (r.Important() && text.size() > maxImportantSampleLength) {
      text = text.substr(0, maxImportantSampleLength);
      truncated = true;
      log::Debugf("Sample text for important query %s/%s is too long, truncating sample.", idText, "query");
    } else if (text.size() == kMarkedTruncatedLength || text.ends_with("...")) {
      truncated = true;
      log::Debugf("Sample text for query %s/%s is truncated.", idText, "query");
    } else {
      log::Debugf("capturing sample for %s/%s", idText, "query");
    }

    auto s = std::make_shared<api_client::QuerySample>();
    s->Query = e.zqId;
    s->Database = e.database;
    s->User = e.user;
    s->Origin = e.origin;
    s->Host = host;
    // The time after wrap correction, not rw.timestamp, with the fraction of a second dropped.
    s->Ts = static_cast<uint32_t>(ts);
    s->Latency = static_cast<double>(e.duration) / 1e9;
    s->Text.emplace(text.begin(), text.end());
    s->Truncated = truncated;
    s->SampleError = e.err;
    s->SampleWarnings = e.warnings;
    // Does not wait for room: when the queue is full the sample is lost and counted, so a slow
    // consumer cannot hold up the passes.
    if (querySamples.TrySend(std::move(s))) {
      ++n.sent;
    } else {
      log::Debugf("unable to send sample for %s/%s", idText, "query");
      ++n.failedSend;
    }
  }

  // Sends the counts of this one pass as gauges. Zeros are sent too, so an idle pass still shows
  // up.
  void telemetry(Ts t, const counts& n) {
    core::telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp = t;
    auto gauge = [&](const char* name, int64_t v) {
      sample.Add({name, static_cast<double>(v), core::telemetry::kTypeGauge});
    };
    gauge("agents.zq_mysql_metrics.samples.row_count", n.rows);
    gauge("agents.zq_mysql_metrics.samples_untracked.tput", n.untracked);
    gauge("agents.zq_mysql_metrics.samples_sent.tput", n.sent);
    gauge("agents.zq_mysql_metrics.samples_failedts.tput", n.failedTs);
    gauge("agents.zq_mysql_metrics.samples_failedsend.tput", n.failedSend);
    gauge("agents.zq_mysql_metrics.samples_failedid.tput", n.failedId);
    gauge("agents.zq_mysql_metrics.samples_failedtext.tput", n.failedText);
    gauge("agents.zq_mysql_metrics.samples_audit.tput", n.audit);
    gauge("agents.zq_mysql_metrics.samples_important.tput", n.important);
    gauge("agents.zq_mysql_metrics.samples_ratelimited.tput", n.rateLimited);
    gauge("agents.zq_mysql_metrics.samples_dropped.tput", n.dropped);
    samples.Send(std::move(sample));
  }
};

StatementSampler::StatementSampler(std::shared_ptr<util::Db> db, std::string table, SamplesQueue& samples,
                                   QuerySamplesQueue& querySamples, queryagent::filter::FilterChain chain,
                                   int64_t maxSampleLength, int64_t maxImportantSampleLength,
                                   std::shared_ptr<QueryIDProvider> provider, std::shared_ptr<checkin::State> checkin,
                                   SamplerEnv env)
    : s_(std::make_unique<State>(std::move(db), std::move(table), samples, querySamples, std::move(chain),
                                 maxSampleLength, maxImportantSampleLength, std::move(provider), std::move(checkin),
                                 std::move(env))) {}

// Defined here because the unique_ptr needs the complete State to destroy it, and the type is
// completed in this file.
StatementSampler::~StatementSampler() = default;

bool StatementSampler::Tick(Ts t) { return s_->Tick(t); }

// Runs until the tick queue is closed or Tick reports that the server offers no uptime. One
// sampler lives through all ticks, since the watermark, the start time and the pause carry over
// between them.
void GetSamples(std::shared_ptr<util::Db> db, const std::string& table, base::Chan<base::WallTime>& ticks,
                SamplesQueue& samples, QuerySamplesQueue& querySamples, queryagent::filter::FilterChain chain,
                int64_t maxSampleLength, int64_t maxImportantSampleLength, std::shared_ptr<QueryIDProvider> provider,
                std::shared_ptr<checkin::State> checkin, SamplerEnv env) {
  // Without a table name the pass statement would be malformed, so nothing is started.
  if (table.empty()) {
    log::Warnln("GetSamples() called with blank sampleTable");
    return;
  }
  log::Println("using", table, "for samples");
  StatementSampler sampler(std::move(db), table, samples, querySamples, std::move(chain), maxSampleLength,
                           maxImportantSampleLength, std::move(provider), std::move(checkin), std::move(env));
  while (auto tick = ticks.Receive()) {
    if (!sampler.Tick(core::ts::FromTime(*tick))) return;
  }
}

}  // namespace zq::agents::zq_mysql_metrics::perfschema
