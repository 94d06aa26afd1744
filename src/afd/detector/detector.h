// The interface of a fault detector: fed the server's throughput
// (statements per second) and concurrency (threads running) once a second,
// it says whether the server is in a fault at this moment.
//
//   if (std::optional<Fault> f = d.Update(tput, conc)) report(*f);
//
// A detector belongs to the one task that feeds it.
#pragma once

#include <optional>

#include "afd/fault.h"

namespace zq::afd::detector {

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace zq::afd::detector
