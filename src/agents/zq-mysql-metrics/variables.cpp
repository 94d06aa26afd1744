/*
 * Reads the server's global variables and splits them in two: ordinary ones go into the map that
 * read returns, volatile ones into a separate store that GetVariable consults second. When
 * performance_schema is usable, a second statement adds its consumers under a prefix. The first
 * reading without a bad row releases Wait.
 */
#include "agents/zq-mysql-metrics/variables.h"

#include <atomic>
#include <set>

#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

std::atomic<bool> perfSchemaUsable{false};

// Allocated once and not freed, so the set stays usable while other statics are destroyed at exit.
const std::set<std::string>& blacklisted() {
  static const auto* s = new std::set<std::string>{
      "timestamp", "innodb_thread_sleep_delay", "gtid_executed", "gtid_owned", "gtid_lost", "gtid_purged",
      "gtid_done", "gtid_binlog_pos", "gtid_binlog_state", "gtid_current_pos", "gtid_slave_pos", "last_gtid"};
  return *s;
}

}  // namespace

void SetPerfSchemaUsable(bool usable) { perfSchemaUsable.store(usable); }
bool PerfSchemaUsable() { return perfSchemaUsable.load(); }

bool isBlacklistedVariable(const std::string& name) { return blacklisted().count(name) > 0; }

MySQLVariables::MySQLVariables(std::shared_ptr<util::Db> db, EventsQueue* events, Ts updateFrequency)
    : checkerBase(std::move(db), events, updateFrequency) {}

std::optional<std::string> MySQLVariables::GetVariable(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto v = vm_.GetVariable(name)) return v;
  auto it = blacklistedVars_.find(name);
  if (it == blacklistedVars_.end()) return std::nullopt;
  return it->second;
}

void MySQLVariables::SetBlacklistedVariable(const std::string& name, const std::string& value) {
  if (!isBlacklistedVariable(name)) return;
  std::lock_guard<std::mutex> l(mu_);
  blacklistedVars_[name] = value;
}

base::Error MySQLVariables::Wait() {
  populated_.Wait();
  return base::Error();
}

bool MySQLVariables::readRows(util::ResultSet& rows, const std::string& prefix, VarMap& out) {
  bool complete = true;
  // The shape is checked once but reported for each row, since a row can't be read by index if the
  // columns don't match.
  base::Error shape = util::ExpectColumns(rows, 2);
  while (rows.Next()) {
    std::string name;
    base::Error err = shape ? shape : util::ScanText(rows, 0, &name);
    if (err) {
      log::Warnln(err);
      complete = false;
      continue;
    }
    // The prefixed name is the one looked up, so a consumer called "timestamp" becomes
    // "performance_schema_timestamp" and is not taken for the volatile variable.
    std::string full = prefix + name;
    std::string value = util::NullableText(rows, 1).value_or("");
    (isBlacklistedVariable(full) ? blacklistedVars_ : out)[full] = std::move(value);
  }
  if (base::Error err = rows.Err()) {
    log::Warnln(err);
    complete = false;
  }
  rows.Close();
  return complete;
}

base::Result<VarMap> MySQLVariables::read(core::telemetry::Sample*) {
  auto rows = util::TimedQuery(*db_, kVariablesStatement);
  if (!rows.ok()) return rows.error();

  VarMap reading;
  // Cleared only once the statement has succeeded; a failed one leaves the previous volatile
  // values readable. Values set by SetBlacklistedVariable end here too.
  blacklistedVars_ = VarMap();
  bool complete = readRows(**rows, "", reading);

  if (PerfSchemaUsable()) {
    auto consumers = util::TimedQuery(*db_, kConsumersStatement);
    if (!consumers.ok()) {
      log::Warnf("could not query performance_schema.setup_consumers: %v", consumers.error());
    } else {
      // readRows stands on the left of && so that the consumers are read even when an earlier row
      // was bad.
      complete = readRows(**consumers, "performance_schema_", reading) && complete;
    }
  }
  // A consumer statement that fails outright does not clear the flag, so waiters are released
  // without the consumers. A bad consumer row does hold them back.
  if (complete) populated_.Fire();
  return reading;
}

}  // namespace zq::agents::zq_mysql_metrics
