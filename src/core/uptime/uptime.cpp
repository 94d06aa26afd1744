#include "core/uptime/uptime.h"

#include <optional>

namespace zq::core::uptime {

namespace {

// Constant-initialised, so Seconds() reads 1 even before the counter runs
// and after it has stopped at exit.
std::atomic<uint32_t> g_seconds{1};

Counter g_counter(base::RealClock(), &g_seconds);

}  // namespace

uint32_t Seconds() { return g_seconds.load(std::memory_order_relaxed); }

Counter::Counter(base::Clock& clock, std::atomic<uint32_t>* target)
    : target_(target ? target : &own_), timer_(std::chrono::seconds(1), clock) {
  task_ = base::Spawn("uptime", [this, &clock] {
    std::optional<base::WallTime> tick;
    base::Select sel;
    const int kTick = sel.AddReceive(timer_.C(), &tick);
    sel.AddSignal(stop_);
    sel.SetDeadline(base::Deadline::Never(clock));
    bool first = true;
    while (sel.Wait() == kTick) {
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
  timer_.Stop();
}

}  // namespace zq::core::uptime
