/*
 * Computes the sender's pacing choices from the instants and counters passed in, keeping no state
 * between calls.
 */
#include "core/aggregator/pacing.h"

#include <algorithm>

namespace zq::core::aggregator {

base::MonoTime NextPacingTick(base::MonoTime start, base::MonoTime t) {
  const base::Duration tick(kPacingTickNs);
  if (t < start) return start + tick;
  // Integer division drops the partial tick and adding one moves strictly past `t`: 29 ms after
  // `start` gives 58 ms.
  return start + tick * ((t - start) / tick + 1);
}

Arrival DecideArrival(ts::Ts stamp, ts::Ts now_sec, int64_t frac_ns) {
  if (stamp < now_sec) return Arrival::kSendNow;
  if (frac_ns < kPacingWindowNs) return Arrival::kQueue;
  return Arrival::kFlushThenSend;
}

TickDecision DecideTick(int64_t frac_ns, bool queue_empty, double average, int64_t sent) {
  TickDecision d;
  if (frac_ns <= kPacingTickNs || queue_empty) return d;
  if (frac_ns > kPacingWindowNs) {
    d.action = TickAction::kFlush;
    return d;
  }
  const int64_t elapsed = frac_ns - kPacingTickNs;
  d.action = TickAction::kPace;
  // About 6% of the average, rounded: 100 gives (300 + 25) / 50 = 6.
  d.cap = (static_cast<int64_t>(3 * average) + 25) / 50;
  // Negative when sending is ahead, which puts the budget below `sent`.
  d.share = static_cast<int64_t>(average * (static_cast<double>(elapsed) / kPacingWindowNs) -
                                 static_cast<double>(sent));
  d.budget = sent + std::min(d.cap, d.share);
  return d;
}

double FoldAverage(double average, int64_t queued) { return (static_cast<double>(queued) + 14 * average) / 15; }

}  // namespace zq::core::aggregator
