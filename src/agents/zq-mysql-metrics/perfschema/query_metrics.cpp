/*
 * Turns the growth of the server's statement counters into rates per query, schema and verb, and
 * sends them as one telemetry sample per poll. GetQueryMetrics first probes until the server
 * accepts the poll statement, then polls once per tick. A poll reads its rows, closes the result,
 * derives each row against the totals kept for its DIGEST and schema, and adds prepared
 * statements. Before sending, it weighs the row without a DIGEST against the total, which may
 * truncate the server's table and clear the kept totals. State has no lock, so calls on it must
 * not overlap.
 */
#include "agents/zq-mysql-metrics/perfschema/query_metrics.h"

#include <atomic>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/action/action.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/perfschema/lastseen.h"
#include "agents/zq-mysql-metrics/perfschema/prepstmt.h"
#include "agents/zq-mysql-metrics/perfschema/summary.h"
#include "base/text.h"
#include "core/uuid/uuid.h"
#include "ewma/ewma.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;
namespace telemetry = core::telemetry;
using core::ts::Ts;

// The last try is not followed by a wait, so a server that stays down is given up after at most
// ten waits, 300 s.
constexpr int kMaxProbes = 11;
constexpr base::Duration kProbeRetry = 30s;
using platform::mysql::kErrBadField;
constexpr double kMaxRuntimeNs = 800'000'000;
// Never refilled: a poller logs five regressions in its life and only counts the rest.
constexpr int kRegressionLogBudget = 5;
constexpr uint64_t kHalvingPolls = 1024;
constexpr uint64_t kTruncatePolls = 60;
constexpr uint64_t kEventPolls = 86400;
constexpr double kMinTotal = 1000;
// LAST_SEEN >= this at start: the whole table.
constexpr int64_t kFirstMaxTs = 1346367600;

std::atomic<QueryTagQueue*> queryTags{nullptr};

// undecided turns to truncating when the first truncation works, and to eventMode when it fails or
// the option is off. eventMode is final; a later failed truncation leaves truncating as it is and
// sends no event.
enum class othersState { undecided, eventMode, truncating };

bool validDigest(std::string_view d) { return d.size() == 32 || d.size() == 64; }

// "%016x", without the formatter's cost (once per query per poll).
std::string_view hex16(uint64_t id) {
  // The view returned points here, so the next call on the same thread overwrites it: use or copy
  // it first. 255 gives "00000000000000ff".
  static thread_local char buf[16];
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i, id >>= 4) buf[i] = kHex[id & 0xf];
  return std::string_view(buf, 16);
}

double micros(base::Duration d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

// The queue is not owned, and null turns tags off. A tag goes out when a schema is first met for a
// digest, so a queue set late misses those already known.
void SetQueryTagQueue(QueryTagQueue* queue) { queryTags.store(queue); }
QueryTagQueue* QueryTagQueueOf() { return queryTags.load(); }

struct QueryMetricsPoller::State {
  SamplesQueue& samples;
  std::shared_ptr<QueryIDProvider> provider;
  EventsQueue& events;
  std::shared_ptr<util::Db> db;
  queries::DigestQueue* digestQueue;
  PollerOptions options;
  std::shared_ptr<checkin::State> checkin;
  base::Clock& clock;
  uint64_t host;

  std::string query = kPollStatement;
  CalendarTime maxTs = CalendarTime::FromUnix(kFirstMaxTs);
  // DIGEST -> schema -> deriver; the others row under "".
  ByName<ByName<stmtSummaryDeriv>> digests;
  // Has the same keys as digests; both are filled and cleared together, and handleRow uses what it
  // finds here unchecked.
  ByName<uint64_t> ids;
  ewma::VariableEWMA runtime{2.0 / 101.0};
  int64_t sleepCountdown = 0;
  int regressionLogBudget = kRegressionLogBudget;
  Ts previousPoll = 0;
  uint64_t polls = 0;
  double totalSum = 0;
  double othersSum = 0;
  othersState others = othersState::undecided;

  // One row as read; the rows are kept between polls for their storage.
  struct parsedRow {
    std::string schema;
    bool hasDigest = false;
    std::string digest;
    CalendarTime lastSeen;
    stmtParsedSummary summary;
  };
  std::vector<parsedRow> rows;

  // One poll.
  struct poll {
    Ts t = 0;
    SumsByID byId;
    SumsByName byVerb;
    SumsByName bySchema;
    std::optional<CalendarTime> newest;
    int64_t rows = 0;
    int64_t regressions = 0;
    bool ok = true;
    bool truncated = false;
    double ratio = 0;
  };

  State(SamplesQueue& samples, std::shared_ptr<QueryIDProvider> provider, EventsQueue& events,
        std::shared_ptr<util::Db> db, queries::DigestQueue* digestQueue, PollerOptions options,
        std::shared_ptr<checkin::State> checkin, PollerEnv env)
      : samples(samples),
        provider(std::move(provider)),
        events(events),
        db(std::move(db)),
        digestQueue(digestQueue),
        options(options),
        checkin(std::move(checkin)),
        clock(env.clock ? *env.clock : base::DefaultClock()),
        host(env.host ? *env.host : globals::HostId()) {
    resetMaps();
  }

  // The entry under "" is made up front with ID 0, so the row without a DIGEST counts as known and
  // is never looked up at the provider.
  void resetMaps() {
    digests.clear();
    ids.clear();
    digests[""];
    ids[""] = 0;
  }

  void sendTag(uint64_t id, std::string_view schema) {
    QueryTagQueue* q = queryTags.load();
    if (q == nullptr || id == 0 || q->closed()) return;
    q->Send(dbagent::QueryTag{id, "db", telemetry::ScrubMetricNameComponent(schema)});
  }

  void handleRow(poll& p, std::string_view schema, std::optional<std::string_view> digest,
                 const CalendarTime& lastSeen, const stmtParsedSummary& row) {
    if (!(row.CountStar() > 0)) return;
    if (!digest) {
      if (!schema.empty()) return;
    } else if (!validDigest(*digest)) {
      return;
    }
    const std::string_view d = digest.value_or(std::string_view());
    if (schema.empty()) schema = digest ? "null_database" : "unknown_database";

    uint64_t id = 0;
    stmtSummaryDeriv* deriver = nullptr;
    auto known = digests.find(d);
    if (known != digests.end()) {
      id = ids.find(d)->second;
      auto bySchema = known->second.find(schema);
      if (bySchema != known->second.end()) {
        // A count below the last one means that the server's row began anew. With 500 before and
        // 20 now the growth would be -480, so the old totals are thrown away and a fresh deriver
        // starts.
        if (bySchema->second.countTotal > row.CountStar()) {
          if (regressionLogBudget > 0) {
            std::optional<std::string> shown;
            if (digest) shown = std::string(*digest);
            log::Printf("REG: digest=%v schema=%s lastTs=%v maxTs=%v zqid=%016x\nprev=%v\n new=%v", shown, schema,
                        lastSeen.String(), maxTs.String(), id, bySchema->second.countTotal, row.CountStar());
            --regressionLogBudget;
          }
          bySchema->second = stmtSummaryDeriv{};
          ++p.regressions;
        }
      } else {
        bySchema = known->second.emplace(std::string(schema), stmtSummaryDeriv{}).first;
        sendTag(id, schema);
      }
      deriver = &bySchema->second;
    } else {
      // May block on a lookup. When the answer is 0 nothing is stored, so the row's next
      // appearance asks the provider again.
      IDAnswer a = provider->ID(d);
      if (a.id == 0) return;
      id = a.id;
      ids.emplace(std::string(d), id);
      zqIdToVerbType().set(id, a.verb);
      deriver = &digests[std::string(d)][std::string(schema)];
      sendTag(id, schema);
    }

    // Tells the deriver when the last finished poll was, before deriving up to this one: a digest
    // idle for a while had no row in the polls between.
    deriver->Advance(previousPoll);
    stmtParsedSummary rates = deriver->Derive(row, p.t);
    p.byId[id].Add(rates);
    // The row with ID 0 is given no verb in this class, so Poll adds it to the total separately.
    std::string verb = zqIdToVerbType().get(id);
    if (!verb.empty()) p.byVerb[verb].Add(rates);
    auto s = p.bySchema.find(schema);
    if (s == p.bySchema.end()) s = p.bySchema.emplace(std::string(schema), stmtParsedSummary{}).first;
    s->second.Add(rates);
    if (!p.newest || *p.newest < lastSeen) p.newest = lastSeen;
  }

  // Reads one row; an error names the column as the pool's scans do. The
  // texts are views of the row.
  base::Error readRow(util::ResultSet& r, std::string_view* schema, std::optional<std::string_view>* digest,
                      CalendarTime* lastSeen, stmtParsedSummary* row) {
    if (auto err = util::ExpectColumns(r, 3 + kSummaryFields)) return err;
    std::string nullText;
    // The scan of a null column is called for the error it makes: schema and LAST_SEEN must be
    // present, while a null DIGEST is a valid row.
    if (r.IsNull(0)) return util::ScanText(r, 0, &nullText);
    *schema = r.Text(0);
    *digest = r.IsNull(1) ? std::nullopt : std::optional<std::string_view>(r.Text(1));
    if (r.IsNull(2)) return util::ScanText(r, 2, &nullText);
    std::optional<CalendarTime> t = CalendarTime::Parse(r.Text(2));
    if (!t) {
      return base::Error(base::Sprintf("sql: Scan error on column index 2, name %q: unsupported time value %q",
                                       r.Columns()[2], r.Text(2)));
    }
    *lastSeen = *t;
    return scanSummary(r, 3, row);
  }

  void sendEvent(poll& p, std::string type, std::string message) {
    api_client::Event e;
    e.Start = p.t;
    e.UUID = core::uuid::Rand();
    e.Host = host;
    e.Type = std::move(type);
    e.Level = "warn";
    e.Message = std::move(message);
    std::string uuid = e.UUID;
    events.Send(std::move(e));
    checkin->Error(uuid);
    p.ok = false;
  }

  // Keeps running sums of both rates and acts when the row without a DIGEST takes too large a
  // share. Sums of 5000 and 1000 give 0.2, which with a tolerance of 0.1 acts from poll 61 on and
  // is reported as 20%.
  void checkOthers(poll& p, double totalRate, double othersRate) {
    ++polls;
    // Halving both leaves the ratio as it is but lets new polls weigh more than old ones.
    if (polls % kHalvingPolls == 0) {
      totalSum /= 2;
      othersSum /= 2;
    }
    totalSum += totalRate;
    othersSum += othersRate;
    if (!(totalSum > 0) || othersSum < 0 || totalSum < othersSum) {
      totalSum = othersSum = 0;
      p.ratio = 0;
      return;
    }
    p.ratio = othersSum / totalSum;
    // Once the limits are passed, an undecided poller acts on the first poll after the 60th, a
    // truncating one on every 60th, and one in eventMode on every 86400th.
    const bool act = totalSum > kMinTotal && p.ratio > options.psOthersTolerance &&
                     ((polls > kTruncatePolls && others == othersState::undecided) ||
                      (polls % kTruncatePolls == 0 && others == othersState::truncating) || polls % kEventPolls == 0);
    if (!act) return;
    const std::string share = base::Sprintf(
        "Default row catching about %.0f%% of all queries. Consider increasing value of "
        "performance_schema_digests_size.",
        100 * p.ratio);
    if (options.psTruncateEventsSummary && others != othersState::eventMode) {
      base::Error err = runWithDigestLocked([&] {
        auto rs = db->Query(metricagent::Marker() + kTruncateStatement);
        if (!rs.ok()) return rs.error();
        (*rs)->Close();
        return base::Error();
      });
      if (others == othersState::undecided) {
        if (!err) {
          others = othersState::truncating;
        } else {
          others = othersState::eventMode;
          sendEvent(p, "MySQL User Lacks Privileges",
                    share + " TRUNCATE P_S.events_statements_summary_by_digest failed, disabling feature: " +
                        err.text());
        }
      }
      if (!err) {
        // The server now counts from zero, so the kept totals go with the table; otherwise the
        // digests would come back as regressions.
        resetMaps();
        zqIdToVerbType().reset();
        totalSum = othersSum = 0;
        p.truncated = true;
      }
      return;
    }
    sendEvent(p, "PERFORMANCE_SCHEMA configuration", share);
    others = othersState::eventMode;
  }

  void Poll(Ts t) {
    if (sleepCountdown > 0) {
      --sleepCountdown;
      return;
    }
    poll p;
    p.t = t;

    // Taken before the lock, so the query time and its average include the wait for it.
    const base::MonoTime start = clock.Monotonic();
    base::Result<std::unique_ptr<util::ResultSet>> rs = [&] {
      DigestUnlock unlock = lockDigest();
      action::Timer timer = action::Start("Query events_statements_summary_by_digest", 4s, 0s);
      auto out = db->Query(metricagent::Marker() + query, {maxTs.String()});
      timer.Done();
      return out;
    }();
    const base::MonoTime end = clock.Monotonic();
    if (!rs.ok()) {
      log::Warnln("PS metrics query failed:", rs.error());
      checkin->Error("");
      return;
    }
    util::ResultSet& r = **rs;
    const base::Duration queryTime = end - start;
    runtime.Add(static_cast<double>(queryTime.count()));
    if (runtime.Value() > kMaxRuntimeNs) {
      r.Close();
      log::Warnf("temporarily disabling PERFORMANCE_SCHEMA: runtime = %.3fms", runtime.Value() / 1e6);
      checkin->Error("");
      runtime.Set(0);
      // Seconds become skipped ticks: a psSleepTime of 300 s skips the next 300 polls, however far
      // apart they are.
      sleepCountdown = std::chrono::duration_cast<std::chrono::seconds>(options.psSleepTime).count();
      return;
    }

    // The rows are read to the end before any is handled: handling may wait
    // for the provider's lookup, which needs a connection of its own, and
    // the pool may have no other while these rows hold one.
    size_t read = 0;
    while (r.Next()) {
      ++p.rows;
      std::string_view schema;
      std::optional<std::string_view> digest;
      // read advances only past good rows, so a row that fails leaves its slot to the next one;
      // slots from read on may hold an earlier poll's data.
      if (read == rows.size()) rows.emplace_back();
      parsedRow& row = rows[read];
      if (auto err = readRow(r, &schema, &digest, &row.lastSeen, &row.summary)) {
        log::Warnln("GetQueryMetrics PS scan failed:", err);
        checkin->Error("");
        // One bad row does not end the poll, but it keeps maxTs where it is, so that the next poll
        // asks for the same span again.
        p.ok = false;
        continue;
      }
      row.schema.assign(schema);
      row.hasDigest = digest.has_value();
      row.digest.assign(digest.value_or(std::string_view()));
      ++read;
    }
    base::Error iterErr = r.Err();
    r.Close();
    p.byId.reserve(read);
    for (size_t i = 0; i < read; ++i) {
      const parsedRow& row = rows[i];
      handleRow(p, row.schema, row.hasDigest ? std::optional<std::string_view>(row.digest) : std::nullopt,
                row.lastSeen, row.summary);
    }
    if (iterErr) {
      log::Warnln("incomplete PS scan:", iterErr);
      checkin->Error("");
      // With no sums at all, no sample is sent and previousPoll stays; otherwise the part that was
      // read is still published.
      if (p.byId.empty()) return;
      p.ok = false;
    }
    // One second back, because more statements may finish within the newest second after the
    // query. A newest time of 12:00:05 makes the next poll start at 12:00:04; a row read twice
    // adds only its growth.
    if (p.ok && p.newest) maxTs = p.newest->MinusSecond();

    if (options.trackPrepStmt) {
      // Adds to the sums by ID and verb but not by schema, and has to come before the sample is
      // built from them.
      if (auto err = fetchPreparedStatements(*db, t, digestQueue, p.byId, p.byVerb)) {
        log::Warnln(err.text());
        checkin->Error("");
        p.ok = false;
      }
    }

    telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp = t;
    sample.Points.reserve(p.byId.size() * 8 + 64);
    for (auto& [id, sums] : p.byId) {
      if (id != 0) addMetrics(sample, hex16(id), "", "", sums);
    }
    for (auto& [name, sums] : p.bySchema) addMetrics(sample, "", name, "", sums);
    // Summed over verbs, so that prepared statements are in it; IDs without a verb are left out of
    // the total, apart from ID 0, added below.
    stmtParsedSummary total;
    for (auto& [verb, sums] : p.byVerb) {
      addMetrics(sample, "", "", verb, sums);
      total.Add(sums);
    }
    auto others = p.byId.find(0);
    const double othersRate = others == p.byId.end() ? 0 : others->second.CountStar();
    if (others != p.byId.end()) total.Add(others->second);
    const double totalRate = total.CountStar();
    addMetrics(sample, "", "", "", total);

    // Runs before the check-in and the gauges because it may clear p.ok, sets the ratio, and may
    // reset the verb map that tracked_count measures.
    checkOthers(p, totalRate, othersRate);
    if (p.ok) checkin->Ok();

    const double procTime = micros(clock.Monotonic() - end);
    auto gauge = [&](const char* name, double v) { sample.Add({name, v, telemetry::kTypeGauge}); };
    gauge("agents.zq_mysql_metrics.rds.row_count", static_cast<double>(p.rows));
    gauge("agents.zq_mysql_metrics.rds.query_time_us", micros(queryTime));
    gauge("agents.zq_mysql_metrics.rds.proc_time_us", procTime);
    gauge("agents.zq_mysql_metrics.rds.total_time_us", micros(queryTime) + procTime);
    gauge("agents.zq_mysql_metrics.rds.others_ratio", p.ratio);
    if (p.truncated) gauge("agents.zq_mysql_metrics.rds.events_truncated", 1);
    if (p.regressions > 0) gauge("agents.zq_mysql_metrics.rds.regressions", static_cast<double>(p.regressions));
    gauge("agents.zq_mysql_metrics.queries.tracked_count", static_cast<double>(zqIdToVerbType().len()));
    samples.Send(std::move(sample));
    previousPoll = t;
  }

  bool Probe(base::Chan<base::WallTime>& ticks) {
    for (int attempt = 1;; ++attempt) {
      auto rs = runWithDigestLocked([&] { return db->Query(metricagent::Marker() + query, {0}); });
      if (rs.ok()) {
        (*rs)->Close();
        return true;
      }
      if (attempt == kMaxProbes) return false;
      // Switches the statement once and retries without a wait, though this uses up an attempt.
      // With the older statement the same error takes the ordinary path.
      if (platform::mysql::IsServerError(rs.error(), kErrBadField) && query == kPollStatement) {
        query = kPollStatementPre569;
        log::Print("GetQueryMetrics: using pre-5.6.9 query");
        continue;
      }
      checkin->Error("");
      log::Warnf("GetQueryMetrics error: %v", rs.error());
      const base::Deadline retry = base::Deadline::After(kProbeRetry, clock);
      while (!retry.Passed()) {
        // Ticks that come during the wait are taken and dropped. An empty result means that the
        // time is up or the channel closed, and closing ends the probe.
        if (!ticks.ReceiveUntil(retry) && ticks.closed()) return false;
      }
    }
  }
};

QueryMetricsPoller::QueryMetricsPoller(SamplesQueue& samples, std::shared_ptr<QueryIDProvider> provider,
                                       EventsQueue& events, std::shared_ptr<util::Db> db,
                                       queries::DigestQueue* digestQueue, PollerOptions options,
                                       std::shared_ptr<checkin::State> checkin, PollerEnv env)
    : s_(std::make_unique<State>(samples, std::move(provider), events, std::move(db), digestQueue, options,
                                 std::move(checkin), env)) {}

QueryMetricsPoller::~QueryMetricsPoller() = default;

bool QueryMetricsPoller::Probe(base::Chan<base::WallTime>& ticks) { return s_->Probe(ticks); }
void QueryMetricsPoller::Poll(Ts t) { s_->Poll(t); }

// Blocks until ticks is closed. If the probe gives up, it returns without a single poll.
void GetQueryMetrics(SamplesQueue& samples, std::shared_ptr<QueryIDProvider> provider, EventsQueue& events,
                     base::Chan<base::WallTime>& ticks, std::shared_ptr<util::Db> db, base::Duration psSleepTime,
                     double psOthersTolerance, bool psTruncateEventsSummary, queries::DigestQueue* digestQueue,
                     bool trackPrepStmt, std::shared_ptr<checkin::State> checkin, PollerEnv env) {
  QueryMetricsPoller poller(samples, std::move(provider), events, std::move(db), digestQueue,
                            PollerOptions{psSleepTime, psOthersTolerance, psTruncateEventsSummary, trackPrepStmt},
                            std::move(checkin), env);
  if (!poller.Probe(ticks)) return;
  while (auto tick = ticks.Receive()) poller.Poll(core::ts::FromTime(*tick));
}

}  // namespace zq::agents::zq_mysql_metrics::perfschema
