// What a fault detector reports for one second of the server's workload.
//
//   if (std::optional<afd::Fault> f = detector.Update(tput, conc)) ...
//
// A plain value: the detector that found it, how long it lasted (0 as a
// detector returns it; the fault detector set counts the seconds), how bad
// it is and a text for people.
#pragma once

#include <cstdint>
#include <string>

namespace zq::afd {

struct Fault {
  std::string Detector;  // "stall" or "pile-up"
  int64_t Duration = 0;
  double Severity = 0;
  std::string Diagnostics;
};

}  // namespace zq::afd
