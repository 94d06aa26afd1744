// Action timers: measure one run of an operation whose duration matters (a
// status query, a processlist read) and make overruns visible with a log
// line and an event to the service.
//
//   action::Timer t = action::Start("SHOW /*!50003 GLOBAL*/ STATUS", 4s, 0s);
//   ... run the statement ...
//   t.Done();   // over 4 s: "Stale Action: Action \"SHOW ...\" completed after 5.2s"
//
// A run that is still going after its stale delay (60 s with the process
// defaults) is reported as stale while it runs: the clock's alarm marks the
// watch fired and writes the stale line at once; the event goes through a
// bounded queue to the one thread that sends the stale events of every
// timer, so a slow service delays only events (when the queue is full the
// event is dropped with a warning and counted). `Done` before the alarm
// cancels it. No thread is made per timer.
//
// A timer can judge a moving average of its durations instead of the single
// run (`NewEWMATimer`, `ewmaContext`), so one slow run among fast ones does
// not count as an overrun.
//
// Thread safety: `Start`, `NewEWMATimer` and the contexts are safe from any
// thread. A `Timer` belongs to the task that started it (`Done` is meant to
// be called once, by that task; a second call changes nothing). Timers that
// share a moving average must not be ended at the same time, since an
// average has no lock. The process defaults and the process client are set
// on the start-up thread before the periodic tasks start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "ewma/ewma.h"

namespace zq::agents::action {

// Where a timer's events go.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual api_client::Reply Create(api_client::Event& e) = 0;
};

// The service's events endpoint of `client` (not owned; it must outlive
// every timer using it).
std::shared_ptr<EventClient> ServiceEventClient(api_client::Client& client);
// Accepts everything and sends nothing.
std::shared_ptr<EventClient> NoopEventClient();

// The settings of a timer. Empty fields take the defaults noted.
struct TimerOptions {
  base::Duration MaxExpected{0};  // 0: never exceeded by duration
  std::string LevelDone;          // "crit", "warn" or "info"; empty: "warn"
  // Empty: "Action \"<name>\" completed after <duration>".
  std::function<std::string(base::Duration)> MsgDone;
  std::string EvtTypeDone;  // event type and log prefix; empty: "Stale Action"
  base::Duration Stale{0};  // 0: no stale watch
  std::string LevelStale;   // empty: "warn"
  // Empty: "Action \"<name>\" stale after <elapsed>".
  std::function<std::string(base::Duration)> MsgStale;
  bool LogCompletion = false;           // a debug line for runs within limits
  std::shared_ptr<EventClient> client;  // used when no API client is given; empty: events dropped
};

// One timed run. A default-constructed Timer is ended already.
class Timer {
 public:
  Timer() = default;

  // Ends the run and returns its duration (the run's own, also when an
  // average was judged). Later calls return the same and do nothing else.
  base::Duration Done();
  // The verdict of Done; false before it.
  bool Exceeded() const;
  base::WallTime StartTs() const;
  // Zero before Done.
  base::WallTime FinishTs() const;

  struct State;

 private:
  friend Timer NewEWMATimer(api_client::Client*, uint64_t, std::string, const TimerOptions*, ewma::MovingAverage*);
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The log level of an event level: "crit" ERROR, "warn" WARN, "info" INFO,
// anything else DEBUG.
int LogLevelFor(std::string_view level);

// The process defaults that Start copies (all empty until set) and the
// process API client (not owned; null: none) and host id that Start and the
// contexts use. Set once during start-up.
void SetProcessDefaults(TimerOptions options);
TimerOptions ProcessDefaults();
void RegisterProcessClient(api_client::Client* client, uint64_t host);

// A timer with the process defaults; a positive `maxExpected` or `stale`
// replaces the default's.
Timer Start(std::string name, base::Duration maxExpected, base::Duration stale);

// A timer with its own settings. Events go to the API client's events
// endpoint when one is given, else to the options' client, else nowhere.
// `average` (not owned) must outlive the timer's Done; the API client must
// outlive the timer and its stale report, which is written on another thread.
Timer NewEWMATimer(api_client::Client* client, uint64_t host, std::string name, const TimerOptions* options,
                   ewma::MovingAverage* average);

// Many timers with one set of options, with the process client and host.
class stdContext {
 public:
  explicit stdContext(TimerOptions options) : options_(std::move(options)) {}
  Timer Start(std::string name) const;

 private:
  TimerOptions options_;
};

// The same, judging the moving average (not owned) of the runs' durations.
class ewmaContext {
 public:
  ewmaContext(TimerOptions options, ewma::MovingAverage* average) : options_(std::move(options)), average_(average) {}
  Timer Start(std::string name) const;

 private:
  TimerOptions options_;
  ewma::MovingAverage* average_;
};

// The stale events dropped because the queue to the service was full.
uint64_t DroppedStaleEvents();

// For tests: waits for the stale events already queued to be sent, then
// sets empty process defaults and no process client.
void ResetForTest();

}  // namespace zq::agents::action
