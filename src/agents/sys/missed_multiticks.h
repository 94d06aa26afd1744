// The ticks that the agent's clocks had to drop because a task had not taken
// the previous one, as metric samples once a second: the sum of the clocks'
// running totals under "dropped_ticks" ('d', a counter never reset), and
// each subscription's running total ('g') in a second in which its clock's
// total changed.
//
//   // on its own task, with the global ticker and the half-second ticker
//   sys::GetMissedMultiticks(samples, host, "zq-mysql-metrics", {global, half});
//
// The seconds are the loop's own waits on the given clock, not a
// subscription, so a stuck ticker is still reported. `MissedMultiticks` is
// one second's look without the loop; it belongs to one thread and reads
// each ticker under that ticker's own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace zq::agents::sys {

class MissedMultiticks {
 public:
  // The tickers must outlive this object.
  MissedMultiticks(uint64_t host, std::string_view program, std::vector<core::polytick::Ticker*> clocks);

  // The sample of the second at `ts`, or nothing once every clock has been
  // seen stopped (Done() then tells so).
  std::optional<core::telemetry::Sample> Check(core::ts::Ts ts);
  bool Done() const { return running_ == 0; }

 private:
  uint64_t host_;
  std::string prefix_;
  std::vector<core::polytick::Ticker*> clocks_;
  std::vector<int64_t> lastDropped_;
  std::set<size_t> stopped_;
  size_t running_;
};

// Reports once a second, by `clock`, until every listed ticker has stopped
// (at once for an empty list); puts each sample on `samples`, waiting while
// it is full.
void GetMissedMultiticks(base::Chan<core::telemetry::Sample>& samples, uint64_t host, std::string_view program,
                         const std::vector<core::polytick::Ticker*>& clocks,
                         base::Clock& clock = base::DefaultClock());

}  // namespace zq::agents::sys
