// The agent's traffic to the service's API as metric samples, once per tick:
// the request and byte totals since start of all API clients together ('d'),
// the bytes per statistics key ('d'), and, when a total grew, its increase
// since the previous report under "agents.all.api.total." ('c').
//
//   // on its own task, with the global ticker's subscription "GetApiTraffic"
//   auto state = checkin::StartWithTimeout("GetApiTraffic", 0s);
//   sys::GetApiTraffic(samples, host, "zq-mysql-metrics", sub->C(), *state);
//
// `ApiTraffic` is the report without the loop: it keeps the previous totals
// and belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace zq::agents::sys {

class ApiTraffic {
 public:
  ApiTraffic(uint64_t host, std::string_view program);

  // The sample of one report at `ts` from the statistics; a total that grew
  // becomes the new previous total (the first report carries the whole
  // totals as increases).
  core::telemetry::Sample Report(core::ts::Ts ts, const api_client::Stats& stats);

 private:
  uint64_t host_;
  std::string prefix_;
  uint64_t prevRequests_ = 0;
  uint64_t prevBytes_ = 0;
};

// For each tick taken from `ticks`: reads the package-level API statistics,
// puts the report on `samples` (waiting while it is full), then checks in
// "OK". Returns when `ticks` is closed; ending the check-in is the caller's.
void GetApiTraffic(base::Chan<core::telemetry::Sample>& samples, uint64_t host, std::string_view program,
                   base::Chan<base::WallTime>& ticks, checkin::State& state);

}  // namespace zq::agents::sys
