#include "agents/queryagent/tagrate/detector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/codec.h"

namespace zq::agents::queryagent::tagrate {

namespace lastseen32p = core::stats::sketch::lastseen32p;

uint64_t TagKey(std::string_view name, std::string_view value) {
  // Chained over the three pieces: the same checksum as of the joined text,
  // without building it.
  return base::Crc64Update(base::Crc64Update(base::Crc64(name), "="), value);
}

namespace {

// 2 x maxRate x timeThreshold truncated to an integer; out-of-range values
// (and NaN) become the nearest limit instead of undefined behaviour.
int64_t PairsForTwoThresholds(double maxRate, core::ts::Ts timeThreshold) {
  double n = 2 * maxRate * static_cast<double>(timeThreshold);
  if (std::isnan(n)) return std::numeric_limits<int64_t>::min();
  if (n >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (n <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

}  // namespace

base::Result<std::unique_ptr<Detector>> NewDetector(int64_t slots, core::ts::Ts timeThreshold, double maxRate,
                                                    base::Clock& clock) {
  auto sketch = lastseen32p::NewSketch(std::max(slots, PairsForTwoThresholds(maxRate, timeThreshold)));
  if (!sketch.ok()) return sketch.error();
  return std::unique_ptr<Detector>(
      new Detector(std::move(sketch).value(), ratedetector::Detector::New(maxRate, clock), timeThreshold));
}

void Detector::AddTag(std::string_view name, std::string_view value, core::ts::Ts t) {
  auto [last, certainty] = sketch_->LookupAndUpdate(TagKey(name, value), t);
  if (certainty != lastseen32p::SeenCertainty::Seen || last <= core::ts::Sub(t, timeThreshold_)) {
    rateDetector_.Inc(1, core::ts::Time(t));
  }
}

}  // namespace zq::agents::queryagent::tagrate
