#include "base/clock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "base/errors.h"

namespace zq::base {

MonoTime AddSaturated(MonoTime t, Duration d) {
  if (t == MonoTime::max()) return t;
  const auto rep = t.time_since_epoch().count();
  const auto add = std::chrono::duration_cast<MonoTime::duration>(d).count();
  using Rep = decltype(rep);
  if (add > 0 && rep > std::numeric_limits<Rep>::max() - add) return MonoTime::max();
  if (add < 0 && rep < std::numeric_limits<Rep>::min() - add) return MonoTime::min();
  return t + MonoTime::duration(add);
}

#if defined(__SANITIZE_THREAD__)

// ThreadSanitizer holds a signal back from a thread inside a system call it
// does not intercept, so a thread parked in a raw futex would never take the
// stack-snapshot signal: under it, the parked thread waits on a condition
// variable, as the sanitizer knows to interrupt.
void Waiter::Wake() {
  std::lock_guard<std::mutex> l(mu_);
  cv_.notify_one();
}

int Waiter::Block(MonoTime deadline) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    int c = claim();
    if (c != kWaiting) return c;
    if (deadline == MonoTime::max()) {
      cv_.wait(l);
    } else if (cv_.wait_until(l, deadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= deadline) {
      if (TryClaim(kTimedOut)) return kTimedOut;
    }
  }
}

#else

namespace {

int* FutexWord(std::atomic<int>& a) { return reinterpret_cast<int*>(&a); }

}  // namespace

void Waiter::Wake() {
  // The claim is already stored: a thread about to sleep sees it changed and
  // does not.
  ::syscall(SYS_futex, FutexWord(claim_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int Waiter::Block(MonoTime deadline) {
  for (;;) {
    int c = claim();
    if (c != kWaiting) return c;
    if (deadline == MonoTime::max()) {
      ::syscall(SYS_futex, FutexWord(claim_), FUTEX_WAIT_PRIVATE, kWaiting, nullptr, nullptr, 0);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (TryClaim(kTimedOut)) return kTimedOut;
      continue;
    }
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute futex wait.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, FutexWord(claim_), FUTEX_WAIT_BITSET_PRIVATE, kWaiting, &at, nullptr,
              FUTEX_BITSET_MATCH_ANY);
  }
}

#endif

void Clock::SleepFor(Duration d) { SleepUntil(AddSaturated(Monotonic(), d)); }

void Clock::SleepUntil(MonoTime t) {
  Waiter w;
  Park(w, t);
}

Duration Deadline::Remaining() const {
  if (never()) return Duration::max();
  auto left = at_ - clock_->Monotonic();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

Clock::AlarmId AlarmTable::Add(MonoTime at, std::function<void()> fn) {
  const AlarmId id = NewId();
  by_time_.emplace(at, Alarm{id, std::move(fn)});
  at_[id] = at;
  return id;
}

bool AlarmTable::Remove(AlarmId id) {
  auto it = at_.find(id);
  if (it == at_.end()) return false;
  auto [b, e] = by_time_.equal_range(it->second);
  for (auto a = b; a != e; ++a) {
    if (a->second.id == id) {
      by_time_.erase(a);
      break;
    }
  }
  at_.erase(it);
  return true;
}

std::function<void()> AlarmTable::TakeFirst() {
  auto first = by_time_.begin();
  std::function<void()> fn = std::move(first->second.fn);
  at_.erase(first->second.id);
  by_time_.erase(first);
  return fn;
}

namespace {

// The real clock: the standard clocks, and one timer thread for all alarms,
// started on first use and joined at process exit.
class RealClockImpl final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }
  int Park(Waiter& w, MonoTime deadline) override { return w.Block(deadline); }

  AlarmId Schedule(MonoTime at, std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) Start();
    const bool earliest = alarms_.empty() || at < alarms_.First();
    const AlarmId id = alarms_.Add(at, std::move(fn));
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Cancel(AlarmId id) override {
    std::lock_guard<std::mutex> l(mu_);
    return alarms_.Remove(id);
  }

  // Ends the timer thread; alarms scheduled afterwards never run.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Start() {
    started_ = true;
    thread_ = std::thread([this] { Loop(); });
    // Joined when static objects are destroyed at exit. The clock itself is
    // never destroyed, so timers that outlive this still find it.
    static struct Joiner {
      RealClockImpl* clock;
      ~Joiner() { clock->Shutdown(); }
    } joiner{this};
  }

  void Loop() {
    pthread_setname_np(pthread_self(), "zq-clock");
    std::unique_lock<std::mutex> l(mu_);
    while (!stopping_) {
      if (alarms_.empty()) {
        cv_.wait(l);
        continue;
      }
      // A copy: Cancel may remove the alarm while this waits.
      const MonoTime at = alarms_.First();
      if (at > std::chrono::steady_clock::now()) {
        cv_.wait_until(l, at);
        continue;
      }
      std::function<void()> fn = alarms_.TakeFirst();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  AlarmTable alarms_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

std::atomic<Clock*> g_default{nullptr};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl;
  return *clock;
}

Clock& DefaultClock() {
  Clock* c = g_default.load(std::memory_order_acquire);
  return c ? *c : RealClock();
}

Clock* SetDefaultClock(Clock* clock) {
  if (clock == &RealClock()) clock = nullptr;
  return g_default.exchange(clock, std::memory_order_acq_rel);
}

// ---- FakeClock ---------------------------------------------------------------

WallTime FakeClock::DefaultStart() {
  // 2024-01-01T00:00:00Z
  return WallTime(std::chrono::seconds(1704067200));
}

// The monotonic scale starts far from its epoch so that code subtracting
// durations from it never underflows.
FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1000))) {}

FakeClock::~FakeClock() {
  std::lock_guard<std::mutex> l(mu_);
  if (!parked_.empty()) {
    // A thread still parked here would wait on freed memory.
    fprintf(stderr, "FakeClock destroyed with %zu threads parked on it\n", parked_.size());
    std::abort();
  }
}

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard<std::mutex> l(mu_);
  return mono_;
}

int FakeClock::Park(Waiter& w, MonoTime deadline) {
  bool registered = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (deadline <= mono_) {
      w.TryClaim(Waiter::kTimedOut);
    } else if (deadline != MonoTime::max()) {
      waits_.emplace(deadline, &w);
      registered = true;
    }
    parked_.insert(&w);
    changed_.notify_all();
  }
  int claim = w.Block(MonoTime::max());
  std::lock_guard<std::mutex> l(mu_);
  if (registered) {
    auto [b, e] = waits_.equal_range(deadline);
    for (auto it = b; it != e; ++it) {
      if (it->second == &w) {
        waits_.erase(it);
        break;
      }
    }
  }
  parked_.erase(parked_.find(&w));
  changed_.notify_all();
  return claim;
}

Clock::AlarmId FakeClock::Schedule(MonoTime at, std::function<void()> fn) {
  std::unique_lock<std::mutex> l(mu_);
  if (at <= mono_) {
    const AlarmId id = alarms_.NewId();
    l.unlock();
    fn();
    return id;
  }
  const AlarmId id = alarms_.Add(at, std::move(fn));
  changed_.notify_all();
  return id;
}

bool FakeClock::Cancel(AlarmId id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!alarms_.Remove(id)) return false;
  changed_.notify_all();
  return true;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  if (d < Duration::zero()) d = Duration::zero();
  AdvanceLocked(l, AddSaturated(mono_, d));
}

void FakeClock::Set(WallTime t) {
  std::unique_lock<std::mutex> l(mu_);
  if (t <= wall_) {
    wall_ = t;
    return;
  }
  AdvanceLocked(l, AddSaturated(mono_, std::chrono::duration_cast<Duration>(t - wall_)));
}

void FakeClock::AdvanceLocked(std::unique_lock<std::mutex>& l, MonoTime target) {
  auto move_to = [&](MonoTime t) {
    if (t <= mono_) return;
    wall_ += std::chrono::duration_cast<WallTime::duration>(t - mono_);
    mono_ = t;
  };
  for (;;) {
    const MonoTime next = NextDueLocked();
    if (next > target) break;
    move_to(next);
    // Waits first: the claim and the wake happen under mu_, which the parked
    // thread needs before it can return and free its waiter.
    while (!waits_.empty() && waits_.begin()->first <= mono_) {
      Waiter* w = waits_.begin()->second;
      waits_.erase(waits_.begin());
      if (w->TryClaim(Waiter::kTimedOut)) w->Wake();
    }
    if (!alarms_.empty() && alarms_.First() <= mono_) {
      std::function<void()> fn = alarms_.TakeFirst();
      changed_.notify_all();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }
  move_to(target);
  changed_.notify_all();
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> l(mu_);
  return waits_.size() + alarms_.size();
}

MonoTime FakeClock::NextDue() {
  std::lock_guard<std::mutex> l(mu_);
  return NextDueLocked();
}

MonoTime FakeClock::NextDueLocked() const {
  MonoTime next = MonoTime::max();
  if (!waits_.empty()) next = waits_.begin()->first;
  if (!alarms_.empty() && alarms_.First() < next) next = alarms_.First();
  return next;
}

size_t FakeClock::BlockedLocked() const {
  size_t n = 0;
  for (Waiter* w : parked_) n += w->claim() == Waiter::kWaiting;
  return n;
}

size_t FakeClock::Parked() {
  std::lock_guard<std::mutex> l(mu_);
  return BlockedLocked();
}

bool FakeClock::AwaitPending(size_t n, Duration limit) {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, limit, [&] { return waits_.size() + alarms_.size() >= n; });
}

bool FakeClock::AwaitParked(size_t n, Duration limit) {
  // Claims happen under other objects' locks and notify no one here, so this
  // test helper looks again every millisecond.
  auto give_up = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> l(mu_);
  while (BlockedLocked() < n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    changed_.wait_for(l, std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zq::base
