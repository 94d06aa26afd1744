// The tag-rate detector: the rate of new distinct query-tag pairs per active
// second, so that a flood of distinct tags is noticed before it floods the
// agent and the service with metric names.
//
// Each pair (name=value) not seen within the time threshold feeds the rate
// detector one increment; pairs are remembered in a last-seen sketch.
//
//   auto d = NewDetector(maxSampleSlots, 60, maxAvgDigestRate);
//   d.value()->AddTag("app", "web", now);
//   if (d.value()->Primed() && d.value()->HighRate()) { ...replace it... }
//
// No locking: a detector belongs to the task that feeds and reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agents/queryagent/ratedetector/detector.h"
#include "base/clock.h"
#include "base/errors.h"
#include "core/stats/sketch/lastseen32p/sketch.h"
#include "core/ts/ts.h"

namespace zq::agents::queryagent::tagrate {

class Detector {
 public:
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Counts the pair at time t unless it was seen less than the time
  // threshold before t.
  void AddTag(std::string_view name, std::string_view value, core::ts::Ts t);

  bool HighRate() const { return rateDetector_.HighRate(); }
  bool Primed() const { return rateDetector_.Primed(); }
  double RealRate() const { return rateDetector_.RealRate(); }

  // The sketch and the rate detector, for diagnostics.
  const core::stats::sketch::lastseen32p::Sketch& Sketch() const { return *sketch_; }
  const ratedetector::Detector& RateDetector() const { return rateDetector_; }

 private:
  friend base::Result<std::unique_ptr<Detector>> NewDetector(int64_t, core::ts::Ts, double, base::Clock&);
  Detector(std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> sketch, ratedetector::Detector rate,
           core::ts::Ts timeThreshold)
      : sketch_(std::move(sketch)), rateDetector_(rate), timeThreshold_(timeThreshold) {}

  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> sketch_;
  ratedetector::Detector rateDetector_;
  core::ts::Ts timeThreshold_;
};

// A detector whose sketch holds max(slots, 2 x maxRate x timeThreshold)
// pairs (two thresholds' worth of pairs at the maximum rate) and whose rate
// detector has the threshold maxRate. Fails as the sketch does when that
// size is negative or above 1,048,588: "NewSketch unsupported size".
base::Result<std::unique_ptr<Detector>> NewDetector(int64_t slots, core::ts::Ts timeThreshold, double maxRate,
                                                    base::Clock& clock = base::DefaultClock());

// The key of a tag pair: the CRC-64/XZ of name, "=", value.
uint64_t TagKey(std::string_view name, std::string_view value);

}  // namespace zq::agents::queryagent::tagrate
