#include "core/telemetry/timeseries/deriver.h"

namespace zq::core::telemetry::timeseries {

double Deriver::Derivative(double x, ts::Ts t) const {
  // `x >= PrevVal_` is false when either is NaN, which also yields 0.
  if (PrevTs_ == 0 || !(PrevTs_ < t) || !(x >= PrevVal_)) return 0;
  return (x - PrevVal_) / static_cast<double>(static_cast<uint32_t>(t - PrevTs_));
}

double Deriver::Add(double x, ts::Ts t) {
  double rate = Derivative(x, t);
  PrevVal_ = x;
  PrevTs_ = t;
  return rate;
}

}  // namespace zq::core::telemetry::timeseries
