/*
 * Works out how long a repeated task must pause before its next run, and waits that long. The
 * first Throttle call aligns the task to the grid. Each later call takes the time since the last
 * scheduled start as the runtime, feeds it to the moving average and picks a spacing from that.
 * The scheduled start is then stored as the base for the next measurement, so Throttle must be
 * called once between runs.
 */
#include "agents/sys/taskthrottler/taskthrottler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::agents::sys::taskthrottler {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The floor of 1 keeps the divisions and remainders by an interval from dividing by zero.
int64_t atLeastOne(base::Duration d) { return std::max<int64_t>(d.count(), 1); }

// a × b for positive a and b, saturated.
int64_t mulSaturated(int64_t a, int64_t b) { return a > kMax / b ? kMax : a * b; }

// t + ns, saturated at the end of time.
base::WallTime later(base::WallTime t, int64_t ns) {
  const int64_t at = std::chrono::duration_cast<base::Duration>(t.time_since_epoch()).count();
  if (at > 0 && ns > kMax - at) return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(base::Duration(kMax)));
  return t + base::Duration(ns);
}

class maThrottler final : public AdaptiveThrottler {
 public:
  maThrottler(base::Duration tgt, base::Duration max, uint8_t duty, std::unique_ptr<ewma::MovingAverage> avg,
              base::Clock& clock)
      : tgtInterval_(atLeastOne(tgt)),
        maxInterval_(atLeastOne(max)),
        dutyCycle_(duty),
        ewmaRuntime_(avg ? std::move(avg) : std::make_unique<ewma::VariableEWMA>(2.0 / 41)),
        clock_(clock) {}

  Counters GetCounters() const override { return counters_; }
  uint8_t GetDutyCycle() const override { return dutyCycle_; }
  void ResetCounters() override { counters_ = Counters{}; }
  void SetDutyCycle(uint8_t percent) override {
    dutyCycle_ = percent;
    changedDutyCycle();
  }

  NextRun Throttle(base::Signal* quit) override {
    const base::WallTime now = clock_.Now();
    // A start time still at its default value marks the first call.
    const int64_t wait = taskStartingTS_ == base::WallTime{} ? initialize(now) : next(now);
    if (quit != nullptr) {
      const bool stopped = wait > 0 ? quit->WaitUntil(base::Deadline::After(base::Duration(wait), clock_)) : quit->Fired();
      if (stopped) {
        // A stopped wait records the actual time, since the scheduled start was not reached.
        taskStartingTS_ = clock_.Now();
        return NextRun{taskStartingTS_, true};
      }
    } else if (wait > 0) {
      clock_.SleepFor(base::Duration(wait));
    }
    taskStartingTS_ = later(now, wait);
    return NextRun{taskStartingTS_, false};
  }

 private:
  // tgtInterval × dutyCycle / 100 without overflow; at least 1 ns.
  void changedDutyCycle() {
    // Dividing before multiplying keeps the products small, and the second term restores the
    // remainder: 250 ns at 5 percent gives 10 + 2 = 12 ns.
    const int64_t budget = tgtInterval_ / 100 * dutyCycle_ + tgtInterval_ % 100 * dutyCycle_ / 100;
    maxOkRuntime_ = std::max<int64_t>(budget, 1);
  }

  int64_t initialize(base::WallTime now) {
    counters_ = Counters{};
    changedDutyCycle();
    const int64_t sinceEpoch = std::chrono::duration_cast<base::Duration>(now.time_since_epoch()).count();
    // The double remainder stays within 0 and the interval even before 1970. With a 1 s target,
    // 250 ms past a second gives 100 - 250 + 1000 = 850 ms to wait.
    const int64_t r = (sinceEpoch % tgtInterval_ + tgtInterval_) % tgtInterval_;
    int64_t wait = tgtInterval_ / 10 - r;
    if (wait < 0) wait += tgtInterval_;
    return wait;
  }

  int64_t next(base::WallTime now) {
    // A wall clock set back would give a negative runtime, so anything shorter counts as 1 ms.
    const int64_t elapsed = std::max<int64_t>((now - taskStartingTS_).count(), base::Duration(1ms).count());
    ewmaRuntime_->Add(static_cast<double>(elapsed));
    double avg = ewmaRuntime_->Value();
    // Written as a negation so that NaN also falls back to this run's own time.
    if (!(avg >= 0.01)) avg = static_cast<double>(elapsed);
    // Truncated to whole nanoseconds; beyond the range it saturates.
    const int64_t avgNs = avg >= 9.2e18 ? kMax : static_cast<int64_t>(avg);
    // With a 1 s target at 5 percent the budget is 50 ms, so an average of 120 ms gives k = 2 and
    // a slot of 3 s.
    const int64_t k = avgNs / maxOkRuntime_;
    const int64_t slot = mulSaturated(tgtInterval_, k == kMax ? kMax : k + 1);

    if (elapsed > slot) {
      // Outlasted its slot: the next whole target interval after now.
      ++counters_.missedIntervals;
      return tgtInterval_ - elapsed % tgtInterval_;
    }
    if (slot > maxInterval_) {
      if (elapsed > maxInterval_) {
        ++counters_.missedMaxintervals;
        // With a 60 s maximum and a 1 s target, 119.5 s leaves 0.5 s, less than a target interval,
        // so one is added: 1.5 s.
        int64_t wait = maxInterval_ - elapsed % maxInterval_;
        if (wait < tgtInterval_) wait = std::min(kMax - tgtInterval_, wait) + tgtInterval_;
        return wait;
      }
      ++counters_.missedIntervals;
      return maxInterval_ - elapsed;
    }
    // This run's own time decides the counter, while the average decides the spacing.
    if (elapsed > maxOkRuntime_) {
      ++counters_.missedIntervals;
    } else {
      ++counters_.successfulIntervals;
    }
    // Not negative, since runs longer than the slot returned above.
    return slot - elapsed;
  }

  base::WallTime taskStartingTS_{};
  const int64_t tgtInterval_;
  const int64_t maxInterval_;
  uint8_t dutyCycle_;
  int64_t maxOkRuntime_ = 0;
  std::unique_ptr<ewma::MovingAverage> ewmaRuntime_;
  Counters counters_;
  base::Clock& clock_;
};

}  // namespace

// The throttler owns the average but only refers to the clock, which must outlive it.
std::unique_ptr<AdaptiveThrottler> NewMAThrottler(base::Duration tgtInterval, base::Duration maxInterval,
                                                  uint8_t dutyCycle, std::unique_ptr<ewma::MovingAverage> average,
                                                  base::Clock& clock) {
  return std::make_unique<maThrottler>(tgtInterval, maxInterval, dutyCycle, std::move(average), clock);
}

}  // namespace zq::agents::sys::taskthrottler
