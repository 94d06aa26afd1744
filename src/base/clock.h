// Wall time, monotonic time and waiting, through one replaceable clock.
//
// Nothing in the system reads a std::chrono clock or sleeps directly: it asks
// a `Clock`, usually `DefaultClock()`, so that tests can install a
// `FakeClock` and run minutes of agent time in milliseconds.
//
//   base::Clock& clock = base::DefaultClock();
//   base::MonoTime start = clock.Monotonic();
//   clock.SleepFor(250ms);
//
// Every blocking wait of base/sync (Chan, Signal, WaitGroup, Select, Context,
// the timers) parks its thread through a clock: the clock its `Deadline`
// names, or the default clock when it has none. A fake clock therefore wakes
// those deadlines too, and fires the timers, when the test moves it.
//
// Thread safety: every operation of `Clock`, `Deadline`, `RealClock`,
// `DefaultClock` and `FakeClock` is safe from any thread. `SetDefaultClock`
// is meant for test set-up and the start-up thread; a clock must outlive
// every wait and timer that uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace zq::base {

// A signed 64-bit count of nanoseconds (the same alias as in base/text.h).
using Duration = std::chrono::nanoseconds;
// A point on the wall clock (UTC), nanosecond resolution.
using WallTime = std::chrono::system_clock::time_point;
// A point on a clock's monotonic scale. Only differences and comparisons
// between points of the same clock mean anything.
using MonoTime = std::chrono::steady_clock::time_point;

// Saturating `t + d`: a deadline far away never overflows into the past.
MonoTime AddSaturated(MonoTime t, Duration d);

// One parked thread. A waiting operation registers its `Waiter` on one or
// more wait lists and parks; exactly one party claims it (a sender, a closer,
// a firing signal, the clock at the deadline) and wakes it.
//
// Protocol for whoever claims: call `TryClaim`; if it wins, finish the hand-
// over and call `Wake` while still holding the lock of the list the waiter
// was found on. The parked thread removes itself from every list (under the
// lists' locks) before it returns, so the waiter outlives every claimant.
class Waiter {
 public:
  static constexpr int kWaiting = -1;
  static constexpr int kTimedOut = -2;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Claims the waiter for `claim` (a case index >= 0, or kTimedOut) when no
  // one has yet. True for the one call that wins.
  bool TryClaim(int claim) {
    int expected = kWaiting;
    return claim_.compare_exchange_strong(expected, claim, std::memory_order_acq_rel);
  }
  // Wakes the parked thread after a winning TryClaim.
  void Wake();
  // The claim, or kWaiting.
  int claim() const { return claim_.load(std::memory_order_acquire); }

  // For Clock implementations: blocks until claimed, or until the steady
  // clock reaches `deadline`, where the waiter claims itself as kTimedOut
  // (MonoTime::max() waits without limit). Robust to spurious wake-ups and
  // signals. Returns the claim.
  int Block(MonoTime deadline);

 private:
  // The parked thread sleeps on the claim word itself (a futex): a wake is
  // one system call, and the woken thread takes no lock of the waiter's.
  // Under ThreadSanitizer it waits on the condition variable below instead.
  std::atomic<int> claim_{kWaiting};
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
#if defined(__SANITIZE_THREAD__)
  std::mutex mu_;
  std::condition_variable cv_;
#endif
};

class Clock {
 public:
  using AlarmId = uint64_t;

  virtual ~Clock() = default;

  // Wall time (UTC).
  virtual WallTime Now() = 0;
  // Monotonic time: never goes back, not moved by wall-clock steps.
  virtual MonoTime Monotonic() = 0;

  // Parks the calling thread on `w` until another thread claims it, or until
  // the monotonic time reaches `deadline` (MonoTime::max(): no deadline), at
  // which point the clock claims it as Waiter::kTimedOut. Returns the claim.
  virtual int Park(Waiter& w, MonoTime deadline) = 0;

  // Runs `fn` once when the monotonic time reaches `at`: on the clock's own
  // timer thread (one per clock, shared by every timer), or, on a fake clock,
  // inside the Advance/Set that reaches it. An alarm already due may run on
  // the calling thread before Schedule returns, so hold no lock that `fn`
  // takes. `fn` must be quick and must not block. Ids are never 0.
  virtual AlarmId Schedule(MonoTime at, std::function<void()> fn) = 0;
  // Removes an alarm that has not started to run. False when it already ran,
  // is running, was cancelled or never existed.
  virtual bool Cancel(AlarmId id) = 0;

  // Sleeps by this clock. Not interruptible: use a Signal or Context wait
  // where a sleep must end early.
  void SleepFor(Duration d);
  void SleepUntil(MonoTime t);
};

// The process's real clock (system_clock and steady_clock). Never destroyed.
Clock& RealClock();

// The clock code uses unless it is given one: the real clock, unless a test
// installed another.
Clock& DefaultClock();
// Installs `clock` as the default (nullptr: the real clock again) and
// returns the previous one (nullptr when it was the real clock).
Clock* SetDefaultClock(Clock* clock);

// Installs a clock as the default for the life of the guard.
class ScopedDefaultClock {
 public:
  explicit ScopedDefaultClock(Clock& clock) : previous_(SetDefaultClock(&clock)) {}
  ~ScopedDefaultClock() { SetDefaultClock(previous_); }
  ScopedDefaultClock(const ScopedDefaultClock&) = delete;
  ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

 private:
  Clock* previous_;
};

// A point in time by a given clock, after which a wait gives up. The default
// value is no deadline at all, and such a wait parks through whatever clock
// is the default when it starts.
//
//   auto d = base::Deadline::After(5s);          // by the default clock
//   auto d = base::Deadline::After(5s, clock);   // by a given clock
class Deadline {
 public:
  Deadline() = default;
  static Deadline Never() { return Deadline(); }
  // No deadline, but the wait parks through `clock` rather than the default
  // clock: for threads of components that were given a clock.
  static Deadline Never(Clock& clock) { return Deadline(clock, MonoTime::max()); }
  static Deadline After(Duration d, Clock& clock = DefaultClock()) {
    return Deadline(clock, AddSaturated(clock.Monotonic(), d));
  }
  static Deadline At(MonoTime t, Clock& clock = DefaultClock()) { return Deadline(clock, t); }

  bool never() const { return at_ == MonoTime::max(); }
  // The clock the deadline is measured by (the default clock for Never).
  Clock& clock() const { return clock_ ? *clock_ : DefaultClock(); }
  MonoTime time() const { return at_; }
  bool Passed() const { return !never() && clock_->Monotonic() >= at_; }
  // Time left, 0 once passed, Duration::max() for Never.
  Duration Remaining() const;

  // The earlier of the two (by time; both should be of the same clock).
  static Deadline Earlier(const Deadline& a, const Deadline& b) { return b.at_ < a.at_ ? b : a; }

 private:
  Deadline(Clock& clock, MonoTime at) : clock_(&clock), at_(at) {}

  Clock* clock_ = nullptr;
  MonoTime at_ = MonoTime::max();
};

// The alarms a clock has scheduled and not yet run, earliest first. Not
// locked: the clock holds its own lock around every call.
class AlarmTable {
 public:
  using AlarmId = Clock::AlarmId;

  // An id for a new alarm (never 0).
  AlarmId NewId() { return next_id_++; }
  // Adds an alarm under a new id and returns it.
  AlarmId Add(MonoTime at, std::function<void()> fn);
  // Removes an alarm; false when there is none with that id.
  bool Remove(AlarmId id);
  bool empty() const { return by_time_.empty(); }
  size_t size() const { return by_time_.size(); }
  // The earliest alarm's time; the table is not empty.
  MonoTime First() const { return by_time_.begin()->first; }
  // Removes the earliest alarm and returns what it runs.
  std::function<void()> TakeFirst();

 private:
  struct Alarm {
    AlarmId id;
    std::function<void()> fn;
  };
  std::multimap<MonoTime, Alarm> by_time_;
  std::map<AlarmId, MonoTime> at_;
  AlarmId next_id_ = 1;
};

// A clock for tests that moves only when the test moves it.
//
//   base::FakeClock clock;                 // 2024-01-01T00:00:00Z
//   base::ScopedDefaultClock use(clock);
//   ... start the code under test ...
//   clock.AwaitPending(1);                 // it armed its timer or deadline
//   clock.Advance(10min);                  // wakes and fires what is due
//
// `Advance` steps through every deadline and alarm due within the span in
// order, setting the time to each one's instant before waking it, so a
// periodic timer fires once per period crossed. Woken threads run on their
// own; use AwaitPending/AwaitParked (which wait in real time) to learn that
// they have come back to a wait.
class FakeClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z.
  static WallTime DefaultStart();

  explicit FakeClock(WallTime start = DefaultStart());
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime Now() override;
  MonoTime Monotonic() override;
  int Park(Waiter& w, MonoTime deadline) override;
  AlarmId Schedule(MonoTime at, std::function<void()> fn) override;
  bool Cancel(AlarmId id) override;

  // Moves wall and monotonic time forward by `d` (negative counts as 0).
  void Advance(Duration d);
  // Sets the wall time. Forward, this is Advance(t - Now()); backward it moves
  // only the wall clock, as a clock step does, and wakes nothing.
  void Set(WallTime t);

  // Waits with a deadline plus alarms not yet run.
  size_t Pending();
  // The earliest instant a pending wait or alarm is due; MonoTime::max()
  // when none is pending. Advancing to it exactly lets the woken thread read
  // that very instant.
  MonoTime NextDue();
  // Threads blocked on this clock, with or without a deadline: parked and not
  // yet claimed. A thread that was handed what it waited for stops counting
  // at once, before it even runs, so AwaitParked(n) after an Advance learns
  // that the woken threads have come back to a wait.
  size_t Parked();
  // Wait, in real time up to `limit`, until Pending() or Parked() reach `n`.
  // False when the limit passed first.
  bool AwaitPending(size_t n, Duration limit = std::chrono::seconds(10));
  bool AwaitParked(size_t n, Duration limit = std::chrono::seconds(10));

 private:
  void AdvanceLocked(std::unique_lock<std::mutex>& lock, MonoTime target);
  size_t BlockedLocked() const;
  MonoTime NextDueLocked() const;

  std::mutex mu_;
  std::condition_variable changed_;  // Pending or Parked changed
  WallTime wall_;
  MonoTime mono_;
  std::multimap<MonoTime, Waiter*> waits_;
  AlarmTable alarms_;
  std::multiset<Waiter*> parked_;
};

}  // namespace zq::base
