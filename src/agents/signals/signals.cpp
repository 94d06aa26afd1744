#include "agents/signals/signals.h"

#include <atomic>
#include <exception>
#include <optional>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/exit.h"
#include "base/errors.h"
#include "base/stacktrace.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/signals/signals.h"
#include "log/log.h"

namespace zq::agents::signals {

namespace {

// The two tasks of one shutdown and what they share with the handler.
struct Run {
  base::Signal eventDone;
  base::Signal cleanupDone;
  std::atomic<bool> clean{false};     // written before cleanupDone fires
  std::atomic<bool> panicked{false};  // likewise
  ExitCallback callback;              // a copy: the task may outlive the caller
  base::Task eventTask;
  base::Task cleanupTask;
};

// Shutdowns whose tasks were still running at the limit. Kept reachable,
// never destroyed: the process ends right after, and joining would wait for
// exactly what the limit gave up on.
std::vector<Run*>& Abandoned() {
  static auto* v = new std::vector<Run*>;
  return *v;
}

void Cleanup(Run& run, const ExitCallback& callback, ProgressSlot& progress, int sig) {
  try {
    run.clean = callback(sig, progress);
  } catch (const base::InternalFailure& f) {
    run.panicked = true;
    log::Printf("EXIT CLEANUP PANIC: %v\n%s", f.what(), f.stack());
  } catch (const std::exception& e) {
    run.panicked = true;
    log::Printf("EXIT CLEANUP PANIC: %v\n%s", e.what(), base::CurrentStack());
  } catch (...) {
    run.panicked = true;
    log::Printf("EXIT CLEANUP PANIC: %v\n%s", "unknown failure", base::CurrentStack());
  }
  run.cleanupDone.Fire();
}

}  // namespace

std::string ProgressSlot::Text() const {
  std::shared_ptr<std::function<std::string()>> v;
  {
    std::lock_guard<std::mutex> l(mu_);
    v = value_;
  }
  if (!v) return "<nil>";
  try {
    return (*v)();
  } catch (...) {
    return "panic";
  }
}

Outcome Shutdown(api_client::Client* client, uint64_t host, const std::string& program, const std::string& version,
                 const ExitCallback& callback, ProgressSlot& progress, int sig, base::Duration limit,
                 base::Clock& clock) {
  base::Timer timer(limit, clock);
  auto* run = new Run;
  const std::string message =
      base::Sprintf("%s %s stopped: signal received (%s)", program, version, core::signals::Name(sig));
  run->eventTask = base::Spawn("shutdownEvent", [run, client, host, message] {
    // Whatever happens, the attempt is over: a failure escaping this task
    // would end the process with another status than the shutdown's.
    try {
      checkin::SendShutdownEvent(client, host, message);
    } catch (const std::exception& e) {
      log::Println("could not send shutdown event:", e.what());
    } catch (...) {
      log::Println("could not send shutdown event:", "unknown failure");
    }
    run->eventDone.Fire();
  });
  if (callback) {
    run->callback = callback;
    run->cleanupTask = base::Spawn("exitCleanup", [run, &progress, sig] { Cleanup(*run, run->callback, progress, sig); });
  }

  Outcome out{"[event:timeout]", ""};
  base::Select sel;
  std::optional<base::WallTime> expired;
  const int kEvent = sel.AddSignal(run->eventDone);
  const int kCleanup = sel.AddSignal(run->cleanupDone);
  const int kTimer = sel.AddReceive(timer.C(), &expired);
  bool eventOut = true;
  bool cleanupOut = static_cast<bool>(callback);
  sel.SetEnabled(kCleanup, cleanupOut);
  while (eventOut || cleanupOut) {
    const int k = sel.Wait();
    if (k == kCleanup) {
      out.extraStatus = run->panicked ? "[extra:panic]" : run->clean ? "[extra:clean]" : "[extra:dirty]";
      cleanupOut = false;
      sel.SetEnabled(kCleanup, false);
    } else if (k == kEvent) {
      out.eventStatus = "[event:sent]";
      eventOut = false;
      sel.SetEnabled(kEvent, false);
    } else if (k == kTimer) {
      if (cleanupOut) out.extraStatus = "[extra:timeout:" + progress.Text() + "]";
      break;
    }
  }
  if (eventOut || cleanupOut) {
    Abandoned().push_back(run);
  } else {
    run->eventTask.Join();
    run->cleanupTask.Join();
    delete run;
  }
  return out;
}

std::string ExitLine(const std::string& program, const std::string& version, int sig, const Outcome& outcome) {
  return base::JoinBlank(program, "version", version, "exiting on", core::signals::Name(sig), outcome.eventStatus,
                         outcome.extraStatus);
}

void HandleStandardSignals(api_client::Client* client, uint64_t host, std::string program, std::string version,
                           ExitCallback callback) {
  // Handed to the callback, which may still write it after the process
  // has begun to end: never destroyed.
  auto* progress = new ProgressSlot;
  core::signals::HandleStandardSignals([=, callback = std::move(callback)](int sig) {
    const Outcome outcome = Shutdown(client, host, program, version, callback, *progress, sig);
    log::Print(ExitLine(program, version, sig, outcome));
    base::ExitNow(common::kExitSignal);
  });
}

}  // namespace zq::agents::signals
