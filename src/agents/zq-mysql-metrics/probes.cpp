/*
 * Asks a MySQL server, through single-value SELECTs, which query sources it can serve, and reports
 * what is missing. The reads go through readText and readInt, which turn a failed query, a missing
 * row and a NULL into an error; the probes then branch on that error or on the value. The digest
 * and sample probes may also run an UPDATE on setup_consumers through ProbeDb::exec and then call
 * themselves once more with switching turned off. schemasCheck, perfSchemaEnabled and
 * getSlowLogSourceFile just return their answer and leave the reporting to the caller.
 */
#include "agents/zq-mysql-metrics/probes.h"

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/slowlog.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;

// The probes tell apart a row with YES, a row with another value, and no row at all, which means
// that the server has no such consumer.
constexpr char kDigestConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'statements_digest'";
// Selects a literal, so the answer shows only that the table can be read and holds a row; an empty
// table comes back as the no-rows error.
constexpr char kDigestRow[] = "SELECT 'YES' FROM performance_schema.events_statements_summary_by_digest LIMIT 1";
// setup_consumers is server-wide, so this affects every session and lasts until it is changed
// again or the server restarts.
constexpr char kDigestSwitch[] =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name='statements_digest'";
constexpr char kHistoryLongConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history_long'";
constexpr char kHistoryLongRow[] = "SELECT 'YES' FROM performance_schema.events_statements_history_long LIMIT 1";
constexpr char kCurrentConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_current'";
constexpr char kHistoryConsumer[] =
    "SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = 'events_statements_history'";
// Switches on both consumers that the history_long path needs, but not events_statements_history.
// One UPDATE covers either of them being off, so the second look needs no further switch.
constexpr char kSampleSwitch[] =
    "UPDATE performance_schema.setup_consumers SET enabled='YES' WHERE name IN "
    "('events_statements_current','events_statements_history_long')";

// Says whether a statement starts with metricagent::Marker(). The choice belongs to the statement:
// the digest, performance_schema and slow-log file reads go plain, the schema, sample and slow-log
// settings reads carry the marker.
enum class Prefix { kPlain, kMarker };

std::string statement(Prefix p, std::string_view sql) {
  return p == Prefix::kMarker ? metricagent::Marker() + std::string(sql) : std::string(sql);
}

// The first column of the first row as text; no row is the pool's no-rows
// error, NULL a scan error.
base::Result<std::string> readText(ProbeDb& db, Prefix p, std::string_view sql) {
  auto rs = db.db->Query(statement(p, sql));
  if (!rs.ok()) return rs.error();
  util::ResultSet& r = **rs;
  // Next() is false both for an empty result and for a failed read. Err() tells them apart, and
  // only a clean end becomes the no-rows text that callers test with mysql::IsNoRows.
  if (!r.Next()) {
    base::Error err = r.Err();
    return err ? err : base::Error(std::string(mysql::kNoRowsText));
  }
  std::string out;
  base::Error err = util::ScanText(r, 0, &out);
  // Closed before the scan error is looked at, so that it happens on both outcomes. Rows after the
  // first are not read.
  r.Close();
  if (err) return err;
  return out;
}

// Reads a count. NULL becomes an error too, so a caller has only ok or not ok to test.
base::Result<int64_t> readInt(ProbeDb& db, Prefix p, std::string_view sql) {
  auto v = util::QueryNullableInt(*db.db, statement(p, sql));
  if (!v.ok()) return v.error();
  if (!v->has_value()) return base::Error("sql: Scan error on column index 0: converting NULL to int64 is unsupported");
  return **v;
}

// Does nothing for a null feature, so the probes can report without checking for the entry
// themselves.
void setFeature(const std::shared_ptr<features::Feature>& f, features::ServiceState state,
                features::ServiceStateSeverity severity, std::string_view extra) {
  if (f) f->SetStateExtra(state, severity, extra);
}

std::shared_ptr<features::Feature> samplesFeature() { return metricagent::QuerySamplesFeature(); }

// The texts of one consumer switch. (The MySQL layer always knows how many
// rows a statement changed, so there is no text for an unknown count.)
struct SwitchTexts {
  // Logged as a warning with the error after it; the other two are plain INFO lines.
  const char* failed;
  const char* enabled;
  const char* already;
};

// Runs a consumer switch when `on`; true when the probe should look again.
bool consumerSwitch(ProbeDb& db, bool on, std::string_view sql, const SwitchTexts& t) {
  if (!on) return false;
  auto n = db.exec(sql);
  if (!n.ok()) {
    // A failed switch does not end the probe. The caller goes on to report the state it read
    // before, so this line is where the cause of the failure appears.
    log::Warnln(t.failed, n.error());
    return false;
  }
  // Only a changed row is worth a second look; with 0 changed rows the caller reports what it has
  // already read.
  if (*n > 0) {
    log::Println(t.enabled);
    return true;
  }
  log::Println(t.already);
  return false;
}

constexpr SwitchTexts kDigestSwitchTexts{"error trying to enable digest consumer:",
                                         "enabled digest consumer", "digest consumer already enabled"};
constexpr SwitchTexts kSampleSwitchTexts{"error trying to enable sample consumers:",
                                         "enabled sample consumers", "sample consumers already enabled"};

std::string enabledDetail(const std::string& value) { return "ENABLED='" + value + "'"; }

}  // namespace

// The lambda keeps its own copy of pool, so the ProbeDb does not depend on the argument's
// lifetime; mutable makes that copy non-const for Exec.
ProbeDb PoolProbeDb(platform::mysql::Pool pool) {
  ProbeDb p;
  p.db = util::PoolDb(pool);
  p.exec = [pool](std::string_view sql) mutable -> base::Result<uint64_t> {
    auto r = pool.Exec(sql);
    if (!r.ok()) return r.error();
    return r->rows_affected;
  };
  return p;
}

// The two halves use different tests. The func table only has to be readable, while
// SESSION_VARIABLES must also hold rows: counts of 3 and 0 give {true, false}. A failed query
// gives false and its error is dropped.
std::pair<bool, bool> schemasCheck(ProbeDb& db) {
  auto func = readInt(db, Prefix::kMarker, "SELECT COUNT(*) FROM `mysql`.`func`");
  auto vars = readInt(db, Prefix::kMarker, "SELECT COUNT(*) FROM `information_schema`.`SESSION_VARIABLES`");
  return {func.ok(), vars.ok() && *vars > 0};
}

base::Error perfSchemaEnabled(ProbeDb& db) {
  auto v = readText(db, Prefix::kPlain, "SELECT @@performance_schema");
  if (!v.ok()) return base::Error("Error reading mysql performance_schema status: " + v.error().text());
  // The word is compared in any letter case, and the message keeps the server's own spelling. Any
  // other value passes on to the next check.
  if (base::ToLower(*v) == "off" || *v == "0")
    return base::Error("PERFORMANCE_SCHEMA metrics not available: performance_schema = " + *v);
  // Only the success of this read matters; the count is not used, so an empty table would pass.
  auto n = readInt(db, Prefix::kPlain, "SELECT COUNT(*) FROM performance_schema.setup_consumers");
  if (!n.ok())
    return base::Error("PERFORMANCE_SCHEMA metrics not available, cannot access setup_consumers: " + n.error().text());
  return {};
}

// Gathers at most one message, and an empty one at the end means usable. The failures share the
// reporting at the end, while a rerun reports for itself and is returned directly, so one failure
// is reported once. Success leaves the feature entry untouched.
bool perfSchemaDigestsEnabled(ProbeDb& db, bool tryToEnableDigests, EventsQueue& events) {
  std::string message;
  auto v = readText(db, Prefix::kPlain, kDigestConsumer);
  if (!v.ok() && mysql::IsNoRows(v.error())) {
    message = "statements_digest consumer not available";
  } else if (!v.ok()) {
    message = "Error reading statements_digest status: " + v.error().text();
  } else if (*v == "YES") {
    // An enabled consumer does not prove that its table can be read or has been filled, so one row
    // is asked for. An empty table gives the same message as a failed read, with the no-rows text
    // after it.
    auto row = readText(db, Prefix::kPlain, kDigestRow);
    if (!row.ok()) message = "mysql_upgrade needed? Error reading P_S.events_statements_summary_by_digest: " +
                             row.error().text();
  } else {
    // The second call gets false for switching, which stops the recursion after one level even if
    // the consumer still reads as off.
    if (consumerSwitch(db, tryToEnableDigests, kDigestSwitch, kDigestSwitchTexts))
      return perfSchemaDigestsEnabled(db, false, events);
    message = "statements_digest consumer not enabled";
  }
  if (message.empty()) return true;
  log::Warnln(message);
  events.Send(agentEvent("Query Metrics Unavailable", "warn", message));
  setFeature(queryMetricsFeature(), features::kSetupRequired, features::kSeverityError, message);
  return false;
}

// Checks the history_long consumer, a row of its table and the current consumer, with the history
// table as a fallback. message gathers the reasons, detail the ENABLED values, and result is set
// only to a table that passed. q3 lets the current consumer be checked; alternative marks failures
// after which the fallback may be tried.
std::string perfSchemaSamplesEnabled(ProbeDb& db, bool tryToEnableSamples, bool forMetrics, EventsQueue& events) {
  // With sampling off and no dynamic sample text the samples need no table, so no query is sent.
  // forMetrics overrides this, because query metrics use the table as well.
  if (metricagent::disableSampling && !metricagent::dynSampleText && !forMetrics) return "";
  const auto rerun = [&] { return perfSchemaSamplesEnabled(db, false, forMetrics, events); };
  std::string message, detail, result;
  bool alternative = false;
  bool q3 = false;

  auto q1 = readText(db, Prefix::kMarker, kHistoryLongConsumer);
  // A missing consumer row returns at once, with a log line and the feature state but no event and
  // no fallback.
  if (!q1.ok() && mysql::IsNoRows(q1.error())) {
    log::Warnln("events_statements_history_long consumer not available");
    setFeature(samplesFeature(), features::kUnsupported, features::kSeverityDefault, "");
    return "";
  } else if (!q1.ok()) {
    // alternative stays false, as the fallback would read the same setup_consumers table that has
    // just failed.
    message = "error trying to SELECT from performance_schema.setup_consumers: " + q1.error().text();
    setFeature(samplesFeature(), features::kSetupRequired, features::kSeverityDefault, message);
  } else if (*q1 != "YES") {
    // exec sends its text unchanged, so the marker has to be added here; the digest switch is sent
    // without one.
    if (consumerSwitch(db, tryToEnableSamples, statement(Prefix::kMarker, kSampleSwitch), kSampleSwitchTexts))
      return rerun();
    detail = enabledDetail(*q1);
    message = "events_statements_history_long consumer not enabled";
    setFeature(samplesFeature(), features::kSetupRequired, features::kSeverityDefault, message);
    alternative = true;
  } else {
    auto q2 = readText(db, Prefix::kMarker, kHistoryLongRow);
    // The consumer is on but its table is empty. The switch is still worth trying, because it also
    // turns on events_statements_current, without which the server does not fill the history
    // tables.
    if (!q2.ok() && mysql::IsNoRows(q2.error())) {
      if (consumerSwitch(db, tryToEnableSamples, statement(Prefix::kMarker, kSampleSwitch), kSampleSwitchTexts))
        return rerun();
      message = "P_S.events_statements_history_long has 0 rows. Consumer disabled?";
      setFeature(samplesFeature(), features::kSetupRequired, features::kSeverityDefault, message);
      alternative = true;
    } else if (!q2.ok()) {
      message = "mysql_upgrade needed? Error reading P_S.events_statements_history_long: " + q2.error().text();
      setFeature(samplesFeature(), features::kSetupRequired, features::kSeverityDefault, message);
      alternative = true;
    } else {
      q3 = true;
    }
  }

  if (q3) {
    // The two failure branches read the other way round from Q1's (a missing
    // row names a failed SELECT, a failed SELECT an unavailable consumer);
    // the service's texts for them are kept as they are.
    auto v = readText(db, Prefix::kMarker, kCurrentConsumer);
    if (!v.ok() && mysql::IsNoRows(v.error())) {
      message = "error trying to SELECT from performance_schema.setup_consumers: " + v.error().text();
      setFeature(samplesFeature(), features::kTemporaryFailure, features::kSeverityDefault, message);
    } else if (!v.ok()) {
      message = "events_statements_current consumer not available: " + v.error().text();
      setFeature(samplesFeature(), features::kUnsupported, features::kSeverityDefault, "");
    } else if (*v == "YES") {
      result = kSamplesTableHistoryLong;
    } else {
      if (consumerSwitch(db, tryToEnableSamples, statement(Prefix::kMarker, kSampleSwitch), kSampleSwitchTexts))
        return rerun();
      // alternative stays false here too, since the fallback also needs the current consumer.
      detail = enabledDetail(*v);
      message = "events_statements_current consumer not enabled";
      setFeature(samplesFeature(), features::kSetupRequired, features::kSeverityDefault, message);
    }
  }

  // The fallback needs the current consumer on. When that is off or unreadable, this block adds
  // nothing and the first message stands.
  if (enablePsAltSamples && !message.empty() && result.empty() && alternative) {
    auto current = readText(db, Prefix::kMarker, kCurrentConsumer);
    if (current.ok() && *current == "YES") {
      auto q4 = readText(db, Prefix::kMarker, kHistoryConsumer);
      if (!q4.ok() && mysql::IsNoRows(q4.error())) {
        log::Warnln("events_statements_history consumer not available");
        setFeature(samplesFeature(), features::kUnsupported, features::kSeverityDefault, "");
        return "";
      } else if (!q4.ok()) {
        message += "; error trying to SELECT from performance_schema.setup_consumers: " + q4.error().text();
        setFeature(samplesFeature(), features::kSetupRequired, features::kSeverityDefault, message);
      } else if (*q4 == "YES") {
        result = kSamplesTableHistory;
      } else {
        message += "; events_statements_history consumer not enabled";
        // With both consumers off, detail becomes ENABLED='NO'; ENABLED='NO'. After an empty
        // history_long table it is still empty, so no separator goes in front.
        detail = detail + (detail.empty() ? "" : "; ") + enabledDetail(*q4);
        setFeature(samplesFeature(), features::kSetupRequired, features::kSeverityDefault, message);
      }
    }
  }

  // A table found by the fallback wins over the message left by the earlier step, which is then
  // neither logged nor sent. SetState also replaces the SetupRequired that step had set.
  if (!result.empty()) {
    if (auto f = samplesFeature()) f->SetState(features::kOk);
    return result;
  }
  // detail goes into the log line alone; the event carries message without it.
  const std::string line = detail.empty() ? message : message + " " + detail;
  if (forMetrics) {
    log::Println(line);
  } else {
    log::Warnln(line);
    events.Send(agentEvent("Query Samples Unavailable", "warn", message));
  }
  return "";
}

base::Result<std::string> getSlowLogSourceFile(ProbeDb& db) {
  auto file = readText(db, Prefix::kPlain, "select @@GLOBAL.slow_query_log_file");
  // A read error, an empty name and an absolute path are returned as they are, without asking for
  // the data directory.
  if (!file.ok() || file->empty() || file->front() == '/') return file;
  // The server writes a relative name under its data directory; so the
  // file read is that one, not one beside the agent.
  auto datadir = readText(db, Prefix::kPlain, "select @@GLOBAL.datadir");
  if (!datadir.ok()) return base::Error("reading datadir for slow_query_log_file " + *file + ": " + datadir.error().text());
  // Joining with an empty or relative datadir would give a path that depends on the agent's
  // working directory.
  if (datadir->empty() || datadir->front() != '/')
    return base::Error("datadir " + base::Quote(*datadir) + " for slow_query_log_file " + *file + " is not absolute");
  // For example, slow.log with /var/lib/mysql/ gives /var/lib/mysql/slow.log.
  return SlowLogPath(*file, *datadir);
}

// Each variable is read only when the one before it passed, so message holds the first problem
// found. The defaults, crit and Failed, stand for read errors; a readable but unsuitable setting
// changes the state to SetupRequired.
bool slowLogVariablesEnabled(ProbeDb& db, EventsQueue& events) {
  std::string message, level = "crit";
  features::ServiceState state = features::kFailed;
  auto slow = readText(db, Prefix::kMarker, "SELECT @@slow_query_log");
  if (!slow.ok()) {
    message = "Error reading slow_query_log variable: " + slow.error().text();
  } else if (base::ToLower(*slow) == "off" || *slow == "0") {
    message = "slow_query_log variable is disabled: " + *slow;
    state = features::kSetupRequired;
  } else if (auto output = readText(db, Prefix::kMarker, "SELECT @@log_output"); !output.ok()) {
    message = "Error reading log_output: " + output.error().text();
  } else if (base::ToUpper(*output) != "FILE") {
    // The whole value has to be FILE, in any letter case, so FILE,TABLE is refused as well.
    message = "log_output variable is not set to FILE. It's instead set to " + *output;
    state = features::kSetupRequired;
  } else if (auto lqt = readText(db, Prefix::kMarker, "SELECT @@long_query_time"); !lqt.ok()) {
    message = "Error reading long_query_time: " + lqt.error().text();
  } else if (auto seconds = base::ParseFloat(*lqt); !seconds.ok()) {
    message = "Error reading long_query_time:" + seconds.error().text();
  } else if (*seconds > 0) {
    // A threshold above 0 leaves the log readable but without the faster statements. So 2.000000
    // lowers the level to warn, and the probe still returns true.
    message = "long_query_time variable is not set to 0. It's instead set to " + *lqt;
    level = "warn";
    state = features::kSetupRequired;
  }
  if (message.empty()) return true;

  api_client::Event e = agentEvent("Slow Log Unavailable", level, message);
  // Copied before the event is moved into the queue, because the check-in below refers to the
  // event by this identifier.
  const std::string uuid = e.UUID;
  events.Send(std::move(e));
  std::shared_ptr<checkin::State> ci = checkin::Start("getQueryMetricsSL");
  if (level == "crit") {
    ci->Error(uuid);
  } else {
    ci->Warn(uuid);
  }
  ci->Exit();
  setFeature(queryMetricsFeature(), state, features::kSeverityError, message);
  setFeature(samplesFeature(), state, features::kSeverityDefault, message);
  return level == "warn";
}

}  // namespace zq::agents::zq_mysql_metrics
