/*
 * Samples the MySQL process list repeatedly and turns each pass into metrics, events and
 * per-connection records. setUp picks the source and the detector statements, then loop runs
 * generateProcessListStats at a throttled pace. In a pass, processRow fills per-run groups from
 * the rows, and the add methods turn them into points of one sample. The groups are cleared for
 * each pass, while threadQuery_, trx2conn_ and reportedLongRunning_ carry over. The lock and wait
 * detectors read active_, threadMap_ and threadQuery_, so they must run after the rows are read.
 */
#include "agents/zq-mysql-metrics/processlist.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/queries/digestqueue.h"
#include "agents/sys/taskthrottler/taskthrottler.h"
#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/idlist.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/tasks.h"
#include "agents/zq-mysql-metrics/threadsleep.h"
#include "agents/zq-mysql-metrics/util/threadcache.h"
#include "api-client/records.h"
#include "base/text.h"
#include "core/digest/verb.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "ewma/ewma.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;
using core::telemetry::kTypeCount;
using core::telemetry::kTypeGauge;

// Caps the id list of one detector statement. Active connections past the first 100 usable ids get
// no lock or wait points in that run.
constexpr size_t kMaxDetectorIds = 100;
constexpr size_t kTrxConnCapacity = 5000;
constexpr size_t kStateMemoCapacity = 4096;
constexpr size_t kUserKeyBytes = 32;
constexpr size_t kCallerKeyBytes = 16;
constexpr double kMicros = 1e6;
// Applied to each wait row before summing, so one very long wait cannot dominate the total of its
// query.
constexpr uint64_t kMaxWaitPicos = 1'000'000'000'000ULL;  // one second

// Rows with these commands still count in the group totals, but processRow stops before it records
// their sleep time, hands them to the detectors or offers them to records_. The match is exact,
// case included.
constexpr std::string_view kSkippedCommands[] = {
    "Binlog Dump", "Binlog Dump GTID", "Change user", "Connect",  "Connect Out",      "Daemon", "Debug", "Delayed insert",
    "Error",       "Init DB",          "Quit",        "Refresh", "Register Slave", "Reset Connection", "Time"};
constexpr std::string_view kStatementCommands[] = {"Query", "Prepare", "Execute", "Fetch", "Long Data", "Sleep"};

bool oneOf(std::string_view s, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Server numbers as unsigned integers, saturating (NaN and negatives are 0).
uint64_t toU64(double v) {
  // The negated test also catches NaN, for which every ordered comparison is false.
  if (!(v > 0)) return 0;
  // The bound is 2^64, because UINT64_MAX has no exact double. Casting a value at or above it
  // would be undefined behaviour.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}
uint32_t toU32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

std::string hex16(uint64_t v) { return base::Sprintf("%016x", v); }

// The group named `key`, made on its first row; the name is copied only then.
plStats& groupOf(plGroups& groups, std::string_view key) {
  if (auto it = groups.find(key); it != groups.end()) return it->second;
  return groups.emplace(std::string(key), plStats{}).first->second;
}

// A statement template with its "%s" as the ids and each "%%" as "%".
std::string fill(std::string_view tmpl, std::string_view ids) {
  std::string out;
  out.reserve(tmpl.size() + ids.size());
  // One pass from left to right, so "%%s" yields a literal "%s" and not the ids: the two percent
  // signs become one, then the s is copied. A lone "%" is kept, and "IN (%s)" with "0" becomes "IN
  // (0)".
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      out += ids;
      ++i;
    } else if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// The host of "host:port" or "[host]:port"; none for any other form.
std::optional<std::string_view> hostOfHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    // In "[::1]:3306" the "]:" is at index 4, so the three characters from index 1, "::1", are
    // returned. A later ']' makes the form ambiguous and gives none.
    size_t end = s.find("]:");
    if (end == std::string_view::npos || s.find(']', end + 1) != std::string_view::npos) return std::nullopt;
    return s.substr(1, end - 1);
  }
  size_t colon = s.find(':');
  // With a second colon, host and port cannot be told apart, as in a bare IPv6 address. "db1:3306"
  // gives "db1", while "::1" gives none and processRow falls back to the whole text.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return s.substr(0, colon);
}

// NULL is no error and leaves *out empty, so callers can tell it from 0. A value that fails to
// scan also leaves it empty, but returns the error.
base::Error scanOptUint(const util::ResultSet& rs, size_t i, std::optional<uint64_t>* out) {
  out->reset();
  if (rs.IsNull(i)) return {};
  uint64_t v = 0;
  if (base::Error err = util::ScanUint(rs, i, &v)) return err;
  *out = v;
  return {};
}

// A decimal column; NULL reads as 0.
base::Error scanZeroFloat(const util::ResultSet& rs, size_t i, double* out) {
  *out = 0;
  if (rs.IsNull(i)) return {};
  return util::ScanFloat(rs, i, out);
}

// A detector's statement for the ids; a failure is logged, and a
// connection the SQL layer gave up on clears the detector's template for
// good.
base::Result<std::unique_ptr<util::ResultSet>> detectorQuery(util::Db& db, std::string* tmpl,
                                                             const std::vector<uint64_t>& ids, const char* badConn,
                                                             const char* failed) {
  auto rs = db.Query(metricagent::Marker() + fill(*tmpl, joinIds(ids)));
  if (rs.ok()) return rs;
  if (platform::mysql::IsBrokenConnection(rs.error())) {
    log::Warnln(badConn, rs.error());
    // Both detectors return at once on an empty template, which makes this the off switch. Other
    // errors leave the template in place, so the next run tries again.
    tmpl->clear();
  } else {
    log::Warnln(failed, rs.error());
  }
  return rs;
}

// Runs a statement only to learn whether the server accepts it; the rows are closed unread. A
// default Error means success.
base::Error checkQuery(util::Db& db, const std::string& statement) {
  auto rs = db.Query(metricagent::Marker() + statement);
  if (!rs.ok()) return rs.error();
  (*rs)->Close();
  return {};
}

}  // namespace

// Gives id 0 when the text yields no digest, no verb or no nonzero ID. Otherwise the ID is set,
// together with either the digest or the name of a suspect pattern, or with neither under
// "checksum". processRow queues only a non-empty digest, so withheld text never reaches digests_.
digestedQuery digestQuery(std::string_view text, std::string_view obfuscation, std::string* scratch) {
  scratch->assign(text);
  core::digest::DigestResult d = proto::mysql::Digest(*scratch);
  if (d.digest.empty() || d.verb.empty()) return {};
  const uint64_t id = core::ident::IDFromString(d.digest);
  if (id == 0) return {};
  // Both settings return before the pattern checks: "none" passes the digest on whatever it
  // contains, and "checksum" gives the ID alone and so adds to no suspect count.
  if (obfuscation == "none") return {id, d.digest, ""};
  if (obfuscation == "checksum") return {id, "", ""};
  std::string_view rest = d.digest;
  // Each piece between semicolons is checked on its own, so the counts of one statement do not
  // spill into the next. The first suspect piece ends the search and withholds the whole digest.
  for (;;) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    std::string verb = core::digest::GetVerb(piece);
    auto count = [&](std::string_view what) {
      size_t n = 0;
      for (size_t at = piece.find(what); at != std::string_view::npos; at = piece.find(what, at + 1)) ++n;
      return n;
    };
    const size_t selects = count("select");
    if ((verb == "set" || verb == "insert") && selects == 0 && count(" where ") > 0) return {id, "", verb + "_where"};
    // "select a from t where b=? where c=?" has one "select" and two " where ", so it is suspect.
    // A subquery with its own where brings a second "select" and passes.
    if (verb == "select" && count(" where ") > 1 && selects == 1) return {id, "", "select_where_where"};
    if (piece.find("://") != std::string_view::npos) return {id, "", "plaintext"};
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {id, d.digest, ""};
}

// Each run of digits becomes one '?', so "step 12 of 345" turns into "step ? of ?". Only texts
// without digits enter memo_. The result may be a view of scratch_, which the next call
// overwrites, so it must be used or copied before then; groupOf copies it when it makes a new
// group.
std::string_view stateDigester::digestState(std::string_view state) {
  if (auto it = memo_.find(state); it != memo_.end()) return *it;
  scratch_.clear();
  bool changed = false;
  for (size_t i = 0; i < state.size();) {
    if (state[i] >= '0' && state[i] <= '9') {
      while (i < state.size() && state[i] >= '0' && state[i] <= '9') ++i;
      scratch_ += '?';
      changed = true;
    } else {
      scratch_ += state[i++];
    }
  }
  // The server's vocabulary of states is small; the cap only bounds what an
  // odd server could make of it.
  if (!changed && memo_.size() < kStateMemoCapacity) return *memo_.insert(std::string(state)).first;
  return scratch_;
}

// A processlist row; absent is NULL. Texts are views of the result set's
// current row.
struct processlistCollector::row {
  std::optional<double> id;
  std::optional<std::string_view> user, host, db, command;
  std::optional<double> time;
  std::optional<std::string_view> state, info;
  double threadId = 0;
};

// records_ is built from db_ and not from the moved-from argument, so the class must declare db_
// ahead of it.
processlistCollector::processlistCollector(std::shared_ptr<util::Db> db, SamplesQueue& samples, EventsQueue& events,
                                           ServerInfoQueue* serverInfo, queries::DigestQueue* digests,
                                           std::string obfuscation, base::Clock& clock,
                                           conninfoRecords::Resolver resolve)
    : db_(std::move(db)),
      samples_(samples),
      events_(events),
      digests_(digests),
      obfuscation_(std::move(obfuscation)),
      clock_(clock),
      records_(serverInfo, socketDetailsFeature().get(), db_, std::move(resolve)),
      errors_(common::ErrLogger("getProcessList:", 0s, true)),
      trxOrder_(proto::utils::u64lru::Lru::New(kTrxConnCapacity)) {}

bool processlistCollector::processPrivilegeMissing(checkin::State& state) {
  base::Error err = checkQuery(*db_, kPrivilegeCheck);
  // Only this one server error counts as the missing privilege. Success or any other failure
  // returns false, and setUp carries on with the source it was about to use.
  if (!platform::mysql::IsServerError(err, platform::mysql::kErrSpecificAccessDenied)) return false;
  std::string id = needsPrivilege(kProcessPrivilegeKey, processPrivilegeMessage(), &events_);
  state.Warn(id);
  log::Warnln("getProcessList disabled due to lack of PROCESS privilege");
  return true;
}

// Must finish before loop starts, since it sets source_. A false return means there is no usable
// source, and the problem has already been put into state. A detector whose trial statement fails
// does not fail the setup; its template just stays empty.
bool processlistCollector::setUp(std::string_view source, checkin::State& state) {
  if (!enablePlistLockDetector.Is("false")) {
    base::Error legacy = checkQuery(*db_, fill(kLockQueryInfoSchema, "0"));
    if (!legacy) {
      lockQuery_ = kLockQueryInfoSchema;
    } else if (base::Error mysql8 = checkQuery(*db_, fill(kLockQueryPerfSchema, "0")); !mysql8) {
      lockQuery_ = kLockQueryPerfSchema;
      // Remembers that this statement works with thread ids. addProcesslistLocks then translates
      // process ids to thread ids for the query and back again for its rows.
      lockPerfSchema_ = true;
    } else {
      log::Warnf("disabling processlist lock detector due to query errors: legacy=[%s] mysql8=[%s]", legacy, mysql8);
    }
  }
  if (enablePlistWaitsDetector) {
    if (base::Error err = checkQuery(*db_, fill(kWaitQuery, "0")); !err) {
      waitQuery_ = kWaitQuery;
    } else {
      log::Warnf("disabling processlist wait detector due to query error: %s", err);
    }
  }
  // Under "auto" a source is taken only if queryHasRow accepts its query; a source named outright
  // skips that test. Any other value, or "auto" with both refused, ends at SHOW FULL PROCESSLIST.
  if (source == "performance_schema" || (source == "auto" && queryHasRow(*db_, kPerfSchemaProcesslist))) {
    log::Println("using PERFORMANCE_SCHEMA for processlist");
    records_.SocketCheck();
    source_ = kPerfSchemaProcesslist;
    // Nine columns make generateProcessListStats read the last one as the thread id. Without it
    // threadId stays 0, and a detector that works by thread id finds nothing to ask about.
    columns_ = 9;
  } else if (source == "information_schema" || (source == "auto" && queryHasRow(*db_, kInfoSchemaProcesslist))) {
    log::Warnln("using INFORMATION_SCHEMA for processlist");
    if (processPrivilegeMissing(state)) return false;
    source_ = kInfoSchemaProcesslist;
    records_.SetBareLocalHost(true);
  } else {
    log::Warnln("using SHOW FULL PROCESSLIST for processlist");
    if (processPrivilegeMissing(state)) return false;
    if (!lockQuery_.empty()) {
      lockQuery_.clear();
      log::Warnln("no P_S/I_S, disabling processlist lock detector");
    }
    auto rs = db_->Query(metricagent::Marker() + kShowProcesslist);
    base::Error err = rs.ok() ? base::Error() : rs.error();
    if (!err && (*rs)->Columns().size() < 8) {
      err = base::Errorf("SHOW FULL PROCESSLIST: %d columns, 8 expected", (*rs)->Columns().size());
    }
    if (rs.ok()) (*rs)->Close();
    if (err) {
      state.Error("");
      log::Warnln(err);
      return false;
    }
    source_ = kShowProcesslist;
    records_.SetBareLocalHost(true);
  }
  // Comes after the source choice, so it tests whatever template is left. The detector is kept
  // only if AuroraInstance() is definitely false or the statement does not mention
  // information_schema.
  if (!lockQuery_.empty() && !AuroraInstance().IsFalse() &&
      base::ToLower(lockQuery_).find("information_schema") != std::string::npos) {
    lockQuery_.clear();
    log::Warnln("disabling processlist lock detector due to known bugs in Aurora");
  }
  records_.StartPause(clock_.Now());
  return true;
}

void processlistCollector::loop(base::Signal* quit, checkin::State& state) {
  std::unique_ptr<sys::taskthrottler::AdaptiveThrottler> throttler;
  bool wasHighAlert = false;
  for (;;) {
    // A new throttler is made for the first pass, for each pass under high alert and for one more
    // after the alert ends. What it learned during the alert therefore does not slow or speed the
    // normal passes that follow.
    if (!throttler || HighAlert().Get() || wasHighAlert) {
      throttler = sys::taskthrottler::NewMAThrottler(1s, 60s, 5, std::make_unique<ewma::VariableEWMA>(2.0 / 41), clock_);
    }
    wasHighAlert = HighAlert().Get();
    sys::taskthrottler::NextRun next = throttler->Throttle(quit);
    if (next.stopped) return;
    uint32_t limit = records_.RecordLimit(next.start);
    base::Error err = generateProcessListStats(next.start, limit);
    if (!err) {
      state.Ok();
      continue;
    }
    state.Error("");
    errors_.Update(err);
    if (isMetricDataChannelFull(err)) records_.ChannelFull(next.start);
  }
}

// trxOrder_ decides which transaction is dropped and trx2conn_ holds the connections, so the two
// must change together. An entry put into the map alone would never be evicted, and the map would
// outgrow its capacity.
void processlistCollector::setTrx2Conn(uint64_t trx, uint64_t conn) {
  proto::utils::u64lru::PushResult pushed = trxOrder_.Push(trx);
  if (pushed.status == proto::utils::u64lru::PushStatus::PushEvicted) trx2conn_.erase(pushed.evicted);
  trx2conn_[trx] = conn;
}

// A failed query, too few columns or an unreadable number ends the pass before a sample is sent.
// An error found only after the last row still sends what was read, and is returned unless
// records_.Send() has an error of its own.
base::Error processlistCollector::generateProcessListStats(base::WallTime start, uint32_t recordLimit) {
  auto rs = util::TimedQuery(*db_, source_, "Query process list");
  if (!rs.ok()) return rs.error();
  util::ResultSet& r = **rs;
  if (r.Columns().size() < columns_) {
    r.Close();
    return base::Errorf("processlist: %d columns, %d expected", r.Columns().size(), columns_);
  }
  command_.clear();
  state_.clear();
  callers_.clear();
  users_.clear();
  queries_.clear();
  suspects_.clear();
  longRunning_.clear();
  threadMap_.clear();
  active_.clear();
  records_.BeginRun(recordLimit, start);

  // One object serves all rows, so the loop must set each field anew or a value from the previous
  // row would leak in. Its text views last only until the next r.Next(), so whatever outlives
  // processRow has to be copied.
  row pl;
  auto text = [&](size_t i) -> std::optional<std::string_view> {
    if (r.IsNull(i)) return std::nullopt;
    return r.Text(i);
  };
  auto number = [&](size_t i, std::optional<double>* out) -> base::Error {
    out->reset();
    if (r.IsNull(i)) return {};
    double v = 0;
    if (base::Error err = util::ScanFloat(r, i, &v)) return err;
    *out = v;
    return {};
  };
  while (r.Next()) {
    base::Error err = number(0, &pl.id);
    pl.user = text(1);
    pl.host = text(2);
    pl.db = text(3);
    pl.command = text(4);
    if (!err) err = number(5, &pl.time);
    pl.state = text(6);
    pl.info = text(7);
    pl.threadId = 0;
    if (!err && columns_ == 9) {
      std::optional<double> thread;
      err = number(8, &thread);
      pl.threadId = thread.value_or(0);
    }
    if (err) {
      r.Close();
      return err;
    }
    processRow(pl);
  }
  base::Error rowsErr = r.Err();
  r.Close();

  core::telemetry::Sample sample{dbagent::hostId, core::ts::FromTime(start), {}};
  if (maxIdleTransactionThreshold > 0s) addProcesslistIdleTransactions(&sample);
  // After a read error threadMap_ and longRunning_ may lack connections that are still alive.
  // Pruning by them would forget their last query and sleep time, and would report their long
  // queries a second time.
  if (!rowsErr) {
    std::erase_if(threadQuery_, [&](const auto& e) { return !threadMap_.contains(e.first); });
    PruneThreadSleep([&](uint64_t id) { return threadMap_.contains(id); });
    std::erase_if(reportedLongRunning_, [&](uint64_t id) { return !longRunning_.contains(id); });
  }
  addProcesslistLocks(lockPerfSchema_, &sample);
  addProcessListWaits(&sample);

  addProcesslistCounters("command", 0, true, command_, &sample);
  addProcesslistCounters("state", 0, true, state_, &sample);
  addProcesslistCounters("callers", kCallerKeyBytes, true, callers_, &sample);
  addProcesslistCounters("users", 0, false, users_, &sample);
  double qCount = 0, qTime = 0;
  for (const auto& [id, st] : queries_) {
    const std::string p = "mysql.processlist.query." + hex16(id);
    sample.Add({p + ".count", st.count, kTypeGauge});
    sample.Add({p + ".time_us", st.runtime * kMicros, kTypeGauge});
    qCount += st.count;
    qTime += st.runtime;
  }
  sample.Add({"mysql.totals.processlist.query.count", qCount, kTypeGauge});
  sample.Add({"mysql.totals.processlist.query.time_us", qTime * kMicros, kTypeGauge});
  if (!suspects_.empty()) {
    double all = 0;
    for (const auto& [name, n] : suspects_) {
      sample.Add({"mysql.totals.processlist.suspectdigest." + name + ".count", n, kTypeGauge});
      all += n;
    }
    sample.Add({"mysql.totals.processlist.suspectdigest.count", all, kTypeGauge});
  }
  samples_.Send(std::move(sample));
  base::Error err = records_.Send();
  return err ? err : rowsErr;
}

// Adds the row to the command, state, query, caller and user groups first, and only then tests
// whether it is fit for per-connection use. A row without a user or a time thus still counts in
// the totals.
void processlistCollector::processRow(const row& r) {
  std::string_view command = r.command.value_or("null");
  std::string_view state;
  std::optional<std::string_view> info = r.info;
  // A connection with no state is treated as idle: it counts as "Sleep" whatever its command, and
  // its text is ignored. r.command itself is unchanged, and the skip list further down tests that
  // one.
  if (!r.state || r.state->empty() || *r.state == "cleaned up") {
    state = "null";
    command = "Sleep";
    info.reset();
  } else {
    state = states_.digestState(*r.state);
  }
  std::optional<double> time = r.time;
  // A negative time counts as unknown: the row adds 0 to the runtimes, and the test for
  // per-connection use then turns it away.
  if (time && *time < 0) time.reset();
  const double t = time.value_or(0);
  auto add = [t](plStats& s) {
    s.count += 1;
    s.runtime += t;
  };
  add(groupOf(command_, command));
  add(groupOf(state_, state));

  uint64_t queryId = 0;
  if (info) {
    digestedQuery q = digestQuery(*info, obfuscation_, &digestScratch_);
    if (q.id != 0) {
      queryId = q.id;
      add(queries_[q.id]);
      if (!q.digest.empty()) {
        if (digests_ != nullptr) digests_->QueueQueryDigest(q.id, q.digest);
      } else if (!q.suspect.empty()) {
        suspects_[q.suspect] += 1;
      }
    }
  }
  if (r.host && !r.host->empty()) {
    std::string_view key = *r.host;
    // Dropping the port puts all connections of one client host into one group. A host that cannot
    // be split keeps its whole text as the key.
    if (key.find(':') != std::string_view::npos) key = hostOfHostPort(key).value_or(key);
    add(groupOf(callers_, key));
  }
  if (r.user && !r.user->empty()) {
    std::string key = core::telemetry::ScrubMetricNameComponent(*r.user);
    // Scrubbed and cut before the lookup, so users whose names agree in these 32 bytes share one
    // group. That is why addProcesslistCounters is told not to scrub this kind again.
    if (key.size() > kUserKeyBytes) key.resize(kUserKeyBytes);
    add(users_[key]);
  }
  const uint64_t threadId = toU64(r.threadId);
  // Done before the early return below, so threads with a skipped command get their user and host
  // noted too.
  if (enablePerfSchema && threadId > 0 && (r.user.value_or("") != "" || r.host.value_or("") != "")) {
    util::SetThreadUserOrigin(threadId, r.user.value_or(""), r.host.value_or(""));
  }

  if (!r.id || *r.id < 1 || !r.user || r.user->empty() || !time || !r.command || oneOf(*r.command, kSkippedCommands)) {
    return;
  }
  const uint64_t id = toU64(*r.id);
  const uint32_t secs = toU32(std::trunc(t));
  // Clears the ID only for the per-connection steps that follow; the query has already been
  // counted in queries_.
  if (!oneOf(command, kStatementCommands)) queryId = 0;
  const bool sleeping = command == "Sleep";
  // Writing 0 for a busy connection ends its idle time, so it no longer looks like an idle
  // transaction.
  RecordThreadSleep(id, sleeping ? secs : 0);
  if (!lockQuery_.empty() || !waitQuery_.empty()) {
    threadMap_[id] = threadId;
    if (queryId != 0) {
      // Only a nonzero ID overwrites the entry, so a connection that now sleeps keeps its last
      // seen query. If it still holds locks, addProcesslistLocks can charge them to that query.
      threadQuery_[id] = queryId;
      // Queries under one full second are left out, which keeps the detector statements small.
      if (secs != 0 && !sleeping) active_.push_back(id);
    }
  }
  if (longRunningEventThreshold != 0s && queryId != 0 && !sleeping) {
    const auto threshold = std::chrono::duration_cast<std::chrono::seconds>(longRunningEventThreshold).count();
    // The threshold is cut to whole seconds and must be exceeded: with 60 s, a query at 60 is left
    // alone and one at 61 is reported.
    if (static_cast<int64_t>(secs) > threshold) {
      longRunning_.insert(id);
      // insert() says whether the id is new, so a connection is reported once for as long as it
      // stays over the threshold. The pruning after a complete pass makes it reportable again.
      if (reportedLongRunning_.insert(id).second) longRunningEvent(r, queryId, t);
    }
  }
  records_.Candidate({id, *r.user, r.host, r.db, command, queryId, secs, threadId});
}

// Needs r.user to be present, since it is dereferenced without a test; processRow has returned by
// then for rows without one. An absent database is simply left out of the message.
void processlistCollector::longRunningEvent(const row& r, uint64_t queryId, double time) {
  api_client::Event e;
  e.Type = "Long Running Query";
  e.Level = "info";
  e.Start = core::ts::FromTime(clock_.Now());
  e.UUID = core::uuid::Rand();
  e.Host = dbagent::hostId;
  e.Duration = time;
  e.Digest = queryId;
  e.Metric = base::Sprintf("host.queries.q.%016x.time_us", queryId);
  e.Message = base::Sprintf("Query %016x ", queryId) + "from user '" + std::string(*r.user) + "' ";
  if (r.db && !r.db->empty()) e.Message += "on database '" + std::string(*r.db) + "' ";
  e.Message += base::Sprintf("has been running for %.0f seconds.", time);
  events_.Send(std::move(e));
}

void processlistCollector::addProcesslistCounters(std::string_view kind, int keyCut, bool scrub,
                                                  const plGroups& groups,
                                                  core::telemetry::Sample* s) {
  const std::string prefix = "mysql.processlist." + std::string(kind) + ".";
  double count = 0, runtime = 0;
  for (const auto& [key, st] : groups) {
    // Summed before the key is scrubbed and tested, so a group whose name comes out empty has no
    // points of its own but still counts in the totals.
    count += st.count;
    runtime += st.runtime;
    std::string k = scrub ? core::telemetry::ScrubMetricNameComponent(key) : key;
    if (keyCut > 0 && k.size() > static_cast<size_t>(keyCut)) k.resize(static_cast<size_t>(keyCut));
    if (k.empty()) continue;
    s->Add({prefix + k + ".count", st.count, kTypeGauge});
    s->Add({prefix + k + ".time_us", st.runtime * kMicros, kTypeGauge});
  }
  s->Add({"mysql.totals.processlist." + std::string(kind) + ".count", count, kTypeGauge});
  s->Add({"mysql.totals.processlist." + std::string(kind) + ".time_us", runtime * kMicros, kTypeGauge});
}

// Turns active_ into the ids a detector statement needs: process ids as they are, or thread ids
// through threadMap_. Connections without a thread id are passed over and do not use up the cap.
std::vector<uint64_t> processlistCollector::detectorIds(bool useThreadMap, const char* tooMany) {
  std::vector<uint64_t> ids;
  for (uint64_t id : active_) {
    uint64_t v = id;
    if (useThreadMap) {
      auto it = threadMap_.find(id);
      v = it == threadMap_.end() ? 0 : it->second;
      if (v == 0) continue;
    }
    ids.push_back(v);
    if (ids.size() == kMaxDetectorIds) {
      log::Println(base::Sprintf(tooMany, kMaxDetectorIds, active_.size()));
      break;
    }
  }
  return ids;
}

// Counts, per query, how often its connection blocks others ("lock") and is blocked ("locked").
// The rows name the blocker only by transaction, so most of the work is finding its connection,
// first in trx2conn_ and then by a second statement.
void processlistCollector::addProcesslistLocks(bool useThreadMap, core::telemetry::Sample* s) {
  if (active_.empty() || lockQuery_.empty()) return;
  std::vector<uint64_t> ids = detectorIds(useThreadMap, "too many long-running queries, using LD for %d instead of %d");
  if (ids.empty()) return;
  auto rs = detectorQuery(*db_, &lockQuery_, ids, "LD query failed with ErrBadConn, disabling Lock Detector:",
                          "LD query failed:");
  if (!rs.ok()) return;
  std::unordered_map<uint64_t, uint64_t> byThread;
  if (useThreadMap) {
    for (const auto& [pid, tid] : threadMap_) byThread[tid] = pid;
  }
  std::map<uint64_t, double> locked, lock, blockers;
  util::ResultSet& r = **rs;
  while (r.Next()) {
    std::optional<uint64_t> blocking, waiting, conn;
    if (scanOptUint(r, 0, &blocking) || scanOptUint(r, 1, &waiting) || scanOptUint(r, 2, &conn)) continue;
    if (conn && useThreadMap) {
      auto it = byThread.find(*conn);
      // A thread that is not in this run's list becomes connection 0, which the next test
      // discards.
      conn = it == byThread.end() ? 0 : it->second;
    }
    if (conn && *conn > 0) {
      locked[*conn] += 1;
      // Learned before resolve() runs, so a blocker that is itself waiting in this result is found
      // without another statement.
      if (waiting && *waiting > 0) setTrx2Conn(*waiting, *conn);
    }
    if (blocking && *blocking > 0) blockers[*blocking] += 1;
  }
  r.Close();
  auto resolve = [&] {
    // Moves each blocker with a known connection into lock and leaves the rest in blockers. It
    // runs again after the lookup, when only the newly learned ones can still match.
    for (auto it = blockers.begin(); it != blockers.end();) {
      auto known = trx2conn_.find(it->first);
      if (known == trx2conn_.end()) {
        ++it;
        continue;
      }
      lock[known->second] += it->second;
      it = blockers.erase(it);
    }
  };
  resolve();
  if (!blockers.empty()) {
    std::vector<uint64_t> trx;
    for (const auto& [id, n] : blockers) trx.push_back(id);
    auto rows = db_->Query(metricagent::Marker() + kTrxConnQuery + joinIds(trx) + ")");
    if (!rows.ok()) {
      log::Warnln("I_S trxID->connID query failed:", rows.error());
      // Leaves before any point is added, so this run reports neither "lock" nor "locked" counts.
      return;
    }
    while ((*rows)->Next()) {
      std::optional<uint64_t> id, conn;
      if (scanOptUint(**rows, 0, &id) || scanOptUint(**rows, 1, &conn) || !id) continue;
      if (*id > 0 && conn && *conn > 0) setTrx2Conn(*id, *conn);
    }
    (*rows)->Close();
    resolve();
  }
  // A connection that both blocks and waits is dropped from both maps, leaving the ends of a
  // chain. If connection 10 blocks 20 and 20 blocks 30, lock holds 10 and 20 and locked holds 20
  // and 30; removing 20 leaves 10 as blocker and 30 as blocked.
  for (auto it = lock.begin(); it != lock.end();) {
    if (locked.erase(it->first) > 0) {
      it = lock.erase(it);
    } else {
      ++it;
    }
  }
  for (auto [kind, counts] : {std::pair{"lock", &lock}, std::pair{"locked", &locked}}) {
    std::map<uint64_t, double> perQuery;
    double total = 0;
    for (const auto& [conn, n] : *counts) {
      auto q = threadQuery_.find(conn);
      // Connections with no known query are left out of the total as well, so the total equals the
      // sum of the per-query points.
      if (q == threadQuery_.end() || q->second == 0) continue;
      perQuery[q->second] += n;
      total += n;
    }
    for (const auto& [q, n] : perQuery) {
      s->Add({"mysql.processlist.query." + hex16(q) + "." + kind, n, kTypeGauge});
    }
    if (total > 0) s->Add({std::string("mysql.totals.processlist.query.") + kind, total, kTypeGauge});
  }
}

// Sums wait time and count per query and wait type. The statement is asked by thread id, so
// statementOf is built first to lead from a thread through its connection to the query.
void processlistCollector::addProcessListWaits(core::telemetry::Sample* s) {
  if (active_.empty() || waitQuery_.empty()) return;
  std::vector<uint64_t> ids = detectorIds(true, "too many long-running queries, using %d thread ids instead of %d");
  if (ids.empty()) return;
  auto rs = detectorQuery(*db_, &waitQuery_, ids, "Waits query failed with ErrBadConn, disabling Wait Detector:",
                          "Waits query failed:");
  if (!rs.ok()) return;
  std::unordered_map<uint64_t, uint64_t> statementOf;  // thread id -> query ID
  for (const auto& [pid, tid] : threadMap_) {
    auto q = threadQuery_.find(pid);
    statementOf[tid] = q == threadQuery_.end() ? 0 : q->second;
  }
  struct waitStat {
    uint64_t duration = 0;
    int64_t count = 0;
  };
  // By query ID, then wait type ID: the order of their fixed-width hex names.
  std::map<std::pair<uint64_t, uint64_t>, waitStat> stats;
  util::ResultSet& r = **rs;
  while (r.Next()) {
    uint64_t thread = 0, wait = 0;
    std::string name;
    base::Error err = util::ScanUint(r, 0, &thread);
    if (!err) err = util::ScanText(r, 1, &name);
    if (!err) err = util::ScanUint(r, 2, &wait);
    if (err) {
      log::Warnln("Wait Stats query scan failed", err);
      continue;
    }
    auto q = statementOf.find(thread);
    if (q == statementOf.end()) {
      log::Warnf("Could not find queryID for thread id %d", thread);
      continue;
    }
    // Cuts the five characters of "wait/" and flattens the separators:
    // "wait/synch/mutex/sql/THD::LOCK_x" becomes "synch_mutex_sql_THD_LOCK_x". The wait type ID is
    // taken from this form, so changing it would rename the metrics.
    name = name.size() > 5 ? name.substr(5) : "";
    std::replace(name.begin(), name.end(), '/', '_');
    name = base::ReplaceAll(name, "::", "_");
    waitStat& w = stats[{q->second, core::ident::IDFromString(name)}];
    w.duration += std::min(wait, kMaxWaitPicos);
    w.count += 1;
  }
  r.Close();
  for (const auto& [key, w] : stats) {
    const std::string p = "host.queries.q." + hex16(key.first) + ".waits." + hex16(key.second);
    // Picoseconds divided by 10^6 are microseconds. Waits of 3 s and 0.4 s, the first clamped to 1
    // s, add up to 1.4 * 10^12 and are sent as 1,400,000.
    s->Add({p + ".time_us", static_cast<double>(w.duration) / 1e6, kTypeGauge});
    s->Add({p + ".count", static_cast<double>(w.count), kTypeGauge});
  }
}

void processlistCollector::addProcesslistIdleTransactions(core::telemetry::Sample* s) {
  const auto threshold = std::chrono::duration_cast<std::chrono::seconds>(maxIdleTransactionThreshold).count();
  std::set<uint64_t> threads;
  ForEachThreadSleep([&](uint64_t pid, uint32_t secs) {
    // Unlike the long-running test, a connection exactly at the threshold counts here. The set
    // then keeps each thread id once.
    if (static_cast<int64_t>(secs) < threshold) return;
    auto it = threadMap_.find(pid);
    threads.insert(it == threadMap_.end() ? 0 : it->second);
  });
  if (threads.empty()) return;
  // The added ")" closes the id list that kIdleTrxQuery leaves open, and the grouping gives one
  // row per thread.
  auto rs = db_->Query(metricagent::Marker() + kIdleTrxQuery + joinIds(threads) + ") " +
                       "GROUP BY trx.thread_id");
  if (!rs.ok()) {
    log::Warnln("idleTransactions query failed:", rs.error());
    return;
  }
  util::ResultSet& r = **rs;
  while (r.Next()) {
    double v[8] = {};
    base::Error err = util::ExpectColumns(r, 8);
    for (size_t i = 0; !err && i < 8; ++i) err = scanZeroFloat(r, i, &v[i]);
    if (err) {
      log::Warnln("idleTransactions query scan failed:", err);
      // A row of the wrong shape ends the reading, but the points of earlier rows stay in the
      // sample.
      break;
    }
    const std::string p = "mysql.trx.idle.thread_ids." + std::to_string(toU64(v[0])) + ".";
    s->Add({p + "trx_runtime", v[3], kTypeCount});
    s->Add({p + "rows_examined", v[5], kTypeCount});
    s->Add({p + "rows_sent", v[7], kTypeCount});
    s->Add({p + "rows_affected", v[6], kTypeCount});
  }
  r.Close();
}

// Blocks for as long as the loop runs and returns when quit fires, or at once if setUp fails. The
// collector lives on this stack frame, so a new call starts with empty maps.
void getProcessList(SamplesQueue& samples, ServerInfoQueue* serverInfo, queries::DigestQueue* digests,
                    std::string obfuscation, EventsQueue& events, base::Signal* quit, std::shared_ptr<util::Db> db,
                    std::string source, checkin::State& state) {
  processlistCollector c(std::move(db), samples, events, serverInfo, digests, std::move(obfuscation));
  if (c.setUp(source, state)) c.loop(quit, state);
}

void processlistTask(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, ServerInfoQueue* serverInfo) {
  runTask("getProcessList", &global, nullptr, [&](TaskContext& c) {
    if (const auto& feature = dbProcesslistFeature()) feature->MirrorCheckin(*c.state);
    // The digest queue pointer is read once, here. If it is null, processRow queues no digests for
    // the whole life of the collector, even if a queue is set later.
    getProcessList(samplesQueue(), serverInfo, digestQueueSlot().load(), processlistDigestObfuscation.String(),
                   eventsQueue(), &global.StopCh(), std::move(db), processlistQuery.String(), *c.state);
  });
}

}  // namespace zq::agents::zq_mysql_metrics
