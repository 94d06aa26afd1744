// A rate deriver: turns successive readings of a cumulative counter into a
// per-second rate.
//
//   Deriver d;                       // ready for use
//   double qps = d.Add(questions, now);
//
// A reading that is not later than the previous one, or lower than it (a
// counter reset, or NaN on either side), yields 0; every reading replaces the
// previous one, so the next reading after a reset is derived from the new
// base. No lock: a deriver belongs to one task.
#pragma once

#include <cstdint>

#include "core/ts/ts.h"

namespace zq::core::telemetry::timeseries {

// The saved form of a deriver's state.
struct DeriverPrivate {
  double PrevVal = 0;
  uint32_t PrevTs = 0;  // 0: no reading yet
  bool operator==(const DeriverPrivate&) const = default;
};

struct DeriverWrap {
  DeriverPrivate Private;
  bool operator==(const DeriverWrap&) const = default;
};

class Deriver {
 public:
  // The rate from the state before the call; then x and t become the
  // previous reading, whatever the rate.
  double Add(double x, ts::Ts t);
  // (x - previous value) / (t - previous time) when there is a previous
  // reading, t is later (unsigned) and x did not go down; else 0. No change.
  double Derivative(double x, ts::Ts t) const;
  // Moves the previous reading's time to t, keeping its value.
  void Advance(ts::Ts t) { PrevTs_ = t; }
  ts::Ts CurrentTs() const { return PrevTs_; }

  // The state as a record, and back, for saving and restoring.
  DeriverWrap Wrap() const { return {{PrevVal_, PrevTs_}}; }
  void Unwrap(const DeriverWrap& w) {
    PrevVal_ = w.Private.PrevVal;
    PrevTs_ = w.Private.PrevTs;
  }

 private:
  double PrevVal_ = 0;
  ts::Ts PrevTs_ = 0;
};

}  // namespace zq::core::telemetry::timeseries
