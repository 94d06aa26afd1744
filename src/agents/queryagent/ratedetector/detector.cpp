/*
 * Averages the values given to Inc over time buckets and tells whether the rate has stayed high. A
 * bucket is closed by the first Inc that falls in another one, not by a timer, so HighRate and
 * Rate change only through Inc. Primed also reads the clock.
 */
#include "agents/queryagent/ratedetector/detector.h"

#include "base/text.h"

namespace zq::agents::queryagent::ratedetector {

int64_t Detector::UnixSeconds(base::WallTime t) {
  // floor rounds down before the epoch too: -0.5 s gives -1, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Detector Detector::New(double threshold, base::Clock& clock) { return Detector(threshold, clock); }

Detector::Detector(double threshold, base::Clock& clock)
    : clock_(&clock), threshold_(threshold), startingTime_(UnixSeconds(clock.Now())) {}

void Detector::Inc(double x, base::WallTime t) {
  const int64_t s = UnixSeconds(t);
  if (s / bucketWidth_ != currentTime_ / bucketWidth_) {
    // The high-bucket count looks at the rate on record before this close:
    // the bucket closed at the previous change.
    const double old = previousAvgRate_;
    if (old >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    // The divisor counts seconds that had an Inc, not the bucket's width: 6 in one second and 4 in
    // a later one give 10 / 2 = 5.
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - old;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += x;
  if (currentTime_ < s) numSeconds_ += 1;
  currentTime_ = s;
}

// Three closes in a row must have found a high rate on record, and the latest average may not have
// fallen by 0.5 or more.
bool Detector::HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

bool Detector::Primed() const {
  const int64_t elapsed = (UnixSeconds(clock_->Now()) - startingTime_) / bucketWidth_;
  if (elapsed <= 1) return false;
  // After two or three bucket widths the detector is ready only if no high run is being counted,
  // as that run may not have reached 3 yet.
  if (elapsed <= 3) return iterationsOverThreshold_ == 0;
  return true;
}

double Detector::Rate() const {
  if (HighRate()) return previousAvgRate_;
  // A high average not confirmed by HighRate is reported below the threshold: with threshold 10,
  // an average of 12 gives 9.
  if (previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

std::string Detector::String() const {
  return base::Sprintf("%0.2f\t%0.2f\t%d\t%v", previousAvgRate_, decay_, iterationsOverThreshold_, HighRate());
}

}  // namespace zq::agents::queryagent::ratedetector
