/*
 * Sorts a high tag rate into a misfire, a block of single names or a full switch-off of tag
 * metrics. The blacklist callback may itself switch tagging off, so the code asks
 * TaggingDisabled() after calling it and picks the event to send from the answer. Misfires change
 * nothing but a counter and the time that limits how often they are logged at information level.
 */
#include "agents/dbagent/tagguard.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "agents/dbagent/dbagent.h"
#include "base/text.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;

std::atomic<uint64_t> misfires{0};
// Wall-clock nanoseconds of the last misfire logged at information level; 0
// for none.
std::atomic<int64_t> lastLoggedMisfire{0};

// Makes one attempt; a failure is logged and does not reach the caller, whose decision stands.
void sendEvent(api_client::Client& client, uint64_t host, std::string_view level, const std::string& message,
               base::Clock& clock) {
  api_client::Event e;
  e.Start = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = "High Distinct Tag Rate";
  e.Metric = "agents." + agentName + ".tags.avg_tput";
  e.Level = std::string(level);
  e.Message = message;
  api_client::Reply r = client.Events.Create(e);
  if (!r.ok()) log::Warnf("Failed to send high distinct tag rate event [%s]: %v", message, r.error);
}

}  // namespace

// handleHighTagRate notices the switch-off through TaggingDisabled() and then reports it as such.
void builtinBlacklist(std::string_view name) {
  log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
  DisableTagging();
}

bool handleHighTagRate(const taggedFamilies& tagged, const BlacklistFunc& blacklist, uint64_t host,
                       api_client::Client* client, base::Clock& clock) {
  const size_t n = tagged.size();
  // A rate of 10 needs 100 families. The floor at 0 keeps a negative rate from being converted to
  // an unsigned number, which is undefined.
  const auto least = static_cast<size_t>(std::max(0.0, maxAvgDigestRate * 10));
  if (n < least) {
    const uint64_t count = misfires.fetch_add(1) + 1;
    const int64_t now = clock.Now().time_since_epoch() / 1ns;
    const int64_t last = lastLoggedMisfire.load();
    // Debug lines do not move the stored time, so steady misfires still reach information level
    // every five minutes.
    if (last != 0 && now - last < std::chrono::nanoseconds(300s).count()) {
      log::Debugf("tagrate detector misfire: %d < %d tags; misfire number %d", n, least, count);
    } else {
      log::Printf("tagrate detector misfire: %d < %d tags; misfire number %d", n, least, count);
      lastLoggedMisfire.store(now);
    }
    return false;
  }

  std::map<std::string_view, size_t> perName;
  for (const auto& [tag, family] : tagged) ++perName[tag.Name];
  // A name is blocked when it holds more than the square root of all families: of 100, 11 is too
  // many and 10 is not.
  const auto s = static_cast<size_t>(std::sqrt(static_cast<double>(n)));
  bool blocked = false;
  for (const auto& [name, count] : perName) {
    if (count <= s) continue;
    log::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", name, count, n,
                perName.size());
    blacklist(name);
    blocked = true;
    if (client != nullptr && !TaggingDisabled()) {
      sendEvent(*client, host, "info",
                base::Sprintf("High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.",
                              name),
                clock);
    }
  }
  if (blocked && !TaggingDisabled()) return true;
  // No single name stands out, so blocking names would not help.
  if (!blocked) {
    log::Warnf("too many tag names [%d names for %d tags], disabling tag metrics", perName.size(), n);
    DisableTagging();
  }
  if (client != nullptr) {
    sendEvent(*client, host, "warn",
              "High distinct tag rate detected. Tag metrics disabled. Please contact Kavrimot for support.", clock);
  }
  return true;
}

void resetTagRateGuardForTest() {
  misfires.store(0);
  lastLoggedMisfire.store(0);
}

}  // namespace zq::agents::dbagent
