// The reaction of the query metrics to a flood of distinct comment-tag
// pairs: when the tag-rate detector reports a high rate, either block the
// tag names that hold too many distinct values, or switch tag metrics off
// for the rest of the process, and tell the service with "High Distinct
// Tag Rate" events.
//
//   if (detector.HighRate() && handleHighTagRate(tagged, blacklist, hostId, client)) ...renew the detector...
//
// Runs inside the query-metrics task. The misfire count and the time of the
// last misfire logged at information level are process-wide and atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "agents/dbagent/familystats.h"
#include "api-client/client.h"
#include "base/clock.h"

namespace zq::agents::dbagent {

// Blocks one comment-tag name (the digester's AddDenylistedTag).
using BlacklistFunc = std::function<void(std::string_view name)>;

// For a source that cannot block one name: logs "cannot blacklist
// individual tags [%q]; disabling tag metrics" and turns disable-tagging on.
void builtinBlacklist(std::string_view name);

// True when it blocked names or disabled tag metrics; false for a misfire
// (fewer families than ten times max-avg-digest-rate). client may be null.
bool handleHighTagRate(const taggedFamilies& tagged, const BlacklistFunc& blacklist, uint64_t host,
                       api_client::Client* client, base::Clock& clock = base::DefaultClock());

// For tests: the misfire count and time back to their start.
void resetTagRateGuardForTest();

}  // namespace zq::agents::dbagent
