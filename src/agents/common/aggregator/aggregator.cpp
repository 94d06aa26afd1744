#include "agents/common/aggregator/aggregator.h"

#include <memory>
#include <optional>

#include "agents/checkin/checkin.h"
#include "base/clock.h"
#include "core/aggregator/client.h"
#include "core/aggregator/sender.h"
#include "log/log.h"

namespace zq::agents::common::aggregator {

namespace {

namespace agg = core::aggregator;

// One probe: a client made and zero bytes written with it.
base::Error Probe(const std::string& address) {
  base::Result<std::unique_ptr<agg::Client>> c = agg::NewClient("auto", address);
  if (!c.ok()) return c.error();
  base::Result<size_t> n = (*c)->Write("");
  (*c)->Close();
  return n.error();
}

// The prober's check-in: the hook's when one is given, else the process
// check-in table's.
class CheckinGuard {
 public:
  explicit CheckinGuard(const ProbeHooks& hooks) {
    if (hooks.start_checkin) {
      exit_ = hooks.start_checkin(kCheckinName);
    } else {
      guard_.emplace(checkin::Start(std::string(kCheckinName)));
    }
  }
  ~CheckinGuard() {
    if (exit_) exit_();
  }
  CheckinGuard(const CheckinGuard&) = delete;
  CheckinGuard& operator=(const CheckinGuard&) = delete;

 private:
  std::function<void()> exit_;
  std::optional<checkin::ExitGuard> guard_;
};

}  // namespace

void SendToAggregator(const std::vector<std::string>& addresses, bool binary, std::string_view agent_name,
                      base::Chan<core::telemetry::Sample>& samples, base::Chan<int>* done,
                      const ProbeHooks& hooks) {
  CheckinGuard checkin(hooks);
  core::log::Logger& logger = hooks.logger ? *hooks.logger : log::Writer();
  base::Clock& clock = base::DefaultClock();

  // One budget for the whole list: once it is spent, each remaining address
  // gets a single attempt.
  const base::MonoTime start = clock.Monotonic();
  for (const std::string& address : addresses) {
    for (;;) {
      base::Error err = Probe(address);
      if (!err) {
        logger.Printf("Using aggregator URI %s", address);
        if (binary) {
          agg::SendGobsToAggregator(samples, done, address, agent_name, &logger);
        } else {
          agg::SendToAggregator(samples, done, address, agent_name, &logger);
        }
        return;
      }
      if (err == agg::ErrSocketTypeNotSupported || clock.Monotonic() - start >= kProbeBudget) {
        logger.Printf("Ignoring aggregator URI %s: %v", address, err);
        break;
      }
      clock.SleepFor(kProbeRetry);
    }
  }
  logger.Fatalln("No valid aggregator URIs");
}

}  // namespace zq::agents::common::aggregator
