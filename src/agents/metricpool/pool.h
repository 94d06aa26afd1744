// The metric pool: the last value of metrics that arrive irregularly (the
// cloud metric fetchers write whenever a cloud API answers), turned on every
// tick into a Sample of the values that are still fresh.
//
//   auto pool = metricpool::New({hostId, 360s});
//   pool->Update("aws.rds.cpu_utilization", 'g', 12.5);   // any fetcher thread
//   core::telemetry::Sample s = pool->Sample();           // the tick loop
//
// A value stays fresh for the pool's timeout after its last update; Sample
// drops the entries it finds stale. Update and Sample are safe from any
// thread; one mutex guards the entries and no other lock is taken under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::metricpool {

struct Config {
  uint64_t HostID = 0;           // the host the samples are for
  base::Duration MetricTimeout{0};  // how long a value stays fresh; 0: none does
  // The current time; base::DefaultClock() when not given.
  std::function<base::WallTime()> Now;
};

class Pool {
 public:
  virtual ~Pool() = default;
  // Stores the value and type under the name, stamped with the current time;
  // a later update of the name overwrites both.
  virtual void Update(const std::string& name, uint8_t type, double value) = 0;
  // The entries updated strictly after now - timeout, as a sample of the
  // pool's host stamped now; every other entry is deleted.
  virtual core::telemetry::Sample Sample() = 0;
};

std::unique_ptr<Pool> New(Config config);

}  // namespace zq::agents::metricpool
