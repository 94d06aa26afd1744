/*
 * Measures replication delay through a heartbeat table that servers write their clock into.
 * replicationTask waits for the server variables and decides whether writing is possible;
 * runReplicationChecks then tests the server id and the table and starts the tasks. pingReplDelay
 * refreshes this server's row on the global ticker, while getReplDelay reads the rows on the
 * half-second ticker, lets delayChoice pick one of another server and sends the lag as a sample.
 * Both loops run until their tick channel closes, except that a failed first insert ends the
 * writer.
 */
#include "agents/zq-mysql-metrics/replication.h"

#include <chrono>
#include <cmath>

#include "agents/checkin/checkin.h"
#include "agents/common/current_error.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/privileges.h"
#include "agents/zq-mysql-metrics/row.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "base/text.h"
#include "base/time.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxIdentifierChars = 64;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), because the name limit is in
// characters: "é" is the two bytes C3 A9 and counts as 1.
size_t utf8Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A part already written as a quoted identifier: in backquotes, every inner
// backquote doubled. Gives the name it stands for.
bool quotedName(std::string_view part, std::string* name) {
  // The length test comes first because a lone backquote is both the first and the last character.
  if (part.size() < 2 || part.front() != '`' || part.back() != '`') return false;
  std::string out;
  std::string_view inner = part.substr(1, part.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '`') {
      // A single inner backquote means the part is not a quoted identifier: `a``b` gives a`b, but
      // `a`b` is refused and the caller then takes it as a plain name.
      if (i + 1 >= inner.size() || inner[i + 1] != '`') return false;
      ++i;
    }
    out += inner[i];
  }
  *name = std::move(out);
  return true;
}

// Takes a plain or an already quoted name and gives it quoted exactly once: a`b becomes `a``b`,
// and `a``b` comes back unchanged. The checks run on the unquoted name, so a pair of backquotes
// with nothing between them counts as empty.
base::Result<std::string> quoteIdentifier(std::string_view part) {
  std::string name;
  if (!quotedName(part, &name)) name = std::string(part);
  if (name.empty()) return base::Error("empty name");
  if (name.find('\0') != std::string::npos) return base::Error("NUL in name");
  if (utf8Chars(name) > kMaxIdentifierChars) return base::Error("name longer than 64 characters");
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

double unixSeconds(base::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

api_client::Event failureEvent(const char* verb, const std::string& table, const base::Error& err) {
  return agentEvent("Replication Heartbeat Failure", "warn",
                        base::Sprintf("Can't %s heartbeat table %s: %s", verb, table, err.text()));
}

// The server_id the variables checker read.
base::Result<uint32_t> serverID() {
  // Without a checker both values are absent and the result is "missing var". binlog_format serves
  // the log line only, so its absence is no error.
  std::shared_ptr<BlacklistableVariableChecker> vars = VariablesChecker();
  std::optional<std::string> binlog = vars ? vars->GetVariable("binlog_format") : std::nullopt;
  std::optional<std::string> id = vars ? vars->GetVariable("server_id") : std::nullopt;
  if (!id) return base::Error("missing var");
  // Parsing to 32 bits rejects larger values, so the cast at the end loses nothing.
  auto v = base::ParseUint(*id, 10, 32);
  if (!v.ok()) return base::Error("cannot parse: " + v.error().text());
  log::Printf("@@binlog_format=%s, @@server_id=%d", binlog.value_or(""), *v);
  return static_cast<uint32_t>(*v);
}

// Columns are read by position and must stay in the order of getReplDelay's SELECT: server_id,
// host_id, ts. On an error the row may be partly filled, and the caller drops it.
base::Error readRow(const util::ResultSet& r, heartbeatRow* row) {
  if (auto err = util::ExpectColumns(r, 3)) return err;
  std::string text;
  if (auto err = util::ScanText(r, 0, &text)) return err;
  auto id = base::ParseUint(text, 10, 32);
  if (!id.ok()) return base::Error("server_id: " + id.error().text());
  if (auto err = util::ScanText(r, 1, &text)) return err;
  auto host = base::ParseUint(text, 10, 64);
  if (!host.ok()) return base::Error("host_id: " + host.error().text());
  if (auto err = util::ScanFloat(r, 2, &row->ts)) return err;
  row->serverId = static_cast<uint32_t>(*id);
  row->hostId = *host;
  return base::Error();
}

// Holds a subscription until the scope ends.
struct subscription {
  std::shared_ptr<core::polytick::Subscriber> sub;
  // Being a destructor, it also runs when the loop is left by an exception.
  ~subscription() { sub->Unsubscribe(); }
};

}  // namespace

base::Result<std::string> heartbeatTableSQL(std::string_view option) {
  // Only the first dot separates: "db.t.x" becomes `db`.`t.x`, while "heartbeat" without a dot is
  // an error.
  const size_t dot = option.find('.');
  if (dot == std::string_view::npos) return base::Error("no '.' between database and table");
  auto db = quoteIdentifier(option.substr(0, dot));
  if (!db.ok()) return base::Error("database: " + db.error().text());
  auto table = quoteIdentifier(option.substr(dot + 1));
  if (!table.ok()) return base::Error("table: " + table.error().text());
  return *db + "." + *table;
}

// Keeps the newest heartbeat of another server, taken as half a second later than written. At now
// = 1000.5, rows with ts 998 and 999 count as 998.5 and 999.5, so the lag is 1.0 relative to the
// second. A row with ts 1000 counts as 1000.5, which is not before now, and is passed over. The
// lag is written only when a row is accepted.
void delayChoice::offer(const heartbeatRow& row, double* lag) {
  if (row.serverId == self) return;
  const double v = row.ts + 0.5;
  if (now > v && v > best) {
    best = v;
    *lag = now - v;
    relative = row.serverId;
  }
}

// Letter case does not matter; an empty or unknown text counts as off.
bool variableIsOn(std::string_view value) {
  const std::string v = base::ToLower(value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void runReplicationChecks(SamplesQueue& samples, core::polytick::Ticker& global, core::polytick::Ticker& halfSec,
                          EventsQueue& events, std::shared_ptr<util::Db> db, const std::string& table,
                          bool readOnly) {
  // Shared by the two ways the setup can fail, a bad server id and an unreachable table; after it
  // no task is started.
  auto notConfigured = [&] {
    TurnOffReplHeartbeat();
    events.Send(agentEvent("Replication Heartbeat Not Configured", "info",
                               std::string("Heartbeat table could not be reached. If you want to set it up see ") +
                                   kPrivilegesDocURL));
    checkin::Update("runReplicationChecks", checkin::kWarn, "");
  };
  auto id = serverID();
  if (!id.ok()) {
    log::Warnln("invalid @@server_id:", id.error().text());
    notConfigured();
    return;
  }
  const uint32_t serverId = *id;
  base::Error err;
  auto sqlTable = heartbeatTableSQL(table);
  // The trial query shows that the name resolves and that this user may read the table. Its rows
  // are not looked at, so an empty table passes.
  if (!sqlTable.ok()) {
    err = sqlTable.error();
  } else if (auto rows = db->Query(metricagent::Marker() + "SELECT * FROM " + *sqlTable); !rows.ok()) {
    err = rows.error();
  } else {
    (*rows)->Close();
  }
  if (err) {
    log::Warnf("Error querying heartbeat table: %v", err.text());
    log::Warnln("no replication heartbeat table configured by the name " + table);
    notConfigured();
    return;
  }
  // The tasks outlive this call, so they capture the addresses of the queues and tickers, which
  // must live longer still, and their own copies of the database pointer, the id and the table
  // name.
  SamplesQueue* s = &samples;
  EventsQueue* e = &events;
  core::polytick::Ticker* half = &halfSec;
  core::polytick::Ticker* g = &global;
  metricagent::GoRobust("getReplDelay", [s, e, half, db, serverId, table] {
    checkin::Update("getReplDelay", checkin::kStarted, "");
    {
      // The inner scope ends the subscription before the task reports its exit.
      subscription sub{half->Subscribe("runReplicationChecksHalf")};
      getReplDelay(*s, sub.sub->C(), *e, *db, serverId, table);
    }
    TurnOffReplHeartbeat();
    checkin::Update("getReplDelay", checkin::kExited, "");
  });
  // A read-only server still measures its delay but writes no heartbeat of its own.
  if (!readOnly) {
    metricagent::GoRobust("pingReplDelay", [e, g, db, serverId, table] {
      checkin::Update("pingReplDelay", checkin::kStarted, "");
      {
        subscription sub{g->Subscribe("runReplicationChecksOne")};
        pingReplDelay(sub.sub->C(), *e, *db, serverId, table);
      }
      checkin::Update("pingReplDelay", checkin::kExited, "");
    });
  }
  log::Println("replication heartbeat routines started");
}

void getReplDelay(SamplesQueue& samples, TickChannel& ticks, EventsQueue& events, util::Db& db, uint32_t serverId,
                  const std::string& table) {
  auto sqlTable = heartbeatTableSQL(table);
  // runReplicationChecks has already converted the same text, so a failure here means a caller
  // that skipped that step.
  if (!sqlTable.ok()) base::Fail("getReplDelay started with an invalid table: " + table);
  // Rows older than the time limit are left out by the database server's clock. This server's own
  // row can be in the result; offer skips it. With equal ts values the lowest server_id wins,
  // since rows come in that order and a later one must be strictly newer.
  const std::string sql = "SELECT server_id, host_id, ts FROM " + *sqlTable +
                          base::Sprintf(" WHERE ts > (unix_timestamp() - %f) ORDER BY server_id",
                                        std::chrono::duration<double>(replHeartbeatTtl).count());
  common::currentError errors = common::ErrLogger("getReplDelay:", 0s, false);
  bool raised = false;
  // Lives outside the loop: a tick on which no row is accepted sends the previous lag again, or 0
  // if there was none yet.
  double lag = 0;
  while (std::optional<base::WallTime> at = ticks.Receive()) {
    checkin::Update("getReplDelay", checkin::kOK, "");
    // Made anew on each tick, so that a row chosen earlier does not compete with the current ones.
    delayChoice choice{.now = unixSeconds(*at), .self = serverId};
    log::Debugln("getReplDelay tick", base::FormatTime(*at), choice.now);
    base::Error err;
    auto rows = util::TimedQuery(db, sql, "Get replication delay");
    if (!rows.ok()) {
      err = rows.error();
    } else {
      util::ResultSet& r = **rows;
      while (!err && r.Next()) {
        heartbeatRow row;
        err = readRow(r, &row);
        if (err) break;
        log::Debugln("replication delay row:", row.serverId, row.hostId, row.ts);
        choice.offer(row, &lag);
      }
      // Asked only when no row failed to parse, so the first error is the one reported.
      if (!err) err = r.Err();
      r.Close();
    }
    // A failed tick sends no sample. Otherwise the lag goes out in whole microseconds, rounded
    // down: 1.25 s becomes 1250000.
    if (!err) {
      log::Debugf("replication lag at %f is %f relative to %d", choice.now, lag, choice.relative);
      core::telemetry::Sample sample{dbagent::hostId, core::ts::FromTime(*at), {}};
      sample.Add({"mysql.status.replication_delay_us", std::floor(lag * 1e6), core::telemetry::kTypeGauge});
      samples.Send(std::move(sample));
    }
    // Update stands first so that it sees the outcome of every tick, successes included, even
    // after the event has been sent. The raised flag limits the event to one per run of the task.
    if (errors.Update(err) && !raised) {
      raised = true;
      events.Send(failureEvent("SELECT", table, err));
    }
  }
  log::Println("exiting getReplDelay on closed ticker channel");
}

void pingReplDelay(TickChannel& ticks, EventsQueue& events, util::Db& db, uint32_t serverId,
                   const std::string& table) {
  auto sqlTable = heartbeatTableSQL(table);
  if (!sqlTable.ok()) base::Fail("pingReplDelay started with an invalid table: " + table);
  common::currentError errors = common::ErrLogger("pingReplDelay:", 0s, false);
  const std::string host = std::to_string(dbagent::hostId);
  const std::string id = std::to_string(serverId);
  bool inserted = false;
  bool raised = false;
  while (std::optional<base::WallTime> at = ticks.Receive()) {
    const double now = unixSeconds(*at);
    log::Debugln("pingReplDelay tick", base::FormatTime(*at), now);
    // The first tick only makes sure that the row exists. With server_id as a unique key, IGNORE
    // leaves a row from an earlier run untouched, and the UPDATE of the next tick brings its ts up
    // to date.
    if (!inserted) {
      const std::string insert = "INSERT IGNORE INTO " + *sqlTable + "(server_id, host_id, ts) VALUES(" + id +
                                 ", " + host + ", " + base::Sprintf("%f", now) + ")";
      auto r = db.Query(metricagent::Marker() + insert);
      if (!r.ok()) {
        log::Warnln("couldn't INSERT heartbeat", r.error().text());
        events.Send(failureEvent("INSERT", table, r.error()));
        // A failed insert ends the writer after one event, whereas a failed UPDATE below is
        // recorded and tried again on the next tick.
        return;
      }
      (*r)->Close();
      inserted = true;
      continue;
    }
    checkin::Update("pingReplDelay", checkin::kOK, "");
    log::Debugln("execing replication heartbeat", serverId, dbagent::hostId, now);
    // The time written is that of the tick, not of the database server, so the delay read
    // elsewhere includes any difference between the hosts' clocks.
    const std::string update = "UPDATE " + *sqlTable + " SET ts = " + base::Sprintf("%f", now) +
                               ", host_id = " + host + " WHERE server_id = " + id;
    base::Error err;
    if (auto r = db.Query(metricagent::Marker() + update); r.ok()) {
      (*r)->Close();
    } else {
      err = r.error();
    }
    if (errors.Update(err) && !raised) {
      raised = true;
      events.Send(failureEvent("UPDATE", table, err));
    }
  }
  log::Println("exiting pingReplDelay on closed ticker channel");
}

void replicationTask(core::polytick::Ticker& global, core::polytick::Ticker& halfSec, std::shared_ptr<util::Db> db) {
  std::shared_ptr<BlacklistableVariableChecker> vars = VariablesChecker();
  if (!vars) base::Fail("the replication heartbeat needs the variables checker");
  // read_only and server_id come from the variables checker, so its first reading is awaited. A
  // failed wait only warns; a missing server_id is then caught in runReplicationChecks.
  if (auto err = vars->Wait()) log::Warnln("replication heartbeat: waiting for the variables:", err.text());
  const std::string ro = vars->GetVariable("read_only").value_or("");
  const std::string innodbRo = vars->GetVariable("innodb_read_only").value_or("");
  // Either variable alone is enough to stop the writes, and an absent one counts as off.
  const bool readOnly = variableIsOn(ro) || variableIsOn(innodbRo);
  if (readOnly) log::Printf("Heartbeat: read-only server, disabling writes [%s/%s]", ro, innodbRo);
  checkin::Update("runReplicationChecks", checkin::kStarted, "");
  // Reports the exit however the function is left. The heartbeat tasks go on after that, since
  // runReplicationChecks only starts them.
  struct exited {
    ~exited() { checkin::Update("runReplicationChecks", checkin::kExited, ""); }
  } onExit;
  runReplicationChecks(samplesQueue(), global, halfSec, eventsQueue(), std::move(db),
                       replHeartbeatTable, readOnly);
}

}  // namespace zq::agents::zq_mysql_metrics
