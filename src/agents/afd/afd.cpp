/*
 * Turns a stream of observations into fault events and passes those events on. Detectors are built
 * from their names and kept by name; an observation goes to all of them, and each verdict opens,
 * extends or closes the event under that name. Open events stay in a map, while two lists hold
 * what was newly opened or closed until the caller takes it. Forwarding works only on the events
 * passed in and touches none of that state.
 */
#include "agents/afd/afd.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "base/text.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::afd {

namespace stall = zq::afd::detector::stall;
namespace pile_up = zq::afd::detector::pile_up;

namespace {

// How long ForwardFaults waits for room, shared among its events.
constexpr base::Duration kForwardBudget = std::chrono::milliseconds(500);

struct DetectorName {
  std::string_view kind;
  std::string_view config;
};

// Exactly two parts at ':' are kind and configuration; anything else is a
// kind alone.
DetectorName splitDetectorAndConfigNames(std::string_view name) {
  const size_t colon = name.find(':');
  // "stall:disk:x" stays whole as the kind, which createDetector then rejects, while "stall:"
  // splits into "stall" and an empty configuration.
  if (colon == std::string_view::npos || name.find(':', colon + 1) != std::string_view::npos) return {name, {}};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

}  // namespace

base::Result<std::unique_ptr<zq::afd::detector::Detector>> createDetector(std::string_view name) {
  const DetectorName n = splitDetectorAndConfigNames(name);
  if (n.kind == "stall") {
    // An unknown configuration name is the default configuration.
    return std::unique_ptr<zq::afd::detector::Detector>(
        stall::New(n.config == "disk" ? stall::DiskConfig() : stall::DefaultConfig()));
  }
  if (n.kind == "pile-up") return std::unique_ptr<zq::afd::detector::Detector>(std::make_unique<pile_up::Detector>());
  return base::Errorf("afd: unknown detector %q", name);
}

base::Error FaultDetector::Register(const std::vector<std::string>& names) {
  // Filling a separate map lets an error return leave detectors_ untouched; a repeated name only
  // overwrites its own entry.
  std::map<std::string, std::unique_ptr<zq::afd::detector::Detector>> fresh;
  for (const std::string& name : names) {
    auto d = createDetector(name);
    if (!d.ok()) return d.error();
    fresh[name] = std::move(d).value();
  }
  detectors_ = std::move(fresh);
  return {};
}

bool FaultDetector::AddObservation(const core::telemetry::LittleObservation& o) {
  bool found = false;
  for (auto& [name, detector] : detectors_) {
    std::optional<zq::afd::Fault> fault = detector->Update(o.Throughput, o.Concurrency);
    auto open = ongoingFaults_.find(name);
    if (fault) {
      found = true;
      if (open != ongoingFaults_.end()) {
        api_client::Event& e = *open->second;
        // Severities 7, 9 and 8 in a row leave a score of 9 and a duration of 3.
        e.Score = std::max(e.Score, fault->Severity);
        e.Duration += 1;
        continue;
      }
      auto e = std::make_shared<api_client::Event>();
      e->Start = o.Timestamp;
      e->UUID = core::uuid::Rand();
      e->Duration = 1;
      e->Score = fault->Severity;
      e->Category = name;
      ongoingFaults_.emplace(name, e);
      // The map and the list point to the same record, so an event not yet taken keeps growing.
      unrecordedFaults_.push_back(std::move(e));
    } else if (open != ongoingFaults_.end()) {
      endedFaults_.push_back(std::move(open->second));
      ongoingFaults_.erase(open);
    }
  }
  return found;
}

std::vector<EventPtr> FaultDetector::UnrecordedFaults() { return std::exchange(unrecordedFaults_, {}); }

std::vector<EventPtr> FaultDetector::EndedFaults() { return std::exchange(endedFaults_, {}); }

bool FaultDetector::ForwardFaults(const std::vector<EventPtr>& events, base::Chan<api_client::Event>& queue,
                                  std::string_view destination, const std::function<void(api_client::Event&)>& hook) {
  if (events.empty()) return true;
  // The return above keeps this from dividing by zero. Three events get about 166 ms each, and
  // time one leaves unused is not passed on to the next.
  const base::Duration wait = kForwardBudget / static_cast<int64_t>(events.size());
  bool all = true;
  for (const EventPtr& e : events) {
    if (hook) hook(*e);
    // Copied after the hook, so the queued event carries what the hook filled in.
    api_client::Event copy = *e;
    if (!queue.SendUntil(std::move(copy), base::Deadline::After(wait))) {
      log::Warnf("unable to send fault event %v to %s", e->UUID, destination);
      all = false;
    }
  }
  return all;
}

}  // namespace zq::agents::afd
