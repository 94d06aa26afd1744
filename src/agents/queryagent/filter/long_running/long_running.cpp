#include "agents/queryagent/filter/long_running/long_running.h"

namespace zq::agents::queryagent::filter::long_running {

Result LongRunningFilter::Check(base::WallTime, const Event& event, Result in) {
  const int64_t ns = event.Duration().count();
  // Whole seconds and the rest apart, so that 1.000000001 s stays above 1 s.
  const double s = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (s > threshold_) return in.With(kSample | kImportant);
  if (ns == 0 || ns == 1000) return in.With(kUnimportant);
  return in;
}

}  // namespace zq::agents::queryagent::filter::long_running
