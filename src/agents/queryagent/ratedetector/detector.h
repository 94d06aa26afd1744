// The rate detector: averages a stream of increments over 90-second buckets
// aligned to Unix time, and tells when the rate has stayed at or above a
// threshold for three bucket changes in a row.
//
//   auto d = Detector::New(maxRate);
//   d.Inc(1, now);
//   if (d.Primed() && d.HighRate()) { ...act on a flood... }
//
// The rate of a bucket is its increments per active second (a second with at
// least one increment), so quiet seconds do not dilute it. A detector is
// never reset; its owner replaces it. New and Primed read the wall clock it
// was made with; Inc only uses the time it is given. No locking: a detector
// belongs to one task.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace zq::agents::queryagent::ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  // threshold: the rate at or above which a bucket counts as high.
  static Detector New(double threshold, base::Clock& clock = base::DefaultClock());

  // Adds x at time t (Unix seconds, fraction dropped); a t in another bucket
  // than the latest increment's first closes the current bucket.
  void Inc(double x, base::WallTime t);

  // Three or more consecutive high bucket changes and no sharp fall (a decay
  // of -0.5 or less) at the last one.
  bool HighRate() const;
  // Unprimed for the first two whole buckets after New; then, until four
  // buckets have passed, primed only while no high bucket is on record.
  bool Primed() const;
  // The last closed bucket's rate; below the threshold unless HighRate.
  double Rate() const;
  double RealRate() const { return previousAvgRate_; }

  // "%0.2f\t%0.2f\t%d\t%v": rate, decay, high bucket changes, HighRate.
  std::string String() const;

 private:
  Detector(double threshold, base::Clock& clock);
  static int64_t UnixSeconds(base::WallTime t);

  base::Clock* clock_;
  double threshold_;
  int64_t bucketWidth_ = kBucketWidth;
  int64_t startingTime_;
  int64_t currentTime_ = 0;       // Unix seconds of the latest increment
  double currentValue_ = 0;       // increments of the current bucket
  double numSeconds_ = 0;         // active seconds of the current bucket
  double previousAvgRate_ = 0;    // rate of the last closed bucket
  double decay_ = 0;              // change of that rate at the last close
  int64_t iterationsOverThreshold_ = 0;
};

}  // namespace zq::agents::queryagent::ratedetector
