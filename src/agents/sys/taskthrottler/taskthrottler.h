// Paces one task that runs back to back instead of on ticks: each run starts
// on a wall-clock grid of the target interval, and when the task's average
// runtime exceeds its budget (the duty cycle's share of the target
// interval) the spacing grows to a whole multiple of the target interval,
// up to the maximum interval.
//
//   auto t = taskthrottler::NewMAThrottler(1s, 60s, 5, std::make_unique<ewma::VariableEWMA>(2.0 / 41));
//   // (a null average: that one)
//   while (true) {
//     auto [start, stopped] = t->Throttle(&ticker.StopCh());
//     if (stopped) break;
//     run();
//   }
//
// The first Throttle waits for the next instant whose Unix time modulo the
// target interval is a tenth of it (100 ms past a second with 1 s). The
// start it returns is the scheduled one, so wake-up latency does not drift
// the grid. A budget, target or maximum interval below 1 ns counts as 1 ns;
// the spacing saturates instead of overflowing.
//
// A throttler belongs to one task and has no lock. The quit signal may be
// fired from anywhere and ends a wait at once. Time comes from the clock
// given (the default clock unless a test passes its own).
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/sync.h"
#include "ewma/ewma.h"

namespace zq::agents::sys::taskthrottler {

struct Counters {
  uint32_t successfulIntervals = 0;  // within the budget and the maximum interval
  uint32_t missedIntervals = 0;      // over the budget, or spacing cut to the maximum
  uint32_t missedMaxintervals = 0;   // ran longer than the maximum interval
  bool operator==(const Counters&) const = default;
};

struct NextRun {
  base::WallTime start;  // the next run's scheduled start, or the time the wait was stopped
  bool stopped = false;
};

class AdaptiveThrottler {
 public:
  virtual ~AdaptiveThrottler() = default;
  virtual Counters GetCounters() const = 0;
  // Percent of the target interval a run may take.
  virtual uint8_t GetDutyCycle() const = 0;
  virtual void ResetCounters() = 0;
  // Stores the duty cycle and recomputes the budget.
  virtual void SetDutyCycle(uint8_t percent) = 0;
  // Before the first run and after every run: waits until the next run is
  // due, or until `quit` (may be null) fires.
  virtual NextRun Throttle(base::Signal* quit) = 0;
};

std::unique_ptr<AdaptiveThrottler> NewMAThrottler(base::Duration tgtInterval, base::Duration maxInterval,
                                                  uint8_t dutyCycle, std::unique_ptr<ewma::MovingAverage> average,
                                                  base::Clock& clock = base::DefaultClock());

}  // namespace zq::agents::sys::taskthrottler
