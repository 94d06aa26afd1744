// The agent's orderly shutdown: on hang-up, interrupt, terminate or a
// self-interrupt, tell the service that the agent stops, let the agent core
// stop its tasks, never take longer than 5.5 seconds, write one exit line
// saying how far both got, and end with status 0.
//
//   base::Task t = base::Spawn("signals", [&] {
//     agents::signals::HandleStandardSignals(&client, hostId, "zq-mysql-metrics", version,
//         [&](int sig, agents::signals::ProgressSlot& progress) {
//           progress.Set("sendToAggrExited");
//           ... stop and wait ...
//           return true;   // everything stopped cleanly
//         });
//   });
//
// The shutdown event and the exit callback run at the same time, each on a
// task of its own, under one limit. The exit line reads
//   "<program> version <version> exiting on <signal> <event status> <extra status>"
// with "[event:sent]" or "[event:timeout]", and "[extra:clean]",
// "[extra:dirty]", "[extra:panic]", "[extra:timeout:<progress>]" or nothing
// (no callback). The process then ends at once, without running static
// destructors: tasks still running are abandoned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api-client/client.h"
#include "base/clock.h"
#include "base/text.h"

namespace zq::agents::signals {

// How long the whole shutdown may take.
inline constexpr base::Duration kShutdownLimit = std::chrono::milliseconds(5500);

// Where the exit callback says which stage it is in; shown in the exit line
// when the limit expires first. Each Set replaces the whole value; Text
// reads a copy. Safe from any thread.
class ProgressSlot {
 public:
  ProgressSlot() = default;
  ProgressSlot(const ProgressSlot&) = delete;
  ProgressSlot& operator=(const ProgressSlot&) = delete;

  void Set(std::string text) {
    Store(std::make_shared<std::function<std::string()>>([t = std::move(text)] { return t; }));
  }
  // Any value with a text form; the text is made when the slot is read.
  template <class T>
  void SetValue(T value) {
    Store(std::make_shared<std::function<std::string()>>([v = std::move(value)] { return base::ToText(v); }));
  }
  // A value whose text form comes from `text` (which may fail).
  void SetText(std::function<std::string()> text) {
    Store(std::make_shared<std::function<std::string()>>(std::move(text)));
  }

  // "<nil>" when nothing was set; "panic" when making the text fails.
  std::string Text() const;

 private:
  void Store(std::shared_ptr<std::function<std::string()>> v) {
    std::lock_guard<std::mutex> l(mu_);
    value_ = std::move(v);
  }

  mutable std::mutex mu_;
  std::shared_ptr<std::function<std::string()>> value_;
};

// The agent core's clean-up: called at most once, on a task of its own,
// with the signal and the slot. True when everything it stops stopped
// cleanly. It may take as long as it likes; the process ends at the limit.
using ExitCallback = std::function<bool(int sig, ProgressSlot& progress)>;

// Runs the signal loop (core/signals) with the shutdown handler below.
// `client` (may be null) must live until the process ends. Never returns.
[[noreturn]] void HandleStandardSignals(api_client::Client* client, uint64_t host, std::string program,
                                        std::string version, ExitCallback callback);

// What one shutdown got to.
struct Outcome {
  std::string eventStatus;  // "[event:sent]" or "[event:timeout]"
  std::string extraStatus;  // "" without a callback
};

// One shutdown up to, but not including, the exit line and the end of the
// process: the event and the callback under `limit`, by `clock`. Tasks still
// running at the limit are left running (the process is about to end), so
// `progress` and `client` must then live until the process ends.
Outcome Shutdown(api_client::Client* client, uint64_t host, const std::string& program, const std::string& version,
                 const ExitCallback& callback, ProgressSlot& progress, int sig, base::Duration limit = kShutdownLimit,
                 base::Clock& clock = base::DefaultClock());

// The exit line's text (without the logger's prefix).
std::string ExitLine(const std::string& program, const std::string& version, int sig, const Outcome& outcome);

}  // namespace zq::agents::signals
