#include "core/polytick/ticker.h"

#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/task.h"
#include "base/time.h"

namespace zq::core::polytick {

namespace {

// Delivery history of a subscription: 1 bits for ticks that got through
// cleanly, 0 bits for losses, newest in bit 0.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;  // recorded outcomes, capped at 31

  void AddSample(bool success) {
    val <<= 1;
    if (success) val |= 1;
    if (samples < 31) ++samples;
  }
  int64_t PercentSuccess() const { return int64_t{std::popcount(val)} * 100 / 32; }
};

class Core;

class Sub final : public Subscriber {
 public:
  Sub(std::shared_ptr<Core> owner, std::string name, int64_t dropped)
      : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

  base::Chan<base::WallTime>& C() override;
  const std::string& Name() const override { return name_; }
  void Nuke() override;
  void NukeOnDroppedRate(int64_t pct) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int64_t n, int64_t p) override;
  void Unsubscribe() override;

 private:
  friend class Core;

  // With the owner's mutex held.
  void CloseLocked() {
    if (ch_closed_) return;
    ch_closed_ = true;
    ch_.Close();
  }

  const std::shared_ptr<Core> owner_;
  const std::string name_;
  base::Chan<base::WallTime> ch_{1};
  // Everything below is guarded by the owner's mutex.
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  int64_t dropped_;
  int64_t period_ = 1;
  int64_t ticks_to_skip_ = 0;
  int64_t min_success_pct_ = 0;
  std::optional<MovingAverage> success_pct_;
};

// The state shared by a ticker, its clock thread, its watchers and its
// subscriptions.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  std::shared_ptr<Subscriber> Subscribe(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> l(mu_);
    int64_t carried = 0;
    if (auto it = subscribers_.find(name); it != subscribers_.end()) {
      Sub& old = *it->second;
      carried = old.dropped_;
      if (!old.ch_closed_) {
        old.CloseLocked();
        old.unsubscribed_ = true;
      }
    }
    auto s = std::make_shared<Sub>(shared_from_this(), name, carried);
    if (stopped_ || dry) s->CloseLocked();
    subscribers_[name] = s;
    return s;
  }

  // Marks the ticker stopped and fires the stop signal, which ends the clock
  // thread's wait; `close` also closes the mailboxes (what the clock thread
  // does on exit).
  void Stop(bool close) {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_.Fire();
    if (close) CloseAllLocked();
    MaybeFinishLocked();
  }

  void FanOut(base::WallTime t) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [name, sp] : subscribers_) {
      Sub& s = *sp;
      if (!s.started_ || s.ch_closed_) continue;
      if (s.ticks_to_skip_ != 0) {
        --s.ticks_to_skip_;
        continue;
      }
      s.ticks_to_skip_ = s.period_ - 1;
      if (s.ch_.TryReceive()) {
        ++s.dropped_;
        ++dropped_;
        if (s.success_pct_ && !s.last_tick_lost_) {
          s.last_tick_lost_ = true;
          bool judged = s.success_pct_->samples == 31;
          s.success_pct_->AddSample(false);
          if (judged && s.success_pct_->PercentSuccess() < s.min_success_pct_) {
            s.nuked_by_lost_ticks_ = true;
            s.CloseLocked();
            continue;
          }
        }
      } else if (s.success_pct_) {
        s.last_tick_lost_ = false;
        s.success_pct_->AddSample(true);
      }
      s.ch_.TrySend(t);
    }
  }

  // The clock thread's exit: every open mailbox closes.
  void ClockExited() {
    std::lock_guard<std::mutex> l(mu_);
    CloseAllLocked();
  }

  // Lets go of the subscriptions when the ticker itself goes away, so that
  // handles dropped without Unsubscribe do not keep each other alive.
  void Release() {
    std::map<std::string, std::shared_ptr<Sub>> gone;
    std::lock_guard<std::mutex> l(mu_);
    gone.swap(subscribers_);
  }

  int64_t Dropped() {
    std::lock_guard<std::mutex> l(mu_);
    return dropped_;
  }

  std::map<std::string, int64_t> DroppedDetails() {
    std::lock_guard<std::mutex> l(mu_);
    std::map<std::string, int64_t> out;
    for (auto& [name, s] : subscribers_) out[name] = s->dropped_;
    out["ticker"] = dropped_;
    return out;
  }

  bool IsSubscribed(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return subscribers_.count(name) != 0;
  }

  bool Stopped() {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }

  base::Signal& StopCh() { return stop_; }
  base::Signal& FinishCh() { return finish_; }

 private:
  friend class Sub;

  void CloseAllLocked() {
    for (auto& [name, s] : subscribers_) s->CloseLocked();
  }

  void MaybeFinishLocked() {
    if (stopped_ && !finish_closed_ && subscribers_.empty()) {
      finish_closed_ = true;
      finish_.Fire();
    }
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Sub>> subscribers_;
  base::Signal stop_;
  base::Signal finish_;
  bool stopped_ = false;
  bool finish_closed_ = false;
  int64_t dropped_ = 0;
};

base::Chan<base::WallTime>& Sub::C() {
  std::lock_guard<std::mutex> l(owner_->mu_);
  started_ = true;
  return ch_;
}

void Sub::Nuke() {
  std::lock_guard<std::mutex> l(owner_->mu_);
  CloseLocked();
}

void Sub::NukeOnDroppedRate(int64_t pct) {
  std::lock_guard<std::mutex> l(owner_->mu_);
  if (pct >= 1 && pct <= 99) {
    min_success_pct_ = 100 - pct;
    success_pct_.emplace();
  } else {
    min_success_pct_ = 0;
    success_pct_.reset();
  }
  last_tick_lost_ = false;
}

bool Sub::NukedByDroppedRate() {
  std::lock_guard<std::mutex> l(owner_->mu_);
  return nuked_by_lost_ticks_;
}

void Sub::SetPeriod(int64_t n, int64_t p) {
  std::lock_guard<std::mutex> l(owner_->mu_);
  bool changed;
  if (n < 1) {
    period_ = 0;
    ticks_to_skip_ = -1;
    changed = true;
  } else {
    changed = n != period_;
    period_ = n;
    ticks_to_skip_ = (p >= 0 && p < n) ? n - p - 1 : 0;
  }
  if (changed && started_ && !ch_closed_) {
    // A tick delivered under the old rhythm is withdrawn, not dropped.
    if (ch_.TryReceive() && ticks_to_skip_ > 0) --ticks_to_skip_;
  }
}

void Sub::Unsubscribe() {
  Core& o = *owner_;
  std::lock_guard<std::mutex> l(o.mu_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    // A replaced subscription must not remove its successor.
    auto it = o.subscribers_.find(name_);
    if (it != o.subscribers_.end() && it->second.get() == this) o.subscribers_.erase(it);
  }
  CloseLocked();
  o.MaybeFinishLocked();
}

void ClockLoop(const std::shared_ptr<Core>& core, base::Duration period, base::Duration offset, base::Clock& clock) {
  const bool aligned = offset >= base::Duration::zero();
  if (aligned) {
    base::Duration d = AlignmentDelay(clock.Now(), period, offset);
    // A Stop during the sleep ends it early: the subscribers' tasks can leave
    // their loops at once instead of a period later.
    if (d > base::Duration::zero()) core->StopCh().WaitFor(d, clock);
  }
  try {
    // The thread waits for each tick's instant itself rather than for a
    // periodic timer, which would wake the clock's timer thread as well.
    base::Select sel;
    sel.AddSignal(core->StopCh());
    base::MonoTime next = base::AddSaturated(clock.Monotonic(), period);
    if (aligned && !core->StopCh().Fired()) core->FanOut(clock.Now());
    for (;;) {
      sel.SetDeadline(base::Deadline::At(next, clock));
      if (sel.Wait() != base::Select::kTimedOut) break;
      // As a periodic timer ticks: once for the instant just passed, however
      // late, and not for periods missed entirely.
      next = base::NextPeriodic(next, period, clock.Monotonic());
      core->FanOut(clock.Now());
    }
  } catch (...) {
    core->ClockExited();
    throw;
  }
  core->ClockExited();
}

class TickerImpl final : public ManualTicker {
 public:
  // A manual ticker when `clock` is null.
  TickerImpl(base::Duration period, base::Duration offset, base::Clock* clock)
      : core_(std::make_shared<Core>()), manual_(clock == nullptr) {
    if (manual_) return;
    if (period <= base::Duration::zero()) base::Fail("polytick: non-positive period");
    clock_task_ = base::Spawn("polytick", [core = core_, period, offset, clock] {
      ClockLoop(core, period, offset, *clock);
    });
  }

  ~TickerImpl() override {
    core_->Stop(manual_);
    clock_task_.Join();
    std::vector<base::Task> watchers;
    {
      std::lock_guard<std::mutex> l(watchers_mu_);
      watchers.swap(watchers_);
    }
    for (auto& w : watchers) w.Join();
    core_->Release();
  }

  int64_t Dropped() override { return core_->Dropped(); }
  std::map<std::string, int64_t> DroppedDetails() override { return core_->DroppedDetails(); }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return core_->Subscribe(name, true); }
  base::Signal& FinishCh() override { return core_->FinishCh(); }
  bool IsSubscribed(const std::string& name) override { return core_->IsSubscribed(name); }
  void Stop() override { core_->Stop(manual_); }
  base::Signal& StopCh() override { return core_->StopCh(); }
  bool Stopped() override { return core_->Stopped(); }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return core_->Subscribe(name, false); }

  Ticker& WithContext(const base::Context& ctx) override {
    base::Task t = base::Spawn("polytick-ctx", [core = core_, ctx] {
      base::Select sel;
      const int kDone = sel.AddSignal(ctx.Done());
      sel.AddSignal(core->StopCh());
      if (sel.Wait() == kDone) core->Stop(false);
    });
    std::lock_guard<std::mutex> l(watchers_mu_);
    watchers_.push_back(std::move(t));
    return *this;
  }

  void Deliver(base::WallTime t) override {
    if (!core_->Stopped()) core_->FanOut(t);
  }

 private:
  const std::shared_ptr<Core> core_;
  const bool manual_;
  base::Task clock_task_;
  std::mutex watchers_mu_;
  std::vector<base::Task> watchers_;
};

}  // namespace

std::unique_ptr<Ticker> New(base::Duration period, base::Duration offset, base::Clock& clock) {
  return std::make_unique<TickerImpl>(period, offset, &clock);
}

std::unique_ptr<ManualTicker> NewManual() {
  return std::make_unique<TickerImpl>(base::Duration::zero(), base::Duration(-1), nullptr);
}

base::Duration AlignmentDelay(base::WallTime now, base::Duration period, base::Duration offset) {
  const int64_t p = period.count();
  if (p <= 0) return base::Duration::zero();
  int64_t r = base::UnixNano(now) % p;
  if (r < 0) r += p;
  const int64_t o = offset.count();
  if (r == o) return base::Duration::zero();
  if (r < o) return base::Duration(o - r);
  return base::Duration(p + o - r);
}

}  // namespace zq::core::polytick
