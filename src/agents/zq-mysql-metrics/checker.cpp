/*
 * Implements the store that checkers embed, the process-wide checker slots and a locked map of
 * texts. A checker asks CanUpdate, records lastTry itself and hands a complete reading to Update,
 * which returns the differences. VariableManager takes no lock, so its owner must hold one around
 * Update and the look-ups.
 */
#include "agents/zq-mysql-metrics/checker.h"

namespace zq::agents::zq_mysql_metrics {

// CanUpdate divides by the frequency, so 0 must not get through.
VariableManager::VariableManager(Ts updateFrequency) : updateFrequency(updateFrequency < 1 ? 1 : updateFrequency) {}

// Seconds with the same quotient ts / f share a window. With f = 15, a try at 1800000003 blocks
// the seconds up to 1800000014. In a window not yet tried only one second passes, so a caller that
// skips that second does not read until a later window.
bool VariableManager::CanUpdate(Ts ts) const {
  const Ts f = updateFrequency;
  if (ts / f == lastTry / f) return false;
  const Ts start = core::ts::Floor(ts, f);
  return ts == core::ts::RandomlyWithinNext(start, f);
}

// `values` must be the whole reading, since a stored name missing from it is reported as vanished
// and erased.
ChangeMap VariableManager::Update(Ts ts, const VarMap& values) {
  // Both maps are sorted by name: one walk through them side by side finds
  // the changed, the new and the vanished names, and the changes come out
  // in name order too.
  ChangeMap changes;
  // Example: with a and b stored and a0 and c read, a vanishes before a0 is added, then b vanishes
  // before c is added.
  auto stored = vars.begin();
  auto vanish = [&] {
    changes.emplace_hint(changes.end(), stored->first, VariableChange{std::move(stored->second), "", lastUpdate, ts});
    stored = vars.erase(stored);
  };
  for (const auto& [name, value] : values) {
    while (stored != vars.end() && stored->first < name) vanish();
    if (stored != vars.end() && stored->first == name) {
      if (stored->second != value) {
        // The change copies the old value, so it has to be made before the next statement
        // overwrites it.
        changes.emplace_hint(changes.end(), name, VariableChange{stored->second, value, lastUpdate, ts});
        stored->second = value;
      }
      ++stored;
    } else if (!value.empty()) {
      // New: an empty value equals the absent one's and is not kept.
      changes.emplace_hint(changes.end(), name, VariableChange{"", value, lastUpdate, ts});
      vars.emplace_hint(stored, name, value);
    }
  }
  while (stored != vars.end()) vanish();
  // Set last because the changes above carry the previous reading's time as PreviousTs.
  lastUpdate = ts;
  return changes;
}

std::optional<std::string> VariableManager::GetVariable(const std::string& name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

VarMap VariableManager::GetVariables(const std::vector<std::string>& names) const {
  if (names.empty()) return vars;
  VarMap out;
  for (const auto& n : names) {
    auto it = vars.find(n);
    out[n] = it == vars.end() ? std::string() : it->second;
  }
  return out;
}

namespace {

struct slots {
  std::mutex mu;
  std::shared_ptr<VariableChecker> status, slave, aurora;
  std::shared_ptr<BlacklistableVariableChecker> variables;
};

slots& theSlots() {
  static auto* s = new slots;  // read by tasks until the process ends
  return *s;
}

// The copy made under the lock keeps the checker alive for its caller even if the slot is cleared
// meanwhile.
template <class T>
std::shared_ptr<T> get(std::shared_ptr<T> slots::*slot) {
  slots& s = theSlots();
  std::lock_guard<std::mutex> l(s.mu);
  return s.*slot;
}

// The replaced checker may be destroyed here while the mutex is held, so a checker's destructor
// must not use the slots: the mutex is not recursive.
template <class T>
void set(std::shared_ptr<T> slots::*slot, std::shared_ptr<T> c) {
  slots& s = theSlots();
  std::lock_guard<std::mutex> l(s.mu);
  s.*slot = std::move(c);
}

}  // namespace

std::shared_ptr<VariableChecker> StatusChecker() { return get(&slots::status); }
std::shared_ptr<VariableChecker> SlaveChecker() { return get(&slots::slave); }
std::shared_ptr<VariableChecker> AuroraChecker() { return get(&slots::aurora); }
std::shared_ptr<BlacklistableVariableChecker> VariablesChecker() { return get(&slots::variables); }
void SetStatusChecker(std::shared_ptr<VariableChecker> c) { set(&slots::status, std::move(c)); }
void SetSlaveChecker(std::shared_ptr<VariableChecker> c) { set(&slots::slave, std::move(c)); }
void SetAuroraChecker(std::shared_ptr<VariableChecker> c) { set(&slots::aurora, std::move(c)); }
void SetVariablesChecker(std::shared_ptr<BlacklistableVariableChecker> c) { set(&slots::variables, std::move(c)); }

void ResetCheckersForTest() {
  SetStatusChecker(nullptr);
  SetSlaveChecker(nullptr);
  SetAuroraChecker(nullptr);
  SetVariablesChecker(nullptr);
}

std::string syncStr2StrMap::Get(const std::string& key) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}

void syncStr2StrMap::Put(const std::string& key, const std::string& value) {
  std::unique_lock<std::shared_mutex> l(mu_);
  m_[key] = value;
}

void syncStr2StrMap::Delete(const std::string& key) {
  std::unique_lock<std::shared_mutex> l(mu_);
  m_.erase(key);
}

std::vector<std::string> syncStr2StrMap::GetKeys() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<std::string> keys;
  keys.reserve(m_.size());
  for (const auto& [k, _] : m_) keys.push_back(k);
  return keys;
}

std::shared_ptr<syncStr2StrMap> NewSyncString2StringMap() { return std::make_shared<syncStr2StrMap>(); }

// Never destroyed, so tasks can still use it while the process ends.
syncStr2StrMap& ReplicationStrings() {
  static auto* m = new syncStr2StrMap;
  return *m;
}

}  // namespace zq::agents::zq_mysql_metrics
