// Feature states: for each user-visible capability of the agent (the
// database connection, query samples, cloud metrics ...), whether it works,
// kept in one process-wide registry and published to the service when
// something that matters has changed.
//
//   auto f = features::Register("DB Connection", "DB Connection");
//   f->SetStateExtra(features::kTemporaryFailure, 0, "connection refused");
//   f->MirrorCheckin(*checkinState);     // or follow a task's check-in
//
// The publisher (`SendLoop`, on the global ticker) looks 15 s after it
// starts, then on every tick once its next instant has come: a change after
// a quiet tick waits 3 s for companions, a publish goes out at most every
// 15 s, and a failed one is retried 37 s later. It always sends the whole
// list, and only when some feature's state, severity, detail or attributes
// differ from what the service last accepted.
//
// Every operation is safe from any thread. One module lock covers the
// registry, every feature and the changed flag; it is never held while the
// service is called. A mirrored check-in change arrives with the check-in
// handle's lock held and then takes the module lock (handle, then features).
// Invalid states or severities and empty attribute keys are programming
// errors, raised as internal failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/ts/ts.h"

namespace zq::agents::features {

using ServiceState = uint8_t;
inline constexpr ServiceState kUninitialized = 1;  // only from registration
inline constexpr ServiceState kUnsupported = 2;
inline constexpr ServiceState kDisabled = 3;
inline constexpr ServiceState kInitializing = 4;
inline constexpr ServiceState kCancelled = 5;
inline constexpr ServiceState kOk = 6;
inline constexpr ServiceState kSetupRequired = 7;
inline constexpr ServiceState kTemporaryFailure = 8;
inline constexpr ServiceState kFailed = 9;

using ServiceStateSeverity = uint8_t;
inline constexpr ServiceStateSeverity kSeverityDefault = 0;  // the state's own
inline constexpr ServiceStateSeverity kSeverityInfo = 1;
inline constexpr ServiceStateSeverity kSeverityWarn = 2;
inline constexpr ServiceStateSeverity kSeverityError = 3;

// "Uninitialized" ... "Failed"; "?" for any other value.
std::string StateName(ServiceState s);
// "info", "warn", "error"; "?" for any other value (0 included).
std::string SeverityName(ServiceStateSeverity v);

// The publisher's timing, in seconds.
inline constexpr core::ts::Ts kPublishInterval = 15;
inline constexpr core::ts::Ts kStartDelay = 15;
inline constexpr core::ts::Ts kRetryDelay = 37;
inline constexpr core::ts::Ts kDebounce = 3;

class Feature {
 public:
  virtual ~Feature() = default;

  // Every status the check-in handle stores sets this feature's state from
  // then on (it replaces the handle's callback).
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // What a later SetState(kOk) sets instead; state kUninitialized removes
  // the replacement. State 1..9 and severity 0..3, else "invalid state".
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  // An empty key is "blank attributes not allowed".
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetState(ServiceState state) = 0;
  // State 2..9 and severity 0..3 (0: the state's default), else "invalid
  // state". The detail only changes together with the state or severity.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  // The change only when the current state is (is not) `ifState`, tested
  // and made under one hold of the lock.
  virtual void SetStateIf(ServiceState ifState, ServiceState state, ServiceStateSeverity severity,
                          std::string_view extra) = 0;
  virtual void SetStateIfNot(ServiceState ifNotState, ServiceState state, ServiceStateSeverity severity,
                             std::string_view extra) = 0;
};

// A new feature in state "Uninitialized", replacing any of the same name in
// the registry. It lives as long as the registry or a holder keeps it.
std::shared_ptr<Feature> Register(std::string name, std::string description);

// Where the publisher sends the list.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply PublishFeatures(uint64_t host, std::string_view agent,
                                            const std::vector<api_client::AgentFeature>& features) = 0;
};

// The service's features endpoint of `client` (not owned).
std::unique_ptr<ApiClient> ServiceClient(api_client::Client& client);

// The publisher; returns when the mailbox ends. A null client sends nothing.
void SendLoop(std::string_view agentName, uint64_t host, ApiClient* client, base::Chan<base::WallTime>& ticks);

// The readable form of a list in the log: the record type, field names and
// values, as in
// []AgentFeature{AgentFeature{Name:"x", ..., Attributes:map[string]string(nil), Ts:1704067200}}.
std::string FormatList(const std::vector<api_client::AgentFeature>& list);

// For tests: the clock of all feature times (core::ts::Now when null).
void SetClockForTest(std::function<core::ts::Ts()> clock);
// For tests: the list as it would be published, and the changed flag.
std::vector<api_client::AgentFeature> ListForTest();
bool ChangedForTest();
void ClearChangedForTest();
// For tests: an empty registry, the flag clear, the default clock.
void ResetForTest();

}  // namespace zq::agents::features
