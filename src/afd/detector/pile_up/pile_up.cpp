#include "afd/detector/pile_up/pile_up.h"

#include "base/text.h"

namespace zq::afd::detector::pile_up {

namespace {
constexpr double kThreshold = 100;
constexpr int64_t kSeconds = 60;
}  // namespace

std::optional<Fault> Detector::Update(double, double concurrency) {
  // An undefined concurrency resets the count like a low one.
  if (!(concurrency >= kThreshold)) {
    timeOverThreshold_ = 0;
    return std::nullopt;
  }
  if (++timeOverThreshold_ < kSeconds) return std::nullopt;
  return Fault{"pile-up", 0, concurrency / 10, base::Sprintf("%s {c: %f}", "pile-up", concurrency)};
}

}  // namespace zq::afd::detector::pile_up
