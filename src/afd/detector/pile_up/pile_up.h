// The pile-up detector: a fault while 100 or more threads have been running
// for 60 consecutive seconds, reported every second from the 60th on with
// severity concurrency / 10. Throughput is not used.
#pragma once

#include <cstdint>
#include <optional>

#include "afd/detector/detector.h"

namespace zq::afd::detector::pile_up {

class Detector final : public detector::Detector {
 public:
  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int64_t timeOverThreshold_ = 0;  // consecutive observations at or above 100
};

}  // namespace zq::afd::detector::pile_up
