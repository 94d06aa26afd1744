/*
 * Keeps the features' states in one process-wide registry and reports them to the service as whole
 * lists. A setter changes its feature under the module lock and raises the shared `changed` flag
 * when the published record may differ. `SendLoop` checks that flag on the ticks it does not skip,
 * clears it while copying the records under the same lock, and compares the copies with the list
 * last accepted. Logging and the service call follow with the lock released, and a failed call
 * raises the flag again so that the list is retried.
 */
#include "agents/features/features.h"

#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/text.h"
#include "log/log.h"

namespace zq::agents::features {

namespace {

using api_client::AgentFeature;
using core::ts::Ts;

struct featureState {
  ServiceState state = kUninitialized;
  ServiceStateSeverity stateSeverity = kSeverityDefault;
  std::string stateExtra;
};

class feature;

struct Module {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<feature>> features;
  bool changed = false;
  std::function<Ts()> clock;
};

// Never destroyed: features may change while the process ends.
Module& M() {
  static Module* m = new Module;
  return *m;
}

// The clock runs with the module lock held, so a test clock must not call back into this module:
// the mutex is not recursive.
Ts NowLocked(Module& m) { return m.clock ? m.clock() : core::ts::Now(); }

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  if (s == kSetupRequired || s == kTemporaryFailure) return kSeverityWarn;
  if (s == kFailed) return kSeverityError;
  return kSeverityInfo;
}

struct Mirrored {
  ServiceState state;
  const char* extra;
};

// The feature state that follows each stored check-in status.
const std::map<std::string, Mirrored, std::less<>>& MirrorTable() {
  // Keys must equal the check-in's status texts exactly; a status missing here is only warned
  // about and leaves the feature's state alone.
  static const auto* t = new std::map<std::string, Mirrored, std::less<>>{
      {"Started", {kInitializing, ""}},
      {"OK", {kOk, ""}},
      {"Warn", {kTemporaryFailure, ""}},
      {"Error", {kTemporaryFailure, ""}},
      {"Timeout", {kTemporaryFailure, "timeout"}},
      {"Unfinished", {kTemporaryFailure, "incorrect or missing db credentials"}},
      {"ExitedOK", {kCancelled, ""}},
      {"Exited", {kFailed, ""}},
      {"ExitedWarn", {kFailed, ""}},
  };
  return *t;
}

class feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(std::string name, std::string description, Ts now)
      : name_(std::move(name)), description_(std::move(description)), stateStartingTs_(now), stateLastTs_(now) {}

  const std::string& name() const { return name_; }

  void MirrorCheckin(checkin::State& state) override {
    // A weak reference, so the check-in's callback does not keep a replaced feature alive; once
    // the feature is gone the callback does nothing.
    std::weak_ptr<feature> self = weak_from_this();
    state.Subscribe([self](const std::string& status) {
      auto f = self.lock();
      if (!f) return;
      auto it = MirrorTable().find(status);
      if (it == MirrorTable().end()) {
        log::Warnln("MirrorCheckin: unknown checkin state", status);
        return;
      }
      f->SetStateExtra(it->second.state, kSeverityDefault, it->second.extra);
    });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    // kUninitialized is allowed here, unlike in ChangeLocked, because it stands for no
    // replacement. The current state stays as it is until the next kOk.
    if (state < kUninitialized || state > kFailed || severity > kSeverityError) base::Fail("invalid state");
    Module& m = M();
    std::lock_guard<std::mutex> l(m.mu);
    okState_ = featureState{state, severity, std::string(extra)};
  }

  void SetAttribute(std::string_view key, std::string_view value) override {
    if (key.empty()) base::Fail("blank attributes not allowed");
    Module& m = M();
    std::lock_guard<std::mutex> l(m.mu);
    if (!attributes_) {
      attributes_.emplace();
    } else {
      auto it = attributes_->find(key);
      // A key not stored yet counts as empty, so once the map exists, setting a new key to ""
      // stores nothing and leaves time and flag alone.
      const std::string_view old = it == attributes_->end() ? std::string_view() : std::string_view(it->second);
      if (old == value) return;
    }
    (*attributes_)[std::string(key)] = std::string(value);
    stateLastTs_ = NowLocked(m);
    m.changed = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, kSeverityDefault, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override {
    Module& m = M();
    std::lock_guard<std::mutex> l(m.mu);
    ChangeLocked(m, state, severity, extra);
  }

  void SetStateIf(ServiceState ifState, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra) override {
    Module& m = M();
    std::lock_guard<std::mutex> l(m.mu);
    if (current_.state == ifState) ChangeLocked(m, state, severity, extra);
  }

  void SetStateIfNot(ServiceState ifNotState, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    Module& m = M();
    std::lock_guard<std::mutex> l(m.mu);
    if (current_.state != ifNotState) ChangeLocked(m, state, severity, extra);
  }

  AgentFeature RecordLocked() const {
    AgentFeature a;
    a.Name = name_;
    a.Description = description_;
    a.State = StateName(current_.state);
    a.Severity = SeverityName(current_.stateSeverity);
    a.StateExtra = current_.stateExtra;
    if (attributes_) a.Attributes = std::map<std::string, std::string>(attributes_->begin(), attributes_->end());
    a.Ts = stateLastTs_;
    return a;
  }

 private:
  void ChangeLocked(Module& m, ServiceState s, ServiceStateSeverity v, std::string_view x) {
    if (s < kUnsupported || s > kFailed || v > kSeverityError) base::Fail("invalid state");
    std::string extra(x);
    // The replacement takes over the caller's severity and detail too. Its range was checked when
    // it was set, and a default severity is worked out below for the new state: kInitializing with
    // 0 becomes info.
    if (s == kOk && okState_.state != kUninitialized) {
      s = okState_.state;
      v = okState_.stateSeverity;
      extra = okState_.stateExtra;
    }
    const Ts now = NowLocked(m);
    // Resolved before the comparison, so that kFailed with severity 0 and kFailed with
    // kSeverityError count as the same report.
    if (v == kSeverityDefault) v = DefaultSeverity(s);
    if (s != current_.state || v != current_.stateSeverity) {
      m.changed = true;
      current_.state = s;
      current_.stateExtra = s == kOk ? std::string() : std::move(extra);
      current_.stateSeverity = v;
      stateStartingTs_ = now;
    }
    // The time moves on every report but does not raise the flag, so a newer time alone causes no
    // publish.
    stateLastTs_ = now;
    ++totalReports_;
  }

  const std::string name_;
  const std::string description_;
  // Guarded by the module lock, like everything below.
  featureState current_;
  featureState okState_;  // state kUninitialized: no replacement
  std::optional<std::map<std::string, std::string, std::less<>>> attributes_;
  Ts stateStartingTs_;
  Ts stateLastTs_;
  uint32_t totalReports_ = 0;
};

class serviceClient final : public ApiClient {
 public:
  explicit serviceClient(api_client::Client& c) : c_(c) {}
  api_client::Reply PublishFeatures(uint64_t host, std::string_view agent,
                                    const std::vector<AgentFeature>& features) override {
    return c_.Agents.PublishFeatures(host, agent, features);
  }

 private:
  api_client::Client& c_;
};

// An absent key reads as the empty text.
bool SameAttributes(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if ((it == b.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

// Description and time are left out of the comparison. A feature absent from the last accepted
// list, such as one just registered, counts as different.
bool Differs(const AgentFeature& now, const std::map<std::string, AgentFeature>& lastSent) {
  auto it = lastSent.find(now.Name);
  if (it == lastSent.end()) return true;
  const AgentFeature& was = it->second;
  return now.State != was.State || now.Severity != was.Severity || now.StateExtra != was.StateExtra ||
         !SameAttributes(now.Attributes, was.Attributes);
}

}  // namespace

std::string StateName(ServiceState s) {
  static constexpr const char* kNames[] = {"Uninitialized", "Unsupported",   "Disabled",         "Initializing", "Cancelled",
                                           "Ok",            "SetupRequired", "TemporaryFailure", "Failed"};
  if (s < kUninitialized || s > kFailed) return "?";
  // States start at 1, so kOk (6) reads entry 5. A new state needs its name at the matching place.
  return kNames[s - 1];
}

std::string SeverityName(ServiceStateSeverity v) {
  switch (v) {
    case kSeverityInfo:
      return "info";
    case kSeverityWarn:
      return "warn";
    case kSeverityError:
      return "error";
    default:
      return "?";
  }
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  // The name is copied here because the next line moves it into the map key. A replaced feature
  // stays usable by its holders, but their changes no longer reach the list.
  auto f = std::make_shared<feature>(name, std::move(description), NowLocked(m));
  m.features[std::move(name)] = f;
  m.changed = true;
  return f;
}

std::unique_ptr<ApiClient> ServiceClient(api_client::Client& client) {
  return std::make_unique<serviceClient>(client);
}

std::string FormatList(const std::vector<AgentFeature>& list) {
  std::string out = "[]AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const AgentFeature& a = list[i];
    if (i > 0) out += ", ";
    out += base::Sprintf("AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, Attributes:",
                         a.Name, a.Description, a.State, a.Severity, a.StateExtra);
    if (a.Attributes.empty()) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : a.Attributes) {
        if (!first) out += ", ";
        first = false;
        out += base::Sprintf("%q:%q", k, v);
      }
      out += "}";
    }
    out += base::Sprintf(", Ts:%d}", a.Ts);
  }
  out += "}";
  return out;
}

void SendLoop(std::string_view agentName, uint64_t host, ApiClient* client, base::Chan<base::WallTime>& ticks) {
  Module& m = M();
  Ts next;
  {
    std::lock_guard<std::mutex> l(m.mu);
    // `next` is the earliest tick time worth looking at; earlier ticks are taken and ignored,
    // while the flag keeps any change made meanwhile.
    next = NowLocked(m) + kStartDelay;
  }
  bool armed = false;
  std::map<std::string, AgentFeature> lastSent;
  while (auto tick = ticks.Receive()) {
    const Ts t = core::ts::FromTime(*tick);
    if (t < next) continue;
    std::vector<AgentFeature> all, changed;
    {
      std::lock_guard<std::mutex> l(m.mu);
      if (!m.changed) {
        // A quiet tick arms the debounce and leaves `next` alone, so the following tick looks
        // again.
        armed = kDebounce > 0;
        continue;
      }
      if (armed) {
        // The flag stays raised. Example: quiet at 100, change seen at 101, so `next` is 104, and
        // that tick publishes because `armed` is now false. A change found with no quiet tick
        // before it goes out without this delay.
        next = t + kDebounce;
        armed = false;
        continue;
      }
      // Cleared under the same lock as the copying: a change made after it raises the flag again
      // and is seen by a later tick.
      m.changed = false;
      for (const auto& [_, f] : m.features) {
        all.push_back(f->RecordLocked());
        if (Differs(all.back(), lastSent)) changed.push_back(all.back());
      }
    }
    // Reached when the flag was raised but the values are as last accepted, for example after a
    // state was set and set back.
    if (changed.empty()) {
      next = t + kPublishInterval;
      continue;
    }
    if (changed.size() == all.size()) {
      log::Printf("features.SendLoop: %s", FormatList(all));
    } else {
      log::Printf("features.SendLoop changed: %s", FormatList(changed));
    }
    // `lastSent` stays empty without a client, so a later change logs the full list again.
    if (client == nullptr) {
      next = t + kPublishInterval;
      continue;
    }
    api_client::Reply r = client->PublishFeatures(host, agentName, all);
    if (!r.ok()) {
      log::Warnln("SendLoop error:", r.error);
      next = t + kRetryDelay;
      std::lock_guard<std::mutex> l(m.mu);
      // The flag was cleared with the copy, so without this an unchanged registry would not be
      // retried. `lastSent` is untouched, so the same differences are found again: a failure at 15
      // is retried at 52.
      m.changed = true;
      continue;
    }
    next = t + kPublishInterval;
    lastSent.clear();
    for (auto& a : all) lastSent.emplace(a.Name, std::move(a));
  }
}

void SetClockForTest(std::function<Ts()> clock) {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  m.clock = std::move(clock);
}

std::vector<AgentFeature> ListForTest() {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  std::vector<AgentFeature> out;
  for (const auto& [_, f] : m.features) out.push_back(f->RecordLocked());
  return out;
}

bool ChangedForTest() {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  return m.changed;
}

void ClearChangedForTest() {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  m.changed = false;
}

void ResetForTest() {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  m.features.clear();
  m.changed = false;
  // Back to core::ts::Now. Features a test still holds keep working but are no longer listed.
  m.clock = nullptr;
}

}  // namespace zq::agents::features
