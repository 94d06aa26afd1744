// What a timed wake costs on the real clock, the CPU of every thread of the
// process counted: a periodic timer fired by the clock's timer thread and
// taken in a Select, against the same wait with the Select's own deadline,
// which wakes no other thread. Also the alarm table's schedule and cancel.
//
// The per-iteration CPU times are the figures to compare; a 1 ms period
// keeps runs short and costs the same per wake as the UDP sender's 29 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "base/clock.h"
#include "base/sync.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPeriod = 1ms;

// One tick of a PeriodicTimer, received in a Select beside an idle channel.
void BM_PeriodicTimerTick(benchmark::State& state) {
  base::Chan<int> idle(1);
  std::optional<int> v;
  std::optional<base::WallTime> at;
  base::PeriodicTimer timer(kPeriod, base::RealClock());
  base::Select sel;
  sel.AddReceive(idle, &v);
  const int tick = sel.AddReceive(timer.C(), &at);
  sel.SetDeadline(base::Deadline::Never(base::RealClock()));
  for (auto _ : state) {
    if (sel.Wait() != tick) state.SkipWithError("not the tick");
  }
  timer.Stop();
}
BENCHMARK(BM_PeriodicTimerTick)->MeasureProcessCPUTime()->UseRealTime();

// The same wake as the deadline of the Select, the next one a period on.
void BM_SelectDeadlineTick(benchmark::State& state) {
  base::Clock& clock = base::RealClock();
  base::Chan<int> idle(1);
  std::optional<int> v;
  base::Select sel;
  sel.AddReceive(idle, &v);
  base::MonoTime next = clock.Monotonic() + kPeriod;
  for (auto _ : state) {
    sel.SetDeadline(base::Deadline::At(next, clock));
    if (sel.Wait() != base::Select::kTimedOut) state.SkipWithError("not the deadline");
    next += kPeriod;
  }
}
BENCHMARK(BM_SelectDeadlineTick)->MeasureProcessCPUTime()->UseRealTime();

// Scheduling an alarm far ahead and cancelling it: the timer table's work
// for each re-arming, without the wake.
void BM_ScheduleCancel(benchmark::State& state) {
  base::Clock& clock = base::RealClock();
  const base::MonoTime far = clock.Monotonic() + 1h;
  for (auto _ : state) {
    base::Clock::AlarmId id = clock.Schedule(far, [] {});
    benchmark::DoNotOptimize(clock.Cancel(id));
  }
}
BENCHMARK(BM_ScheduleCancel);

}  // namespace
}  // namespace zq

BENCHMARK_MAIN();
