// The vocabulary tasks talk in: bounded closeable queues, one-shot signals,
// wait groups, waits on whichever comes first, cancellation contexts and
// timers.
//
//   base::Chan<Sample> samples(400);         // owner: the producer side closes it
//   samples.Send(std::move(s));              // waits while full
//   while (auto s = samples.Receive()) ...   // ends once closed and drained
//
//   base::Select sel;                        // "whichever comes first"
//   std::optional<Sample> s;
//   const int kSample = sel.AddReceive(samples, &s);
//   const int kStop = sel.AddSignal(stop);
//   sel.SetDeadline(base::Deadline::After(5s));
//   int k = sel.Wait();                      // kSample, kStop or Select::kTimedOut
//
// Every wait parks its thread through a clock (base/clock.h): the clock of
// its deadline, else the default clock. A FakeClock thus drives deadlines and
// timers, and no wait spins. Waits are immune to spurious wake-ups and to
// signal delivery.
//
// Thread safety: Chan, Signal, WaitGroup and Context are safe from any
// thread. A Select, a Timer and a PeriodicTimer belong to one thread at a time
// (their channels may be received from anywhere). Objects must outlive every
// wait on them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"

namespace zq::base {

class Select;

namespace internal {

// One waiting operation of a parked thread on one wait list.
struct WaitNode {
  Waiter* waiter = nullptr;
  int index = 0;         // the claim this node makes on its waiter
  void* elem = nullptr;  // std::optional<T>* for a receive, T* for a send
  bool ok = false;       // set by the claimant: the hand-over happened
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
};

// A FIFO of wait nodes, guarded by its owner's lock.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  void PushBack(WaitNode* n);
  // No-op when the node is not linked.
  void Remove(WaitNode* n);
  // Unlinks nodes from the front until one whose waiter it can claim (for
  // the node's index); returns that one, claimed, or nullptr. Nodes whose
  // waiter another party claimed are dropped on the way.
  WaitNode* ClaimFirst();

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

enum class Op { kReceive, kSend, kWait };

// Something a thread can wait on, alone or in a Select.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

 protected:
  friend class zq::base::Select;
  enum class Outcome { kDone, kClosed, kTimedOut };

  // With mu_ held. TryLocked completes the operation at once if it can
  // (a receive on a closed, drained channel completes with no value).
  virtual bool TryLocked(Op op, void* elem) = 0;
  virtual void EnqueueLocked(Op op, WaitNode* n) = 0;
  virtual void RemoveLocked(Op op, WaitNode* n) = 0;

  // Completes the operation, parking until it can or until the deadline.
  Outcome Block(Op op, void* elem, const Deadline& deadline);

  mutable std::mutex mu_;
};

[[noreturn]] void FailSendOnClosed();
[[noreturn]] void FailCloseOfClosed();

}  // namespace internal

// A bounded FIFO queue. Capacity 0 is a hand-over: a send waits until a
// receiver takes the element. Closed by its owner (the sending side); a
// receive then still gets what is queued, and afterwards yields nothing.
// Sending on a closed channel, or closing it twice, is an internal failure.
template <class T>
class Chan final : public internal::Waitable {
 public:
  explicit Chan(size_t capacity) : cap_(capacity), buf_(capacity) {}

  // Waits for room (or a receiver).
  void Send(T&& v) {
    if (Block(internal::Op::kSend, &v, Deadline()) != Outcome::kDone) internal::FailSendOnClosed();
  }
  void Send(const T& v) { Send(T(v)); }
  // Sends only if that needs no wait. True when taken; otherwise `v` is
  // left as it was.
  bool TrySend(T&& v) {
    std::lock_guard<std::mutex> l(mu_);
    return SendLocked(&v);
  }
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }
  // Waits for room up to the deadline. True when taken; otherwise `v` is left
  // as it was.
  bool SendUntil(T&& v, const Deadline& deadline) {
    Outcome o = Block(internal::Op::kSend, &v, deadline);
    if (o == Outcome::kClosed) internal::FailSendOnClosed();
    return o == Outcome::kDone;
  }

  // Waits for an element; nothing once the channel is closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(Deadline()); }
  // An element if one can be had without waiting.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    std::lock_guard<std::mutex> l(mu_);
    ReceiveLocked(&out);
    return out;
  }
  // Nothing when closed and drained, or at the deadline (tell them apart
  // with closed() where it matters).
  std::optional<T> ReceiveUntil(const Deadline& deadline) {
    std::optional<T> out;
    Block(internal::Op::kReceive, &out, deadline);
    return out;
  }
  std::optional<T> ReceiveFor(Duration d, Clock& clock = DefaultClock()) {
    return ReceiveUntil(Deadline::After(d, clock));
  }

  // Ends the channel: waiting receivers get nothing; waiting senders fail.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) internal::FailCloseOfClosed();
    closed_ = true;
    while (internal::WaitNode* r = recvq_.ClaimFirst()) {
      static_cast<std::optional<T>*>(r->elem)->reset();
      r->ok = false;
      r->waiter->Wake();
    }
    while (internal::WaitNode* s = sendq_.ClaimFirst()) {
      s->ok = false;
      s->waiter->Wake();
    }
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Elements queued.
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  size_t capacity() const { return cap_; }

 private:
  bool TryLocked(internal::Op op, void* elem) override {
    if (op == internal::Op::kSend) return SendLocked(static_cast<T*>(elem));
    return ReceiveLocked(static_cast<std::optional<T>*>(elem));
  }
  void EnqueueLocked(internal::Op op, internal::WaitNode* n) override {
    (op == internal::Op::kSend ? sendq_ : recvq_).PushBack(n);
  }
  void RemoveLocked(internal::Op op, internal::WaitNode* n) override {
    (op == internal::Op::kSend ? sendq_ : recvq_).Remove(n);
  }

  bool SendLocked(T* v) {
    if (closed_) internal::FailSendOnClosed();
    // A waiting receiver means the buffer is empty: hand over directly.
    if (internal::WaitNode* r = recvq_.ClaimFirst()) {
      static_cast<std::optional<T>*>(r->elem)->emplace(std::move(*v));
      r->ok = true;
      r->waiter->Wake();
      return true;
    }
    if (count_ < cap_) {
      buf_[(head_ + count_) % cap_].emplace(std::move(*v));
      ++count_;
      return true;
    }
    return false;
  }

  bool ReceiveLocked(std::optional<T>* out) {
    if (count_ > 0) {
      out->emplace(std::move(*buf_[head_]));
      buf_[head_].reset();
      head_ = (head_ + 1) % cap_;
      --count_;
      // A waiting sender means the buffer was full: its element takes the
      // place just freed, keeping FIFO order.
      if (internal::WaitNode* s = sendq_.ClaimFirst()) {
        buf_[(head_ + count_) % cap_].emplace(std::move(*static_cast<T*>(s->elem)));
        ++count_;
        s->ok = true;
        s->waiter->Wake();
      }
      return true;
    }
    if (internal::WaitNode* s = sendq_.ClaimFirst()) {  // capacity 0
      out->emplace(std::move(*static_cast<T*>(s->elem)));
      s->ok = true;
      s->waiter->Wake();
      return true;
    }
    if (closed_) {
      out->reset();
      return true;
    }
    return false;
  }

  const size_t cap_;
  std::vector<std::optional<T>> buf_;  // ring of cap_ slots
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  internal::WaitList recvq_;
  internal::WaitList sendq_;
};

// A one-shot event: fired by any thread any number of times (the first
// counts), waited on by any number.
class Signal final : public internal::Waitable {
 public:
  Signal() = default;

  // True for the call that fired it.
  bool Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  void Wait();
  // True when fired, false at the deadline.
  bool WaitUntil(const Deadline& deadline);
  bool WaitFor(Duration d, Clock& clock = DefaultClock()) { return WaitUntil(Deadline::After(d, clock)); }

 private:
  bool TryLocked(internal::Op op, void* elem) override;
  void EnqueueLocked(internal::Op op, internal::WaitNode* n) override;
  void RemoveLocked(internal::Op op, internal::WaitNode* n) override;

  std::atomic<bool> fired_{false};
  internal::WaitList waiters_;
};

// Waits for a number of tasks to finish: Add before starting each, Done as
// each one's last act, Wait for the count to come back to 0. A count below 0
// is an internal failure.
class WaitGroup final : public internal::Waitable {
 public:
  WaitGroup() = default;

  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached 0, false at the deadline.
  bool WaitUntil(const Deadline& deadline);
  bool WaitFor(Duration d, Clock& clock = DefaultClock()) { return WaitUntil(Deadline::After(d, clock)); }

 private:
  bool TryLocked(internal::Op op, void* elem) override;
  void EnqueueLocked(internal::Op op, internal::WaitNode* n) override;
  void RemoveLocked(internal::Op op, internal::WaitNode* n) override;

  int64_t count_ = 0;
  internal::WaitList waiters_;
};

// Waits for the first ready of several receives, sends and signals, or a
// deadline. When several are ready at once the choice is random, so no case
// starves. Cases are numbered from 0 in the order they are added; a Select
// is built once and may wait many times.
//
// A receive case completes with the element, or with an empty optional when
// the channel is closed and drained (it is then ready on every wait: disable
// it with SetEnabled). A send case moves from `*value` only when chosen.
class Select {
 public:
  static constexpr int kNone = -1;      // Poll: nothing was ready
  static constexpr int kTimedOut = -2;  // Wait: the deadline passed

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  int AddReceive(Chan<T>& ch, std::optional<T>* out) {
    return Add(&ch, internal::Op::kReceive, out);
  }
  template <class T>
  int AddSend(Chan<T>& ch, T* value) {
    return Add(&ch, internal::Op::kSend, value);
  }
  int AddSignal(Signal& s) { return Add(&s, internal::Op::kWait, nullptr); }

  // A disabled case is never chosen.
  void SetEnabled(int index, bool enabled);
  // The deadline of the following waits (default: none).
  void SetDeadline(const Deadline& deadline) { deadline_ = deadline; }

  // The index of the case taken, or kTimedOut. Waiting with no enabled case
  // and no deadline is an internal failure (it would never return).
  int Wait();
  // The index of a case ready now, or kNone.
  int Poll();

 private:
  struct Case {
    internal::Waitable* w;
    internal::Op op;
    void* elem;
    bool enabled;
  };
  int Add(internal::Waitable* w, internal::Op op, void* elem);
  int Run(bool block);
  static std::mutex& MutexOf(internal::Waitable* w) { return w->mu_; }

  std::vector<Case> cases_;
  std::vector<internal::Waitable*> lock_order_;  // distinct, by address
  std::vector<int> order_;                       // enabled cases, shuffled per run
  std::vector<internal::WaitNode> nodes_;
  Deadline deadline_;
};

// Sends `v` on `ch`, waiting for room until `stop` fires. True when sent;
// false when `stop` fired first (a full queue is then not waited on).
template <class T>
bool SendUnlessFired(Chan<T>& ch, T v, Signal& stop) {
  if (ch.TrySend(std::move(v))) return true;
  if (stop.Fired()) return false;
  Select sel;
  const int kSent = sel.AddSend(ch, &v);
  sel.AddSignal(stop);
  return sel.Wait() == kSent;
}

// A one-shot timer: the clock's time of firing goes to C(), a channel of
// capacity 1, `after` from its creation. No thread of its own: the clock's
// timer thread fires it.
class Timer {
 public:
  explicit Timer(Duration after, Clock& clock = DefaultClock());
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Chan<WallTime>& C() { return state_->ch; }
  // True when this call kept the timer from firing; false when it had fired
  // (or was stopped) already.
  bool Stop();
  // Arms the timer again for `after` from now; true when it was still
  // pending. A time of the earlier arming may still be waiting in C().
  bool Reset(Duration after);

 private:
  struct State {
    explicit State(Clock& c) : clock(c), ch(1) {}
    Clock& clock;
    Chan<WallTime> ch;
  };
  void Arm(Duration after);

  std::shared_ptr<State> state_;
  Clock::AlarmId id_ = 0;
};

// A periodic timer: the first time goes to C() one period after creation,
// then one per period. A time the receiver has not taken when the next is
// due is dropped (C() holds one), so a slow receiver sees a recent time, not
// a backlog; periods missed entirely are skipped.
class PeriodicTimer {
 public:
  // A period of 0 or less is an internal failure.
  explicit PeriodicTimer(Duration period, Clock& clock = DefaultClock());
  ~PeriodicTimer() { Stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  Chan<WallTime>& C();
  // No time is sent after Stop returns. Later calls do nothing.
  void Stop();
  // Restarts with a new period, the next time one period from now.
  void Reset(Duration period);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The instant a periodic timer that was due at `due` is due next, seen at
// `now`: one `period` (> 0) later, or, when that has passed too, the first
// instant of the series after `now` (periods missed entirely are skipped).
// For a task that waits for its ticks on its own deadline, which spares the
// clock's timer thread the wake a PeriodicTimer costs each period:
//
//   MonoTime next = AddSaturated(clock.Monotonic(), period);
//   for (;;) {
//     clock.SleepUntil(next);
//     next = NextPeriodic(next, period, clock.Monotonic());
//     ... the tick's work ...
//   }
MonoTime NextPeriodic(MonoTime due, Duration period, MonoTime now);

// Cancellation with an optional deadline and a parent. Copies share one
// context. Cancelling (or the deadline, or the parent's end) fires Done()
// once and for all and sets Err(); a child ends with its parent.
//
//   base::Context ctx = base::Context().WithTimeout(30s);
//   ... hand ctx to the tasks; they wait on ctx.Done() ...
//   ctx.Cancel();
class Context {
 public:
  // The background context: never done, no deadline; Cancel does nothing.
  Context() = default;
  static Context Background() { return Context(); }

  Context WithCancel() const;
  Context WithDeadline(const Deadline& deadline) const;
  Context WithTimeout(Duration d, Clock& clock = DefaultClock()) const;

  // Ends this context and its children with "context canceled"; no effect
  // once done.
  void Cancel() const;
  Signal& Done() const;
  bool IsDone() const { return Done().Fired(); }
  // Empty while not done; then "context canceled" or "context deadline
  // exceeded".
  Error Err() const;
  // The nearest deadline of this context and its ancestors, Never if none.
  Deadline deadline() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context Child(const Deadline* deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace zq::base
