// Google Cloud Monitoring figures of a Cloud SQL database (or a Compute
// Engine instance) in the per-second samples.
//
//   base::Error err = gcp::Monitor(ctx, credsFile, host, projectID,
//                                  gcp::kCloudSQLDatabase, resourceID, samples, state);
//
// `Monitor` lists the metric descriptors of the resource's family, names each
// metric for the agent, and starts one poller per accepted metric; each
// poller asks for its metric's new points once a minute (at a second of its
// own between 8 and 54), turns them into values per second and files them in
// the bucket of their minute. In its own task `Monitor` then sends, at second
// 59 of every minute, the bucket of the minute that began six minutes
// earlier as 60 samples of gauges, stamped with the seconds of the current
// minute, and marks the check-in "OK" when it sent any.
//
// It runs until the context ends or every poller has stopped, and returns
// no error then; it returns an error when the set-up fails. No thread it
// starts outlives it. Called from one task; the state it shares between its
// pollers and its sender lives under one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "base/errors.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::gcp {

using MonitoredResourceType = int64_t;
inline constexpr MonitoredResourceType kComputeEngineInstance = 1;
inline constexpr MonitoredResourceType kCloudSQLDatabase = 2;

// The monitored resource, completed by Monitor and then only read.
struct ResourceDescriptor {
  std::string ProjectID;
  MonitoredResourceType ResourceType = 0;
  // Cloud SQL: the instance part of the database id "<project>:<instance>";
  // Compute Engine: the instance name.
  std::string ResourceID;
};

// `credsFile` empty: application-default credentials. `projectID` empty:
// the project of the credentials.
base::Error Monitor(const base::Context& ctx, const std::string& credsFile, uint64_t host, std::string projectID,
                    MonitoredResourceType resourceType, std::string resourceID,
                    base::Chan<core::telemetry::Sample>& samples, std::shared_ptr<checkin::State> state);

}  // namespace zq::agents::gcp
