/*
 * Keeps a process-wide table with the latest status of each named task and reports it to the API
 * about once a minute. Tasks write to it through a handle or directly by name, and an optional
 * watchdog per handle marks a task that has gone silent. A handle takes its own lock before the
 * table's, and code that needs both must keep that order. Setup has to supply the client before a
 * check-in can be sent.
 */
#include "agents/checkin/checkin.h"

#include <unistd.h>

#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "base/errors.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::checkin {

namespace {

using namespace std::chrono_literals;
using api_client::AgentStatus;
using api_client::AgentTaskStatus;

// A silent task is warned about at most this often.
constexpr base::Duration kTimeoutWarnEvery = 60s;

// The mutex guards all the other fields. The client is a plain pointer that is not owned here, so
// it must stay alive as long as check-ins may be sent.
struct Module {
  std::mutex mu;
  std::map<std::string, AgentTaskStatus> tasks;
  AgentStatus status;
  api_client::Client* client = nullptr;
  std::string name;
};

// Never destroyed: tasks may report while the process ends.
Module& M() {
  static Module* m = new Module;
  return *m;
}

// Folds the last status into the exit status, so a task that exits after a warning is stored as
// kExitedWarn. Errors, timeouts and unfinished work become plain kExited, and an unknown task
// counts as a good exit. The caller must hold the table's lock.
std::string StoredExit(const std::map<std::string, AgentTaskStatus>& tasks, const std::string& name) {
  auto it = tasks.find(name);
  const std::string prev = it == tasks.end() ? std::string() : it->second.Status;
  if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) return std::string(kExitedOK);
  if (prev == kWarn || prev == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

class checkinState final : public State {
 public:
  checkinState(std::string name, base::Clock& clock) : name_(std::move(name)), clock_(clock) {}

  // The watchdog uses this object's members, so it is told to stop and joined before they are
  // destroyed. No exit is recorded here: without a call to Exit the last status stays in the
  // table.
  ~checkinState() override {
    stop_.Fire();
    watchdog_.Join();
  }

  void Arm(base::Duration timeout) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Must be set before the watchdog starts, because Watch dereferences it unchecked. Having a
      // value is also what makes Change refresh it.
      lastTs_ = clock_.Monotonic();
    }
    watchdog_ = base::Spawn("checkin:" + name_, [this, timeout] { Watch(timeout); });
  }

  void CondOk(bool ok) override { Change(ok ? kOK : kError, ""); }
  void Error(std::string_view text) override { Change(kError, text); }
  void Ok() override { Change(kOK, ""); }
  void Unfinished(std::string_view text) override { Change(kUnfinished, text); }
  void Warn(std::string_view text) override { Change(kWarn, text); }

  void Exit() override {
    if (std::uncaught_exceptions() > 0) {
      // A failure is on its way out of the task: record it, and let nothing
      // escape from here, which would end the process on the spot.
      try {
        // Recording the error first makes the exit that follows resolve to kExited instead of a
        // good or warning exit.
        Change(kError, "");
        Change(kExited, "");
      } catch (...) {
      }
      return;
    }
    Change(kExited, "");
  }

  std::string Get() override {
    Module& m = M();
    std::lock_guard<std::mutex> l(m.mu);
    auto it = m.tasks.find(name_);
    return it == m.tasks.end() ? std::string() : it->second.Status;
  }

  const std::string& Name() const override { return name_; }

  // Holds one callback; a new one replaces the old. It runs with the handle's lock held, so it
  // must not change status or subscribe on the same handle, which would deadlock. Get and Name do
  // not take that lock.
  void Subscribe(std::function<void(const std::string&)> callback) override {
    std::lock_guard<std::mutex> l(mu_);
    cb_ = std::move(callback);
  }

 private:
  void Change(std::string_view status, std::string_view event) {
    std::lock_guard<std::mutex> l(mu_);
    if (exited_) base::Fail("checkin " + std::string(status) + " for exited " + name_);
    // The stored value can differ from the requested one on exit, and it is the stored one that
    // the callback receives.
    const std::string stored = Update(name_, status, event);
    if (lastTs_) lastTs_ = clock_.Monotonic();
    if (status == kExited) {
      exited_ = true;
      stop_.Fire();
    }
    if (cb_) cb_(stored);
  }

  // Sleeps until the earliest moment the task could be overdue. With a timeout of 10s and a report
  // at second 4, it wakes at second 10, finds 6s elapsed, and sleeps 4s more.
  void Watch(base::Duration timeout) {
    base::Duration sleep = timeout;
    bool timedOut = false;
    std::optional<base::MonoTime> lastWarning;
    for (;;) {
      if (stop_.WaitFor(sleep, clock_)) return;
      std::lock_guard<std::mutex> l(mu_);
      // The task may exit between the end of the wait and taking the lock; without this check a
      // timeout would overwrite its exit status.
      if (exited_) return;
      const base::MonoTime now = clock_.Monotonic();
      const base::Duration elapsed = now - *lastTs_;
      if (elapsed < timeout) {
        sleep = timeout - elapsed;
        timedOut = false;
        continue;
      }
      // The status and callback fire once per silent spell. This calls Update rather than Change
      // because Change would refresh the timestamp and make the silence look like a report.
      if (!timedOut) {
        const std::string stored = Update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      // With a 10s timeout the loop wakes every 10s, but a warning logged at second 10 is not
      // repeated until second 70.
      if (!lastWarning || now - *lastWarning >= kTimeoutWarnEvery) {
        log::Warnln("checkin timeout for", name_);
        lastWarning = now;
      }
      sleep = timeout;
      timedOut = true;
    }
  }

  const std::string name_;
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<base::MonoTime> lastTs_;  // set only while a watchdog is armed
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
  base::Signal stop_;  // the handle exited or is going away
  base::Task watchdog_;
};

}  // namespace

// Remembers how many exceptions were already in flight, so a guard created during unwinding can
// still tell whether its own scope failed.
ExitGuard::ExitGuard(std::shared_ptr<State> state) : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

// On a normal way out a failure from Exit may reach the caller, hence noexcept(false). During
// unwinding it is swallowed, as a second escaping exception would terminate the process.
ExitGuard::~ExitGuard() noexcept(false) {
  if (!state_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    try {
      state_->Exit();
    } catch (...) {
    }
    return;
  }
  state_->Exit();
}

void Setup(std::string agentName, std::string version, std::string_view build, api_client::Client* client) {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  m.status.Pid = ::getpid();
  m.status.Version = std::move(version);
  m.status.Started = core::ts::Now();
  m.status.Ts = m.status.Started;
  // Takes the last word of the build text: "build 1f2e" gives "1f2e". Without a blank, or with the
  // last blank in front, the result is empty.
  const size_t blank = build.rfind(' ');
  m.status.Sha = (blank == std::string_view::npos || blank == 0) ? std::string() : std::string(build.substr(blank + 1));
  m.client = client;
  m.name = std::move(agentName);
}

// The previous status is read and the new one written under one lock, so no other update can slip
// in between. The whole record is replaced, including the earlier event text.
std::string Update(const std::string& name, std::string_view status, std::string_view event) {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  std::string stored = status == kExited ? StoredExit(m.tasks, name) : std::string(status);
  m.tasks[name] = AgentTaskStatus{name, stored, std::string(event), core::ts::Now()};
  return stored;
}

void Send(uint64_t host) {
  Module& m = M();
  AgentStatus status;
  api_client::Client* client;
  std::string name;
  {
    // Copies everything under the lock and releases it before the request, so a slow API does not
    // hold up tasks that report their status.
    std::lock_guard<std::mutex> l(m.mu);
    m.status.Ts = core::ts::Now();
    status = m.status;
    status.Tasks.clear();
    status.Tasks.reserve(m.tasks.size());
    for (const auto& [_, t] : m.tasks) status.Tasks.push_back(t);
    client = m.client;
    name = m.name;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", "no API client");
    return;
  }
  api_client::Reply r = client->Agents.CheckIn(host, name, status);
  // Failures are logged and not returned, so SendLoop carries on with its next scheduled check-in.
  if (!r.ok()) {
    log::Warnln("checkin failed:", r.error);
  } else if (r.response && r.response->StatusCode != 200) {
    log::Println("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else {
    log::Println("checkin OK");
  }
}

void SendLoop(std::string_view token, uint64_t host, base::Chan<base::WallTime>& ticks) {
  const auto seed = static_cast<uint32_t>(core::ident::IDFromString(base::Sprintf("%s:%d", token, host)));
  // The agent's own second of the minute. Hashing each minute's start (as
  // RandomlyWithinNext(m, 60, seed) would) moves the second from minute to
  // minute, leaving anything from 1 to 119 seconds between check-ins; the
  // offset is drawn once so that every minute uses the same one.
  const core::ts::Ts offset = core::ts::RandomlyWithinNext(0, 60, {seed});
  core::ts::Ts next = 0;
  while (auto tick = ticks.Receive()) {
    // Zero means nothing has been sent yet, so the first tick checks in at once whatever the
    // offset.
    if (next != 0 && core::ts::FromTime(*tick) < next) continue;
    Send(host);
    // Read after the send, so a slow one counts. With offset 17, a send ending at 137 schedules
    // 197, while one ending at 185 schedules 257.
    const core::ts::Ts now = core::ts::Now();
    next = core::ts::Add(core::ts::Ceil(now, 60), offset);
    // An agent whose second is the whole minute ends its send on that very
    // minute; without this it would check in again on the next tick.
    if (next <= now) next = core::ts::Add(next, 60);
    log::Debugln("\tCheckin done! Go again at", base::FormatTime(core::ts::Time(next)));
  }
}

namespace {

api_client::Event AgentEvent(uint64_t host, std::string type, std::string message) {
  api_client::Event e;
  e.Start = core::ts::Now();
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

// Turns a null client into an ordinary error, so both event senders just log it.
base::Error CreateEvent(api_client::Client* client, api_client::Event& e) {
  if (client == nullptr) return base::Error("no API client");
  return client->Events.Create(e).error;
}

}  // namespace

void SendStartupEvent(api_client::Client* client, uint64_t host, std::string_view name, std::string_view version) {
  api_client::Event e = AgentEvent(host, "Agent Startup", base::Sprintf("%s starting version %s", name, version));
  if (CreateEvent(client, e).ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(api_client::Client* client, uint64_t host, std::string_view message) {
  log::Println("sending shutdown event");
  api_client::Event e = AgentEvent(host, "Agent Shutdown", std::string(message));
  if (base::Error err = CreateEvent(client, e)) log::Println("could not send shutdown event:", err);
}

// The clock is kept by reference and must outlive the handle. The exited mark belongs to the
// handle, so a task that has exited can be started again under the same name.
std::shared_ptr<State> StartWithTimeout(std::string name, base::Duration timeout, base::Clock& clock) {
  log::Debugln("checkin start for", name);
  auto st = std::make_shared<checkinState>(std::move(name), clock);
  // Written before the watchdog is armed, so that kStarted cannot overwrite a timeout.
  Update(st->Name(), kStarted, "");
  if (timeout > base::Duration::zero()) st->Arm(timeout);
  return st;
}

// A zero timeout means no watchdog is spawned.
std::shared_ptr<State> Start(std::string name) { return StartWithTimeout(std::move(name), base::Duration::zero()); }

// The task list is not filled in here, since Send adds tasks to its own copy.
AgentStatus AgentStatusForTest() {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  return m.status;
}

std::vector<AgentTaskStatus> TasksForTest() {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  std::vector<AgentTaskStatus> out;
  for (const auto& [_, t] : m.tasks) out.push_back(t);
  return out;
}

// Handles that are still alive are not reset and go on writing to the emptied table.
void ResetForTest() {
  Module& m = M();
  std::lock_guard<std::mutex> l(m.mu);
  m.tasks.clear();
  m.status = AgentStatus{};
  m.client = nullptr;
  m.name.clear();
}

}  // namespace zq::agents::checkin
