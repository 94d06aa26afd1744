#include "core/uptime/uptime.h"


namespace zq::core::uptime {

namespace {

// Constant-initialised, so Seconds() reads 1 even before the counter runs
// and after it has stopped at exit.
std::atomic<uint32_t> g_seconds{1};

Counter g_counter(base::RealClock(), &g_seconds);

}  // namespace

uint32_t Seconds() { return g_seconds.load(std::memory_order_relaxed); }

Counter::Counter(base::Clock& clock, std::atomic<uint32_t>* target)
    : target_(target ? target : &own_), first_(base::AddSaturated(clock.Monotonic(), kPeriod)) {
  task_ = base::Spawn("uptime", [this, &clock] {
    // The thread waits for each second itself rather than for a periodic
    // timer, which would wake the clock's timer thread as well.
    base::Select sel;
    sel.AddSignal(stop_);
    base::MonoTime next = first_;
    bool first = true;
    for (;;) {
      sel.SetDeadline(base::Deadline::At(next, clock));
      if (sel.Wait() != base::Select::kTimedOut) break;
      next = base::NextPeriodic(next, kPeriod, clock.Monotonic());
      if (first) {
        first = false;
        continue;
      }
      target_->fetch_add(1, std::memory_order_relaxed);
    }
  });
}

Counter::~Counter() {
  stop_.Fire();
  task_.Join();
}

}  // namespace zq::core::uptime
