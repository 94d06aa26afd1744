// The shared clock that wakes every periodic task: one periodic timer,
// aligned to the wall clock, whose ticks fan out to named subscriptions.
//
//   auto ticker = polytick::New(1s, 1s);         // ticks on every whole second
//   auto sub = ticker->Subscribe("StatusTask");
//   auto& ticks = sub->C();
//   while (auto t = ticks.Receive()) { ... one run per tick ... }
//   sub->Unsubscribe();
//
// The ticker never waits for a subscriber. Each subscription has a mailbox
// of one tick; a tick still there when the next one is due is thrown away
// and counted as dropped. `Stop` ends every subscription's mailbox; once the
// last subscription has unsubscribed, `FinishCh` fires, so whoever waits on
// it waits for every task of that clock to have left its loop.
//
// Ownership: `New` returns the ticker; its owner keeps it for as long as it
// runs (the destructor stops it and joins its threads). A subscription handle
// stays usable after the ticker is gone. Every operation is safe from any
// thread: one mutex per ticker covers the ticker and all its subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/sync.h"

namespace zq::core::polytick {

// A named subscription to a Ticker.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscription started (only started ones receive ticks) and
  // returns its mailbox; the mailbox ends when the subscription is closed.
  virtual base::Chan<base::WallTime>& C() = 0;
  // The subscription's name (never changes).
  virtual const std::string& Name() const = 0;
  // Closes the mailbox if it is open; the name stays registered.
  virtual void Nuke() = 0;
  // 1 <= pct <= 99: close the mailbox once fewer than 100 - pct percent of
  // the recent deliveries got through cleanly; any other value: never.
  virtual void NukeOnDroppedRate(int64_t pct) = 0;
  // Whether the mailbox was closed by that rule.
  virtual bool NukedByDroppedRate() = 0;
  // Deliver every n-th tick, the next one on the (n - p)-th tick from now
  // (p out of range: on the next tick); n < 1 pauses deliveries.
  virtual void SetPeriod(int64_t n, int64_t p) = 0;
  // Leaves the ticker: removes the name (unless a newer subscription took
  // it over), closes the mailbox, and fires the finish signal when this was
  // the last subscription of a stopped ticker.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ticks dropped by all subscriptions, ever.
  virtual int64_t Dropped() = 0;
  // Each registered subscription's dropped count, and "ticker" with the
  // total (written last, so it wins over a subscription named "ticker").
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // As Subscribe, but the mailbox is closed at once: the name is registered
  // and holds back FinishCh until Unsubscribe, and no tick is delivered.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Fired once the ticker is stopped and no subscription is registered.
  virtual base::Signal& FinishCh() = 0;
  // Whether a subscription (closed ones included) holds the name.
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the ticker (the first call; later ones do nothing): fires the stop
  // signal, and the clock thread closes every mailbox.
  virtual void Stop() = 0;
  virtual base::Signal& StopCh() = 0;
  virtual bool Stopped() = 0;
  // Registers a new subscription under the name. An earlier one of that
  // name is replaced (its mailbox closed) and its dropped count carried
  // over. After Stop the new mailbox is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when the context ends (a watcher thread waits for the
  // context or the stop signal). Returns this ticker.
  virtual Ticker& WithContext(const base::Context& ctx) = 0;
};

// A ticker whose ticks the caller delivers by hand, for tests and
// benchmarks: no clock thread, otherwise the same rules. `Stop` closes the
// mailboxes at once, as the clock thread's exit would.
class ManualTicker : public Ticker {
 public:
  // Fans out one tick of time `t` (nothing once stopped).
  virtual void Deliver(base::WallTime t) = 0;
};

// Starts a ticker with the period (> 0; else an internal failure). With an
// offset of 0 or more, the first tick comes at the next instant whose Unix
// time modulo the period equals the offset, then one per period; with a
// negative offset, the first tick comes one period after New. Returns at
// once; the clock thread does the waiting. All time comes from `clock`.
std::unique_ptr<Ticker> New(base::Duration period, base::Duration offset,
                            base::Clock& clock = base::DefaultClock());

std::unique_ptr<ManualTicker> NewManual();

// How long a ticker started at `now` sleeps before its first aligned tick:
// r = Unix nanoseconds of `now` modulo the period; 0 when r equals the
// offset, offset - r when r is below it, else period + offset - r.
base::Duration AlignmentDelay(base::WallTime now, base::Duration period, base::Duration offset);

}  // namespace zq::core::polytick
