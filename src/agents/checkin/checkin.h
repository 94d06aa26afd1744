// Task check-ins: what every long-running task of the agent is doing, kept
// in one process-wide table and sent to the service once a minute.
//
//   auto st = checkin::StartWithTimeout("StatusTask", 30s);   // "Started"
//   checkin::ExitGuard exit(st);                              // "Exited" on every way out
//   while (auto tick = ticks.Receive()) {
//     if (err) st->Error(err.text()); else st->Ok();
//   }
//
// A task reports through its `State` handle (or, without one, `Update`). A
// handle made with a time limit has a watchdog thread of its own that marks
// the task "Timeout" when it stays silent for longer and warns about it at
// most once a minute. An exit is stored as "ExitedOK", "ExitedWarn" or
// "Exited" according to the state before it, and a handle that has exited
// accepts no further change (an internal failure).
//
// `Setup` runs once on the start-up thread before anything is sent; `Send`,
// `SendLoop` and the event senders run on whichever task calls them. Every
// operation is safe from any thread. Lock order: a handle's lock, then the
// module's lock; the module's lock is never held while the service is called.
// A subscriber callback runs with its handle's lock held and must not call
// back into the same handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/sync.h"

namespace zq::agents::checkin {

// The status texts a task can report.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
// How an exit is stored, by the status before it.
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// A task's check-in handle.
class State {
 public:
  virtual ~State() = default;

  // "OK" when the flag is true, else "Error" (empty event text).
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view text) = 0;
  // Records "Exited". Called while a failure is unwinding the task's stack
  // (from a destructor, such as ExitGuard's), it records "Error" and then
  // "Exited", and never throws, so the failure goes on its way.
  virtual void Exit() = 0;
  // The stored status of the name in the table; empty when there is none.
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Replaces the callback; it is then called with the stored status after
  // every change of this handle and when the watchdog marks a timeout.
  virtual void Subscribe(std::function<void(const std::string& status)> callback) = 0;
  virtual void Unfinished(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
};

// Calls `Exit` of the handle when the scope ends, however it ends: the
// C++ form of "exit on every way out of the task". While a failure is
// unwinding nothing escapes the guard; on a normal end an internal failure
// of Exit (the handle had exited already) propagates as usual.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  ~ExitGuard() noexcept(false);
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

// Fills the agent status (pid, version, start time, the revision after the
// last blank of `build` unless that blank is its first character) and keeps
// the client (not owned; it must outlive every send) and the agent's name.
void Setup(std::string agentName, std::string version, std::string_view build, api_client::Client* client);

// Records a state without a handle and returns the stored status (an
// "Exited" becomes "ExitedOK", "ExitedWarn" or "Exited").
std::string Update(const std::string& name, std::string_view status, std::string_view event);

// One check-in now, with every task of the table. Failures are logged.
void Send(uint64_t host);

// Sends on the first tick and then once a minute, at a second of the minute
// fixed by the token and the host. Returns when the mailbox ends.
void SendLoop(std::string_view token, uint64_t host, base::Chan<base::WallTime>& ticks);

// The "Agent Startup" and "Agent Shutdown" events. The client may be null:
// the call then fails like an unreachable service.
void SendStartupEvent(api_client::Client* client, uint64_t host, std::string_view name, std::string_view version);
void SendShutdownEvent(api_client::Client* client, uint64_t host, std::string_view message);

// A handle whose "Started" is recorded at once; with a positive timeout a
// watchdog (a thread, reading `clock`) marks it "Timeout" after that long
// without a change. The watchdog ends when the handle exits or is destroyed.
std::shared_ptr<State> StartWithTimeout(std::string name, base::Duration timeout,
                                        base::Clock& clock = base::DefaultClock());
std::shared_ptr<State> Start(std::string name);

// For tests: a copy of the agent status and of the task table.
api_client::AgentStatus AgentStatusForTest();
std::vector<api_client::AgentTaskStatus> TasksForTest();
// For tests: forgets the table, the agent status and the client.
void ResetForTest();

}  // namespace zq::agents::checkin
