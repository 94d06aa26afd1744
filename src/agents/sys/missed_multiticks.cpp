/*
 * Sums the running drop totals of a set of clocks once a second and names the subscriptions of
 * those that changed. The loop waits for its next deadline, asks Check for a sample and puts it on
 * the channel. Check remembers each clock's last total and which clocks it has seen stopped; after
 * the last one it gives nothing, which ends the loop.
 */
#include "agents/sys/missed_multiticks.h"

#include <chrono>

#include "agents/sys/agent_metrics.h"

namespace zq::agents::sys {

namespace telemetry = core::telemetry;

// The sizes come from clocks_, not from the moved-from argument, so clocks_ must stay declared
// before lastDropped_ and running_.
MissedMultiticks::MissedMultiticks(uint64_t host, std::string_view program,
                                   std::vector<core::polytick::Ticker*> clocks)
    : host_(host),
      prefix_(AgentMetricPrefix(program)),
      clocks_(std::move(clocks)),
      lastDropped_(clocks_.size(), 0),
      running_(clocks_.size()) {}

std::optional<telemetry::Sample> MissedMultiticks::Check(core::ts::Ts ts) {
  if (Done()) return std::nullopt;
  telemetry::Sample s{host_, ts, {}};
  int64_t sum = 0;
  for (size_t i = 0; i < clocks_.size(); ++i) {
    core::polytick::Ticker& clock = *clocks_[i];
    int64_t dropped = clock.Dropped();
    if (!stopped_.contains(i)) {
      if (clock.Stopped()) {
        stopped_.insert(i);
        // The unfinished sample is given up, with any change of this second.
        if (--running_ == 0) return std::nullopt;
      }
      if (dropped != lastDropped_[i]) {
        lastDropped_[i] = dropped;
        // Lists the clock's other non-zero subscriptions too, not just the one that changed.
        for (const auto& [name, count] : clock.DroppedDetails()) {
          if (count == 0 || name == "ticker") continue;  // "ticker" is the clock's own total
          std::string component = telemetry::ScrubMetricNameComponent(name);
          if (component.empty()) continue;
          s.Add({prefix_ + component + ".dropped_ticks", static_cast<double>(count), telemetry::kTypeGauge});
        }
      }
    }
    // Stopped clocks stay in the sum; without them the counter would fall.
    sum += dropped;
  }
  s.Add({prefix_ + "dropped_ticks", static_cast<double>(sum), telemetry::kTypeDerive});
  return s;
}

void GetMissedMultiticks(base::Chan<telemetry::Sample>& samples, uint64_t host, std::string_view program,
                         const std::vector<core::polytick::Ticker*>& clocks, base::Clock& clock) {
  MissedMultiticks missed(host, program, clocks);
  if (missed.Done()) return;
  // Every second from now, as a periodic timer would tick, waited for on the
  // task's own deadline (a periodic timer would wake the clock's timer
  // thread as well).
  constexpr base::Duration kPeriod = std::chrono::seconds(1);
  base::MonoTime next = base::AddSaturated(clock.Monotonic(), kPeriod);
  for (;;) {
    clock.SleepUntil(next);
    next = base::NextPeriodic(next, kPeriod, clock.Monotonic());
    auto s = missed.Check(core::ts::FromTime(clock.Now()));
    if (!s) break;
    samples.Send(std::move(*s));
  }
}

}  // namespace zq::agents::sys
