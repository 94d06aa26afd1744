// The fault detector set: named detectors fed one observation a second,
// whose verdicts become fault events. An event opens when a detector first
// reports a fault, grows (duration + 1, the largest severity as its score)
// while the fault lasts, and closes at the first second without one.
//
//   FaultDetector fd;
//   fd.Register({"stall", "pile-up"});
//   if (fd.AddObservation({tput, conc, second})) {
//     fd.ForwardFaults(fd.UnrecordedFaults(), faultsToSend, "tracker", fill);
//   }
//   for (auto& ended : fd.EndedFaults()) report(*ended);
//
// A registered name is a detector kind, "stall" or "pile-up", optionally
// followed by ":" and a configuration name ("stall:disk"). The open events
// are shared records: the same one is open, handed over as new, and later
// handed over as ended, so what the caller fills in stays with it.
//
// The set belongs to the one task that feeds it (the status loop); it takes
// no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "afd/detector/detector.h"
#include "api-client/records.h"
#include "base/errors.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::afd {

using EventPtr = std::shared_ptr<api_client::Event>;

// The detector a registered name stands for, or the error
// "afd: unknown detector \"name\"".
base::Result<std::unique_ptr<zq::afd::detector::Detector>> createDetector(std::string_view name);

class FaultDetector {
 public:
  FaultDetector() = default;
  FaultDetector(const FaultDetector&) = delete;
  FaultDetector& operator=(const FaultDetector&) = delete;

  // Replaces the detectors by one per distinct name; on the first name that
  // makes no detector returns its error and keeps the former ones.
  base::Error Register(const std::vector<std::string>& names);

  // For tests: the detectors by registered name, in place of Register's.
  void SetDetectorsForTest(std::map<std::string, std::unique_ptr<zq::afd::detector::Detector>> detectors) {
    detectors_ = std::move(detectors);
  }

  // Feeds every detector; true when at least one reported a fault.
  bool AddObservation(const core::telemetry::LittleObservation& o);

  // Newly opened events not yet taken, and closed ones; each call hands the
  // list over and leaves it empty.
  std::vector<EventPtr> UnrecordedFaults();
  std::vector<EventPtr> EndedFaults();

  // For each event in order: calls `hook` on it (when given), then offers a
  // copy on the queue, waiting for room at most 500 ms divided by the number
  // of events. An event that does not fit is dropped with a warning. True
  // when every event was queued (or there were none).
  bool ForwardFaults(const std::vector<EventPtr>& events, base::Chan<api_client::Event>& queue,
                     std::string_view destination, const std::function<void(api_client::Event&)>& hook);

 private:
  std::map<std::string, std::unique_ptr<zq::afd::detector::Detector>> detectors_;
  std::map<std::string, EventPtr> ongoingFaults_;
  std::vector<EventPtr> unrecordedFaults_;
  std::vector<EventPtr> endedFaults_;
};

}  // namespace zq::agents::afd
