/*
 * Times single runs and reports those that last too long, by a log line and an event. NewEWMATimer
 * fills a state shared by the Timer and, if a stale delay is set, by an alarm on the clock. The
 * alarm and Done compete for one atomic flag: if the alarm wins, it logs the stale line and queues
 * an event for the sender thread, and Done then counts the run as exceeded. Done judges the
 * duration or the moving average and sends its own event in the calling thread. The process
 * defaults, client and host sit behind one mutex.
 */
#include "agents/action/action.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/text.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::action {

namespace {

constexpr std::string_view kDefaultLevel = "warn";
constexpr std::string_view kDefaultEventType = "Stale Action";

class serviceEventClient final : public EventClient {
 public:
  explicit serviceEventClient(api_client::Client& c) : c_(c) {}
  api_client::Reply Create(api_client::Event& e) override { return c_.Events.Create(e); }

 private:
  api_client::Client& c_;
};

class noopEventClient final : public EventClient {
 public:
  api_client::Reply Create(api_client::Event&) override { return {}; }
};

struct Process {
  std::mutex mu;
  TimerOptions defaults;
  api_client::Client* client = nullptr;
  uint64_t host = 0;
};

// The object is never destroyed, so timers can still reach it while static objects are torn down
// at exit.
Process& P() {
  static auto* p = new Process;
  return *p;
}

}  // namespace

// The watch's life: pending until the alarm fires it or Done cancels it,
// whichever comes first; the other then sees it settled.
enum WatchState : int { kPending, kFired, kCancelled };

// Settings and start times are filled in before the alarm is scheduled and only read afterwards,
// so the alarm may use them without the mutex. Only the atomic flag and the fields under mu change
// while both sides may be running.
struct Timer::State {
  State(base::Clock& c) : clock(c) {}

  base::Clock& clock;
  uint64_t host = 0;
  std::string name;
  base::Duration maxExpected{0};
  std::string levelDone;
  std::function<std::string(base::Duration)> msgDone;
  bool logCompletion = false;
  std::string eventType;
  std::string levelStale;
  std::function<std::string(base::Duration)> msgStale;
  std::shared_ptr<EventClient> client;
  ewma::MovingAverage* ewmaRuntime = nullptr;
  base::WallTime start;
  base::MonoTime startMono;

  // The stale watch.
  bool watched = false;
  // Assigned after Schedule returns, when the alarm may already have run; the alarm's callback
  // must therefore not read it.
  base::Clock::AlarmId alarm = 0;
  std::atomic<int> watch{kPending};

  std::mutex mu;  // the result of Done
  bool ended = false;
  base::WallTime done{};
  base::Duration took{0};
  bool exceeded = false;

  api_client::Event MakeEvent(const std::string& type, const std::string& level, const std::string& message) const {
    api_client::Event e;
    // The event carries the moment it is made, not the start of the run: a run ended after 5.2 s
    // gives a time 5.2 s past StartTs.
    e.Start = core::ts::FromTime(clock.Now());
    e.UUID = core::uuid::Rand();
    e.Host = host;
    e.Type = type;
    e.Level = level;
    e.Message = message;
    return e;
  }

  // Waits for the client's reply in the calling thread, so Done returns only after the event was
  // accepted or refused.
  void SendEvent(const std::string& type, const std::string& level, const std::string& message) {
    api_client::Event e = MakeEvent(type, level, message);
    Deliver(*client, e);
  }

  // A failed send ends in a warning and is not retried. Being static, it lets the sender thread
  // deliver an event without holding the timer's state.
  static void Deliver(EventClient& to, api_client::Event& e) {
    api_client::Reply r = to.Create(e);
    if (!r.ok()) log::Warnf("failed to send '%s' event (%s): %s", e.Type, e.Message, r.error);
  }

  // Writes the stale line at once and hands the event to the sender.
  void ReportStale(base::Duration elapsed);
};

namespace {

// The one thread that sends the stale events of every timer, from a bounded
// queue: a slow or hanging service delays only the events, never the stale
// lines, which the watches write when they fire.
class StaleEvents {
 public:
  // The event being sent has left the queue already, so up to 257 can be outstanding.
  static constexpr size_t kMaxQueued = 256;

  // Never destroyed, like the real clock whose alarms feed it: an alarm may
  // fire while the process ends.
  static StaleEvents& Get() {
    static auto* s = new StaleEvents;
    return *s;
  }

  // The shared client keeps the event's destination alive while it waits. On a full queue nothing
  // has been moved from, so the warning below can still read the event, and it is written after
  // the lock is released.
  void Post(std::shared_ptr<EventClient> client, api_client::Event e) {
    uint64_t dropped = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.size() >= kMaxQueued) {
        dropped = ++dropped_;
      } else {
        queue_.push_back({std::move(client), std::move(e)});
        if (!thread_.joinable()) thread_ = base::Spawn("ActionTimers", [this] { Run(); });
        cv_.notify_one();
        return;
      }
    }
    log::Warnf("stale action events: %d waiting, dropped '%s' event (%s); %d dropped so far", kMaxQueued, e.Type,
               e.Message, dropped);
  }

  uint64_t Dropped() {
    std::lock_guard<std::mutex> l(mu_);
    return dropped_;
  }

  // Waits until every event posted so far has been sent.
  void AwaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    // An empty queue is not enough: the last event is taken out before it is sent, and sending_
    // covers that gap.
    idle_.wait(l, [this] { return queue_.empty() && !sending_; });
  }

 private:
  struct Pending {
    std::shared_ptr<EventClient> client;
    api_client::Event event;
  };

  StaleEvents() = default;

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return !queue_.empty(); });
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so AwaitIdle cannot see an empty queue with a send
      // about to start.
      sending_ = true;
      l.unlock();
      Timer::State::Deliver(*p.client, p.event);
      // Lets go of the client before idleness is announced, so this thread holds no reference once
      // AwaitIdle returns.
      p.client.reset();
      l.lock();
      sending_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;    // waits for work, not for time
  std::condition_variable idle_;  // the queue ran empty
  std::deque<Pending> queue_;     // at most kMaxQueued
  bool sending_ = false;
  uint64_t dropped_ = 0;
  base::Task thread_;  // started with the first event; lives as long as the process
};

}  // namespace

// Runs in the alarm's callback. Its log line starts with the timer's name, while the line of Done
// starts with the event type; both events share the one type.
void Timer::State::ReportStale(base::Duration elapsed) {
  const std::string level = levelStale.empty() ? std::string(kDefaultLevel) : levelStale;
  const std::string message =
      msgStale ? msgStale(elapsed) : base::Sprintf("Action \"%s\" stale after %s", name, elapsed);
  log::Writef(LogLevelFor(level), "%s: %s", name, message);
  StaleEvents::Get().Post(client, MakeEvent(eventType, level, message));
}

std::shared_ptr<EventClient> ServiceEventClient(api_client::Client& client) {
  return std::make_shared<serviceEventClient>(client);
}

std::shared_ptr<EventClient> NoopEventClient() { return std::make_shared<noopEventClient>(); }

int LogLevelFor(std::string_view level) {
  if (level == "crit") return log::kError;
  if (level == "warn") return log::kWarn;
  if (level == "info") return log::kInfo;
  return log::kDebug;
}

void SetProcessDefaults(TimerOptions options) {
  std::lock_guard<std::mutex> l(P().mu);
  P().defaults = std::move(options);
}

TimerOptions ProcessDefaults() {
  std::lock_guard<std::mutex> l(P().mu);
  return P().defaults;
}

void RegisterProcessClient(api_client::Client* client, uint64_t host) {
  std::lock_guard<std::mutex> l(P().mu);
  P().client = client;
  P().host = host;
}

namespace {

// Reads both under one lock, so a client is never paired with the host of another registration.
void ProcessClient(api_client::Client** client, uint64_t* host) {
  std::lock_guard<std::mutex> l(P().mu);
  *client = P().client;
  *host = P().host;
}

}  // namespace

// Zero or a negative value keeps the default, so these arguments cannot switch a default off. With
// a default stale delay of 60 s, passing 5 s gives 5 s and passing 0 gives 60 s.
Timer Start(std::string name, base::Duration maxExpected, base::Duration stale) {
  TimerOptions o = ProcessDefaults();
  if (maxExpected > base::Duration::zero()) o.MaxExpected = maxExpected;
  if (stale > base::Duration::zero()) o.Stale = stale;
  api_client::Client* client;
  uint64_t host;
  ProcessClient(&client, &host);
  return NewEWMATimer(client, host, std::move(name), &o, nullptr);
}

Timer NewEWMATimer(api_client::Client* client, uint64_t host, std::string name, const TimerOptions* options,
                   ewma::MovingAverage* average) {
  static const TimerOptions kEmpty;
  const TimerOptions& o = options ? *options : kEmpty;
  base::Clock& clock = base::DefaultClock();
  auto st = std::make_shared<Timer::State>(clock);
  if (client != nullptr) {
    st->client = ServiceEventClient(*client);
  } else if (o.client) {
    st->client = o.client;
  } else {
    st->client = NoopEventClient();
  }
  st->host = host;
  st->name = std::move(name);
  st->maxExpected = o.MaxExpected;
  st->levelDone = o.LevelDone.empty() ? std::string(kDefaultLevel) : o.LevelDone;
  st->msgDone = o.MsgDone;
  if (!st->msgDone) {
    // Captures a copy of the name, not the state: a state holding a function that holds the state
    // would never be freed.
    st->msgDone = [n = st->name](base::Duration d) { return base::Sprintf("Action \"%s\" completed after %s", n, d); };
  }
  st->logCompletion = o.LogCompletion;
  st->eventType = o.EvtTypeDone.empty() ? std::string(kDefaultEventType) : o.EvtTypeDone;
  st->levelStale = o.LevelStale;
  st->msgStale = o.MsgStale;
  st->ewmaRuntime = average;
  st->start = clock.Now();
  // Durations come from the monotonic clock, so a change of the wall time cannot distort them; the
  // wall time is kept only for StartTs.
  st->startMono = clock.Monotonic();
  if (o.Stale != base::Duration::zero()) {
    st->watched = true;
    // The alarm holds the timer's state until it runs or is cancelled, so a
    // timer that is never ended is still reported once.
    st->alarm = clock.Schedule(base::AddSaturated(st->startMono, o.Stale), [strong = st]() mutable {
      int expected = kPending;
      // Failure means Done has already cancelled the watch, and then nothing is reported.
      if (strong->watch.compare_exchange_strong(expected, kFired)) {
        strong->ReportStale(strong->clock.Monotonic() - strong->startMono);
      }
      // Drops the state as soon as the callback has run, even if the clock keeps the callback
      // object longer.
      strong.reset();
    });
  }
  return Timer(std::move(st));
}

// The mutex is held to the end, so a second caller waits for the first and then gets the stored
// duration, without another log line, event or sample in the average.
base::Duration Timer::Done() {
  if (!state_) return base::Duration::zero();
  State& st = *state_;
  std::lock_guard<std::mutex> l(st.mu);
  if (st.ended) return st.took;
  st.ended = true;
  st.done = st.clock.Now();
  const base::Duration d = st.clock.Monotonic() - st.startMono;
  st.took = d;
  bool stale = false;
  if (st.watched) {
    int expected = kPending;
    // Winning the exchange silences an alarm that is just starting, even if Cancel comes too late
    // to stop it. Losing it means the run was stale, which counts as exceeded whatever the
    // maximum.
    if (st.watch.compare_exchange_strong(expected, kCancelled)) {
      st.clock.Cancel(st.alarm);
    } else {
      stale = true;
    }
  }
  std::string m;
  bool exceeded;
  if (st.ewmaRuntime != nullptr) {
    st.ewmaRuntime->Add(static_cast<double>(d.count()));
    const double a = st.ewmaRuntime->Value();
    m = st.msgDone(base::Duration(static_cast<int64_t>(a)));
    // Strictly above the limit: exactly 4 s against a maximum of 4 s passes. The average already
    // includes this run and is also what the message shows, while Done returns the run's own
    // duration.
    exceeded = stale || (st.maxExpected > base::Duration::zero() && a > static_cast<double>(st.maxExpected.count()));
  } else {
    m = st.msgDone(d);
    exceeded = stale || (st.maxExpected > base::Duration::zero() && d > st.maxExpected);
  }
  if (exceeded) {
    log::Writef(LogLevelFor(st.levelDone), "%s: %s", st.eventType, m);
    st.SendEvent(st.eventType, st.levelDone, m);
  } else if (st.logCompletion) {
    log::Debugf("%s: %s", st.eventType, m);
  }
  st.exceeded = exceeded;
  return d;
}

bool Timer::Exceeded() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->exceeded;
}

base::WallTime Timer::StartTs() const { return state_ ? state_->start : base::WallTime{}; }

base::WallTime Timer::FinishTs() const {
  if (!state_) return base::WallTime{};
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->done;
}

// The timer copies what it needs from the options, so it may outlive this context.
Timer stdContext::Start(std::string name) const {
  api_client::Client* client;
  uint64_t host;
  ProcessClient(&client, &host);
  return NewEWMATimer(client, host, std::move(name), &options_, nullptr);
}

Timer ewmaContext::Start(std::string name) const {
  api_client::Client* client;
  uint64_t host;
  ProcessClient(&client, &host);
  return NewEWMATimer(client, host, std::move(name), &options_, average_);
}

uint64_t DroppedStaleEvents() { return StaleEvents::Get().Dropped(); }

void ResetForTest() {
  // Must come first, since queued events may still use the registered client. It covers posted
  // events only, not alarms that have yet to fire.
  StaleEvents::Get().AwaitIdle();
  SetProcessDefaults(TimerOptions{});
  RegisterProcessClient(nullptr, 0);
}

}  // namespace zq::agents::action
