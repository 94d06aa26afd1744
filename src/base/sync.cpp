/*
 * Every blocking wait follows one pattern: try the operation under the lock, link a node if it
 * cannot complete, park through a clock with the lock released, then lock again and unlink.
 * Whoever completes a wait first claims the waiter, so a wait in several lists is completed by one
 * party only, then sets the node's result and wakes the thread. Select applies this to several
 * waitables at once. Timers and contexts build on channels and signals, driven by clock alarms
 * that hold weak references and so do nothing once their state is gone.
 */
#include "base/sync.h"

#include <algorithm>
#include <chrono>

namespace zq::base {

namespace internal {

void WaitList::PushBack(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->linked = true;
}

void WaitList::Remove(WaitNode* n) {
  // Waits remove their node afterwards even when ClaimFirst has unlinked it already, so a second
  // removal must be harmless.
  if (!n->linked) return;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->linked = false;
}

WaitNode* WaitList::ClaimFirst() {
  while (WaitNode* n = head_) {
    Remove(n);
    // A failed claim means another case or the deadline ended that wait, so the node stays
    // unlinked and the next one is tried.
    if (n->waiter->TryClaim(n->index)) return n;
  }
  return nullptr;
}

Waitable::Outcome Waitable::Block(Op op, void* elem, const Deadline& deadline) {
  Waiter w;
  WaitNode n;
  n.waiter = &w;
  n.elem = elem;
  {
    // Trying and linking under one hold of the lock leaves no gap in which the operation could
    // become possible with nobody listed to wake.
    std::lock_guard<std::mutex> l(mu_);
    if (TryLocked(op, elem)) return Outcome::kDone;
    EnqueueLocked(op, &n);
  }
  int claim = deadline.clock().Park(w, deadline.time());
  {
    // The node and waiter live on this stack, so they must leave the list before returning. Taking
    // the lock also waits for a claimant that is still setting `ok` or waking the waiter.
    std::lock_guard<std::mutex> l(mu_);
    RemoveLocked(op, &n);
  }
  // Tested before `ok`, which is false after a timeout too and would read as closed.
  if (claim == Waiter::kTimedOut) return Outcome::kTimedOut;
  return n.ok ? Outcome::kDone : Outcome::kClosed;
}

void FailSendOnClosed() { Fail("send on closed channel"); }
void FailCloseOfClosed() { Fail("close of closed channel"); }

}  // namespace internal

using internal::Op;

// ---- Signal ----------------------------------------------------------------

bool Signal::Fire() {
  std::lock_guard<std::mutex> l(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  // Set before the list is emptied, under the lock, so a waiter either sees the flag in TryLocked
  // or is woken below. The release pairs with the lock-free acquire in Fired.
  fired_.store(true, std::memory_order_release);
  while (internal::WaitNode* n = waiters_.ClaimFirst()) {
    n->ok = true;
    n->waiter->Wake();
  }
  return true;
}

void Signal::Wait() {
  if (Fired()) return;
  Block(Op::kWait, nullptr, Deadline());
}

bool Signal::WaitUntil(const Deadline& deadline) {
  if (Fired()) return true;
  return Block(Op::kWait, nullptr, deadline) == Outcome::kDone;
}

bool Signal::TryLocked(Op, void*) { return fired_.load(std::memory_order_relaxed); }
void Signal::EnqueueLocked(Op, internal::WaitNode* n) { waiters_.PushBack(n); }
void Signal::RemoveLocked(Op, internal::WaitNode* n) { waiters_.Remove(n); }

// ---- WaitGroup -------------------------------------------------------------

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  if (count_ < 0) Fail("negative WaitGroup counter");
  // After Add(2), the first Done leaves 1 and wakes nobody; the second reaches 0 and wakes every
  // listed waiter.
  if (count_ != 0) return;
  while (internal::WaitNode* w = waiters_.ClaimFirst()) {
    w->ok = true;
    w->waiter->Wake();
  }
}

void WaitGroup::Wait() { Block(Op::kWait, nullptr, Deadline()); }

bool WaitGroup::WaitUntil(const Deadline& deadline) {
  return Block(Op::kWait, nullptr, deadline) == Outcome::kDone;
}

bool WaitGroup::TryLocked(Op, void*) { return count_ == 0; }
void WaitGroup::EnqueueLocked(Op, internal::WaitNode* n) { waiters_.PushBack(n); }
void WaitGroup::RemoveLocked(Op, internal::WaitNode* n) { waiters_.Remove(n); }

// ---- Select ----------------------------------------------------------------

namespace {

// A small per-thread generator for the fair choice among ready cases.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Mixing in a stack address gives threads that start at the same clock reading different
    // seeds.
    seed ^= reinterpret_cast<uintptr_t>(&seed);
    // The shifts below would map 0 to 0 for ever, so the seed must not be 0.
    return seed | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Holds the locks of all of a Select's waitables. They are taken in the list's address order, so
// two Selects that share channels cannot deadlock on each other. The list is kept by reference and
// must not change meanwhile.
class LockAll {
 public:
  explicit LockAll(const std::vector<internal::Waitable*>& ws, std::mutex& (*mu)(internal::Waitable*))
      : ws_(ws), mu_(mu) {
    Lock();
  }
  ~LockAll() {
    if (held_) Unlock();
  }
  void Lock() {
    for (auto* w : ws_) mu_(w).lock();
    held_ = true;
  }
  void Unlock() {
    for (auto it = ws_.rbegin(); it != ws_.rend(); ++it) mu_(*it).unlock();
    held_ = false;
  }

 private:
  const std::vector<internal::Waitable*>& ws_;
  std::mutex& (*mu_)(internal::Waitable*);
  bool held_ = false;
};

}  // namespace

int Select::Add(internal::Waitable* w, Op op, void* elem) {
  cases_.push_back(Case{w, op, elem, true});
  nodes_.resize(cases_.size());
  // A channel used in two cases is listed once, since its mutex must not be locked twice by one
  // thread.
  if (std::find(lock_order_.begin(), lock_order_.end(), w) == lock_order_.end()) {
    lock_order_.insert(std::upper_bound(lock_order_.begin(), lock_order_.end(), w, std::less<>()), w);
  }
  return static_cast<int>(cases_.size()) - 1;
}

void Select::SetEnabled(int index, bool enabled) {
  if (index < 0 || static_cast<size_t>(index) >= cases_.size()) Fail("Select: no such case");
  cases_[index].enabled = enabled;
}

int Select::Wait() { return Run(true); }
int Select::Poll() { return Run(false); }

int Select::Run(bool block) {
  order_.clear();
  for (size_t i = 0; i < cases_.size(); ++i) {
    if (cases_[i].enabled) order_.push_back(static_cast<int>(i));
  }
  // With a deadline, having no enabled case is allowed: the wait then just lasts until the
  // deadline.
  if (block && order_.empty() && deadline_.never()) Fail("Select: nothing to wait for");
  // A Fisher-Yates shuffle: with three cases, slot 2 swaps with one of 0 to 2, then slot 1 with
  // one of 0 to 1. The first ready case in this order wins.
  for (size_t i = order_.size(); i > 1; --i) std::swap(order_[i - 1], order_[NextRandom() % i]);

  LockAll locks(lock_order_, &Select::MutexOf);
  for (int i : order_) {
    if (cases_[i].w->TryLocked(cases_[i].op, cases_[i].elem)) return i;
  }
  if (!block) return kNone;
  // Checked after the cases, so a ready case wins over a deadline that has passed.
  if (deadline_.Passed()) return kTimedOut;

  Waiter waiter;
  for (int i : order_) {
    nodes_[i] = internal::WaitNode{};
    nodes_[i].waiter = &waiter;
    // ClaimFirst claims with this number and Park returns it, which is how `claim` indexes the
    // cases below.
    nodes_[i].index = i;
    nodes_[i].elem = cases_[i].elem;
    cases_[i].w->EnqueueLocked(cases_[i].op, &nodes_[i]);
  }
  // Whoever completes a case needs its lock, so none may be held while parked.
  locks.Unlock();
  int claim = deadline_.clock().Park(waiter, deadline_.time());
  locks.Lock();
  // The losing cases' nodes are still linked and point at the local waiter, so all must go before
  // it does.
  for (int i : order_) cases_[i].w->RemoveLocked(cases_[i].op, &nodes_[i]);
  locks.Unlock();

  if (claim == Waiter::kTimedOut) return kTimedOut;
  // For a receive, `ok` being false is a normal end with an empty optional; only a send fails on
  // it.
  if (cases_[claim].op == Op::kSend && !nodes_[claim].ok) internal::FailSendOnClosed();
  return claim;
}

// ---- Timer -----------------------------------------------------------------

Timer::Timer(Duration after, Clock& clock) : state_(std::make_shared<State>(clock)) { Arm(after); }

void Timer::Arm(Duration after) {
  std::weak_ptr<State> weak = state_;
  id_ = state_->clock.Schedule(AddSaturated(state_->clock.Monotonic(), after), [weak] {
    // TrySend drops the time if an earlier one is still in the channel, so the clock's thread does
    // not wait for a receiver.
    if (auto s = weak.lock()) s->ch.TrySend(s->clock.Now());
  });
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool stopped = state_->clock.Cancel(id_);
  // Cleared whatever Cancel said, so a second Stop returns false without asking the clock.
  id_ = 0;
  return stopped;
}

bool Timer::Reset(Duration after) {
  bool pending = Stop();
  Arm(after);
  return pending;
}

// ---- PeriodicTimer ---------------------------------------------------------

MonoTime NextPeriodic(MonoTime due, Duration period, MonoTime now) {
  MonoTime next = AddSaturated(due, period);
  // With due 100, period 10 and now 137, next starts at 110 and gains 10 * (27 / 10 + 1) = 30,
  // giving 140. If now is exactly 110 the result is 120, strictly later.
  if (next <= now) next += period * ((now - next) / period + 1);
  return next;
}

struct PeriodicTimer::State : std::enable_shared_from_this<PeriodicTimer::State> {
  State(Clock& c, Duration p) : clock(c), ch(1), period(p) {}

  // Schedules the firing at `next`. Called without mu held: an alarm already
  // due may run inside Schedule.
  void Arm(uint64_t generation, MonoTime at) {
    std::weak_ptr<State> weak = weak_from_this();
    Clock::AlarmId id = clock.Schedule(at, [weak, generation] {
      if (auto s = weak.lock()) s->Fire(generation);
    });
    std::unique_lock<std::mutex> l(mu);
    // Stop or Reset may have run before `alarm` held this id and so could not cancel it; this call
    // does it for them.
    if (stopped || generation != this->generation) {
      l.unlock();
      clock.Cancel(id);
      return;
    }
    alarm = id;
  }

  void Fire(uint64_t gen) {
    MonoTime at;
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopped || gen != generation) return;
      // Sent under the lock, after the check, so no time can follow once Stop has set `stopped`.
      ch.TrySend(clock.Now());
      // Counts from the due time rather than from now, so a late firing does not shift the series:
      // due 100, run at 103, next 110 for a period of 10.
      at = next = NextPeriodic(next, period, clock.Monotonic());
    }
    Arm(gen, at);
  }

  Clock& clock;
  Chan<WallTime> ch;
  std::mutex mu;
  Duration period;
  MonoTime next;
  uint64_t generation = 0;
  Clock::AlarmId alarm = 0;
  bool stopped = false;
};

PeriodicTimer::PeriodicTimer(Duration period, Clock& clock) {
  if (period <= Duration::zero()) Fail("non-positive interval for PeriodicTimer");
  state_ = std::make_shared<State>(clock, period);
  state_->next = AddSaturated(clock.Monotonic(), period);
  state_->Arm(0, state_->next);
}

Chan<WallTime>& PeriodicTimer::C() { return state_->ch; }

void PeriodicTimer::Stop() {
  Clock::AlarmId id;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    id = state_->alarm;
    state_->alarm = 0;
  }
  if (id != 0) state_->clock.Cancel(id);
}

void PeriodicTimer::Reset(Duration period) {
  if (period <= Duration::zero()) Fail("non-positive interval for PeriodicTimer");
  Clock::AlarmId old;
  uint64_t gen;
  MonoTime at;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    old = state_->alarm;
    state_->alarm = 0;
    state_->stopped = false;
    state_->period = period;
    // An old alarm that is already running and waiting for the lock carries the earlier number, so
    // Fire ignores it.
    gen = ++state_->generation;
    at = state_->next = AddSaturated(state_->clock.Monotonic(), period);
  }
  if (old != 0) state_->clock.Cancel(old);
  state_->Arm(gen, at);
}

// ---- Context ---------------------------------------------------------------

namespace {
const char kCanceled[] = "context canceled";
const char kDeadlineExceeded[] = "context deadline exceeded";
}  // namespace

// A child owns its parent, while the parent lists children by weak reference. This avoids a cycle
// and lets a dropped child remove itself in its destructor.
struct Context::State {
  ~State() {
    if (alarm != 0) alarm_clock->Cancel(alarm);
    if (parent) {
      std::lock_guard<std::mutex> l(parent->mu);
      parent->children.erase(this);
    }
  }

  void CancelWith(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    Clock::AlarmId a = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done.Fired()) return;
      // Stored before the signal fires, so a task woken by Done finds the error set.
      err = e;
      for (auto& [_, k] : children) kids.push_back(k);
      children.clear();
      a = alarm;
      alarm = 0;
      done.Fire();
    }
    if (a != 0) alarm_clock->Cancel(a);
    // Done after the lock is released: if `s` turns out to be a child's last reference, its
    // destructor locks this same mutex.
    for (auto& k : kids) {
      if (auto s = k.lock()) s->CancelWith(e);
    }
  }

  std::shared_ptr<State> parent;
  Deadline deadline;
  Signal done;
  std::mutex mu;
  Error err;
  std::map<State*, std::weak_ptr<State>> children;
  Clock* alarm_clock = nullptr;
  Clock::AlarmId alarm = 0;
};

Context Context::Child(const Deadline* d) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  Deadline inherited = state_ ? state_->deadline : Deadline();
  // Only a strictly earlier deadline gets its own alarm. A child asking for 60 s under a parent
  // with 30 s left inherits the parent's and ends with it.
  bool own = d && !d->never() && (inherited.never() || d->time() < inherited.time());
  s->deadline = own ? *d : inherited;

  Error parent_err;
  if (state_) {
    // Checking and registering under one lock means the parent's end is either seen here or
    // reaches the child through the list.
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->done.Fired()) {
      parent_err = state_->err;
    } else {
      state_->children[s.get()] = s;
    }
  }
  if (parent_err) {
    s->CancelWith(parent_err);
  } else if (own) {
    if (d->Passed()) {
      s->CancelWith(Error(kDeadlineExceeded));
    } else {
      std::weak_ptr<State> weak = s;
      Clock& clock = d->clock();
      Clock::AlarmId id = clock.Schedule(d->time(), [weak] {
        if (auto st = weak.lock()) st->CancelWith(Error(kDeadlineExceeded));
      });
      std::lock_guard<std::mutex> l(s->mu);
      // The alarm or the parent may have ended the context before the id could be stored; there is
      // then nothing left to cancel later.
      if (!s->done.Fired()) {
        s->alarm_clock = &clock;
        s->alarm = id;
      }
    }
  }
  return Context(std::move(s));
}

Context Context::WithCancel() const { return Child(nullptr); }
Context Context::WithDeadline(const Deadline& deadline) const { return Child(&deadline); }
Context Context::WithTimeout(Duration d, Clock& clock) const {
  Deadline deadline = Deadline::After(d, clock);
  return Child(&deadline);
}

void Context::Cancel() const {
  if (state_) state_->CancelWith(Error(kCanceled));
}

Signal& Context::Done() const {
  if (state_) return state_->done;
  // Shared by all background contexts and never destroyed, so the returned reference stays valid.
  static Signal* never = new Signal;  // the background's, never fired
  return *never;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->err;
}

Deadline Context::deadline() const { return state_ ? state_->deadline : Deadline(); }

}  // namespace zq::base
