// The variable checkers: each keeps the latest values of one family of
// server variables (global status, replica status, Aurora replica status,
// global variables), reads it from the server at its own frequency, reports
// which names changed since its previous successful reading, and answers
// look-ups from any task.
//
//   auto status = StatusChecker();                      // the process-wide slot
//   CheckerUpdate u = status->Update(ts, &sample, false);
//   if (u.err) ... else for (auto& [name, change] : u.changes) ...
//   std::optional<std::string> open = status->GetVariable("Open_tables");
//
// `VariableManager` is the store and change detector a checker embeds; it
// has no lock of its own. `Update` of a checker is called by one task only
// (the status loop, or the variables loop for the variables checker);
// `GetVariable` and `GetVariables` are safe from any thread. The slots are
// written by start-up before the tasks that read them start, and the Aurora
// slot is cleared by the status loop; they are safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agents/zq-mysql-metrics/util/sql.h"
#include "api-client/records.h"
#include "base/errors.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace zq::agents::zq_mysql_metrics {

using core::ts::Ts;
using VarMap = std::map<std::string, std::string>;
using EventsQueue = base::Chan<api_client::Event>;

// One detected change of one name.
struct VariableChange {
  std::string Previous;  // empty when the name was new
  std::string Current;   // empty when the name vanished
  Ts PreviousTs = 0;     // the previous successful reading; 0 when none
  Ts CurrentTs = 0;      // the reading that saw the change

  bool operator==(const VariableChange&) const = default;
};

// Only names whose value differs from the stored one; empty when nothing
// changed.
using ChangeMap = std::map<std::string, VariableChange>;

class VariableManager {
 public:
  // A frequency below 1 reads on every tick.
  explicit VariableManager(Ts updateFrequency);

  // Whether the checker may read at second `ts`: once per window of
  // `updateFrequency` seconds aligned on multiples of it, at the window's
  // pseudo-random second, which is the same for every agent.
  bool CanUpdate(Ts ts) const;
  // Merges one complete reading and returns what changed.
  ChangeMap Update(Ts ts, const VarMap& values);

  std::optional<std::string> GetVariable(const std::string& name) const;
  // With names: each of them, "" for one not stored; without: everything.
  VarMap GetVariables(const std::vector<std::string>& names) const;

  Ts updateFrequency;
  Ts lastTry = 0;
  Ts lastUpdate = 0;
  VarMap vars;
};

// What `Update` of a checker did: with `updated` false and no error the
// checker did not read at this second.
struct CheckerUpdate {
  ChangeMap changes;
  base::Error err;
  bool updated = false;
};

class VariableChecker {
 public:
  virtual ~VariableChecker() = default;
  virtual std::optional<std::string> GetVariable(const std::string& name) = 0;
  virtual VarMap GetVariables(const std::vector<std::string>& names) = 0;
  // Reads the server when the window allows it, or `force` asks for it.
  // `sample` (may be null) receives the specimens of checkers that make any.
  virtual CheckerUpdate Update(Ts ts, core::telemetry::Sample* sample, bool force) = 0;
  // Blocks until the first complete reading; "unsupported" where a checker
  // has none.
  virtual base::Error Wait() = 0;
};

class BlacklistableVariableChecker : public VariableChecker {
 public:
  virtual void SetBlacklistedVariable(const std::string& name, const std::string& value) = 0;
};

// The common record of a checker: its server, its events queue, its lock
// and its store, and the common steps of `Update`.
template <class Interface = VariableChecker>
class checkerBase : public Interface {
 public:
  checkerBase(std::shared_ptr<util::Db> db, EventsQueue* events, Ts updateFrequency)
      : db_(std::move(db)), events_(events), vm_(updateFrequency) {}
  checkerBase(const checkerBase&) = delete;
  checkerBase& operator=(const checkerBase&) = delete;

  std::optional<std::string> GetVariable(const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    return vm_.GetVariable(name);
  }
  VarMap GetVariables(const std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> l(mu_);
    return vm_.GetVariables(names);
  }
  // Window test unless forced, lock, lastTry, reading, merge. The window test
  // reads lastTry unlocked: only the one updating task writes it.
  CheckerUpdate Update(Ts ts, core::telemetry::Sample* sample, bool force) override {
    if (!force && !vm_.CanUpdate(ts)) return {};
    std::lock_guard<std::mutex> l(mu_);
    vm_.lastTry = ts;
    base::Result<VarMap> values = read(sample);
    if (!values.ok()) return CheckerUpdate{{}, values.error(), false};
    return CheckerUpdate{vm_.Update(ts, *values), {}, true};
  }
  base::Error Wait() override { return base::Error("unsupported"); }

 protected:
  // One reading of the family, under the lock.
  virtual base::Result<VarMap> read(core::telemetry::Sample* sample) = 0;

  std::shared_ptr<util::Db> db_;
  EventsQueue* events_;
  std::mutex mu_;
  VariableManager vm_;
};

// The process-wide checker slots.
std::shared_ptr<VariableChecker> StatusChecker();
std::shared_ptr<VariableChecker> SlaveChecker();
std::shared_ptr<VariableChecker> AuroraChecker();  // null unless on Aurora
std::shared_ptr<BlacklistableVariableChecker> VariablesChecker();
void SetStatusChecker(std::shared_ptr<VariableChecker> c);
void SetSlaveChecker(std::shared_ptr<VariableChecker> c);
void SetAuroraChecker(std::shared_ptr<VariableChecker> c);
void SetVariablesChecker(std::shared_ptr<BlacklistableVariableChecker> c);
// For tests: empties every slot.
void ResetCheckersForTest();

// A locked map of texts that one task writes and others may read.
class syncStr2StrMap {
 public:
  // "" for a key not in the map.
  std::string Get(const std::string& key) const;
  void Put(const std::string& key, const std::string& value);
  void Delete(const std::string& key);
  // In no defined order.
  std::vector<std::string> GetKeys() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> m_;
};

std::shared_ptr<syncStr2StrMap> NewSyncString2StringMap();
// The package's instance; the replication-delay task keeps
// "masters_visible" in it.
syncStr2StrMap& ReplicationStrings();

}  // namespace zq::agents::zq_mysql_metrics
