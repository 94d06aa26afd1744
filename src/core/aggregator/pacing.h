// How the UDP sender spreads the current second's samples over the first
// 725 ms of that second, so that the aggregator's socket buffer never takes a
// whole second's datagrams at once.
//
// Samples stamped with an earlier second leave on arrival. Samples of the
// current second that arrive in its first 725 ms are queued and leave on the
// 29 ms pacing ticks: at least one per tick, and as many more as keep the
// points sent in step with the share of the running average due by then (at
// most `cap` points ahead). The first tick past 725 ms, or the first sample
// arriving at 725 ms or later, sends whatever is still queued.
//
// The ticks fall every 29 ms from a randomly phased start, not aligned to the
// second. A tick that finds the queue empty does nothing, so the sender waits
// for the next tick only while it holds queued samples; `NextPacingTick` gives
// that tick's instant, the same as an unbroken 29 ms ticker's.
//
// The decisions are pure functions of the wall-clock instant and the pacing
// state; `Pacer` holds that state and applies them. Both belong to the one
// sender task: nothing here locks or reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace zq::core::aggregator {

inline constexpr int64_t kPacingTickNs = 29'000'000;
inline constexpr int64_t kPacingWindowNs = 725'000'000;
inline constexpr double kInitialPacingAverage = 100;

// The first pacing tick after `t` of the ticks every kPacingTickNs from
// `start` (`start` itself is no tick; a `t` before it gives the first).
base::MonoTime NextPacingTick(base::MonoTime start, base::MonoTime t);

enum class Arrival {
  kSendNow,        // stamped with an earlier second
  kQueue,          // the current second, inside the window
  kFlushThenSend,  // the current second, at or past the end of the window
};

// A sample stamped `stamp` arriving `frac_ns` into wall-clock second
// `now_sec` (both seconds compared as unsigned 32-bit numbers).
Arrival DecideArrival(ts::Ts stamp, ts::Ts now_sec, int64_t frac_ns);

enum class TickAction { kNothing, kFlush, kPace };

struct TickDecision {
  TickAction action = TickAction::kNothing;
  // For kPace: queued samples leave, oldest first, until the points sent
  // since the last flush reach `budget`; at least one leaves.
  int64_t budget = 0;
  int64_t cap = 0;
  int64_t share = 0;
};

// A pacing tick `frac_ns` into the second, with `sent` points sent from the
// queue since the last full flush.
TickDecision DecideTick(int64_t frac_ns, bool queue_empty, double average, int64_t sent);

// The running average of points queued per second after a second that queued
// `queued` points.
double FoldAverage(double average, int64_t queued);

// The pacing state of one UDP sender and the moves that change it. `send` is
// called as `send(telemetry::Sample&)` for each sample that leaves, in order.
class Pacer {
 public:
  // A sample (the metrics-sent point already added) arriving `frac_ns` into
  // wall-clock second `now_sec`.
  template <class Send>
  void OnSample(telemetry::Sample s, ts::Ts now_sec, int64_t frac_ns, Send&& send) {
    switch (DecideArrival(s.Timestamp, now_sec, frac_ns)) {
      case Arrival::kSendNow:
        send(s);
        return;
      case Arrival::kQueue:
        queued_ += static_cast<int64_t>(s.GetNumMetrics());
        queue_.push_back(std::move(s));
        return;
      case Arrival::kFlushThenSend:
        if (!queue_.empty()) Flush(send);
        if (queued_ != 0) {
          average_ = FoldAverage(average_, queued_);
          queued_ = 0;
        }
        send(s);
        return;
    }
  }

  // A pacing tick `frac_ns` into the wall-clock second.
  template <class Send>
  void OnTick(int64_t frac_ns, Send&& send) {
    TickDecision d = DecideTick(frac_ns, queue_.empty(), average_, sent_);
    if (d.action == TickAction::kFlush) {
      Flush(send);
    } else if (d.action == TickAction::kPace) {
      do {
        telemetry::Sample s = std::move(queue_.front());
        queue_.pop_front();
        sent_ += static_cast<int64_t>(s.GetNumMetrics());
        send(s);
      } while (sent_ < d.budget && !queue_.empty());
    }
  }

  // Sends every queued sample, oldest first.
  template <class Send>
  void Flush(Send&& send) {
    while (!queue_.empty()) {
      telemetry::Sample s = std::move(queue_.front());
      queue_.pop_front();
      send(s);
    }
    sent_ = 0;
  }

  size_t queue_length() const { return queue_.size(); }
  // Points queued since the average was last updated (Q).
  int64_t queued_points() const { return queued_; }
  // Points sent from the queue since the last full flush (S).
  int64_t sent_points() const { return sent_; }
  double average() const { return average_; }

 private:
  std::deque<telemetry::Sample> queue_;
  int64_t queued_ = 0;
  int64_t sent_ = 0;
  double average_ = kInitialPacingAverage;
};

}  // namespace zq::core::aggregator
