// The aggregator task of the agent: finds the first usable address of the
// `aggr-uri` list and runs the matching sender on it until the samples queue
// is closed.
//
//   base::Task t = base::Spawn("aggregator", [&] {
//     aggregator::SendToAggregator(uris, bin_proto, "zq_mysql_metrics", samples, &done);
//   });
//
// Each address is probed by making a client and writing zero bytes (an empty
// datagram on UDP; a connection and nothing written on a unix socket). A
// failing address is retried every 300 ms until 4 s have passed since the
// first probe of the list; from then on each remaining address gets one try.
// When none answers the process ends through the fatal log with
// "No valid aggregator URIs" (status 1).
//
// Runs on the calling task; time from base::DefaultClock().
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "core/log/logger.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::common::aggregator {

inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";
inline constexpr base::Duration kProbeRetry = std::chrono::milliseconds(300);
inline constexpr base::Duration kProbeBudget = std::chrono::seconds(4);

struct ProbeHooks {
  // Where the prober and the sender log; null means the process log's line
  // writer (taken when the prober starts).
  core::log::Logger* logger = nullptr;
  // Starts the task's check-in under the given name and returns what ends
  // it; the prober calls the result however it ends. Null: the process
  // check-in table.
  std::function<std::function<void()>(std::string_view name)> start_checkin;
};

// Probes `addresses` in order and runs SendGobsToAggregator (binary) or the
// text sender on the first that answers, with the samples and done queues.
// Returns when the sender has returned.
void SendToAggregator(const std::vector<std::string>& addresses, bool binary, std::string_view agent_name,
                      base::Chan<core::telemetry::Sample>& samples, base::Chan<int>* done,
                      const ProbeHooks& hooks = {});

}  // namespace zq::agents::common::aggregator
