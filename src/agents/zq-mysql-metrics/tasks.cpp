#include "agents/zq-mysql-metrics/tasks.h"


#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/options.h"
#include "agents/sys/api_traffic.h"
#include "agents/sys/missed_multiticks.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/gcp/gcp.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "agents/zq-mysql-metrics/samples.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

// Leaves the ticker when the scope ends, however it ends.
class heldSubscription {
 public:
  explicit heldSubscription(std::shared_ptr<core::polytick::Subscriber> s) : sub_(std::move(s)) {}
  ~heldSubscription() { sub_->Unsubscribe(); }
  heldSubscription(const heldSubscription&) = delete;
  heldSubscription& operator=(const heldSubscription&) = delete;

  core::polytick::Subscriber& operator*() const { return *sub_; }
  core::polytick::Subscriber* operator->() const { return sub_.get(); }

 private:
  std::shared_ptr<core::polytick::Subscriber> sub_;
};

// Reports "Started" under the name now and "Exited" when the scope ends.
class updateCheckin {
 public:
  explicit updateCheckin(std::string name) : name_(std::move(name)) { checkin::Update(name_, checkin::kStarted, ""); }
  ~updateCheckin() { checkin::Update(name_, checkin::kExited, ""); }
  updateCheckin(const updateCheckin&) = delete;
  updateCheckin& operator=(const updateCheckin&) = delete;

 private:
  std::string name_;
};

void drain(core::polytick::Subscriber& sub) {
  while (sub.C().Receive()) {
  }
}

}  // namespace

void checkinSender(core::polytick::Ticker& global) {
  heldSubscription sub(global.Subscribe("SendLoop"));
  checkin::SendLoop(metricagent::apiToken, dbagent::hostId, sub->C());
}

void missedTickCounter(core::polytick::Ticker& global, core::polytick::Ticker& halfSec) {
  updateCheckin state("sys.GetMissedMultiticks");
  heldSubscription sub(global.DrySubscribe("GetMissedMultiticks"));
  sys::GetMissedMultiticks(samplesQueue(), dbagent::hostId, kProgramName, {&global, &halfSec});
}

void apiTraffic(core::polytick::Ticker& global) {
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("GetApiTraffic", 0s);
  checkin::ExitGuard exit(state);
  heldSubscription sub(global.Subscribe("GetApiTraffic"));
  sys::GetApiTraffic(samplesQueue(), dbagent::hostId, kProgramName, sub->C(), *state);
}

void runTicked(core::polytick::Ticker& ticker, const std::string& name,
               const std::function<void(base::Chan<base::WallTime>& ticks)>& worker) {
  updateCheckin state(name);
  heldSubscription sub(ticker.Subscribe(name));
  worker(sub->C());
}

void forwardFaults(base::Chan<api_client::Event>& faultsReceived, base::Chan<base::WallTime>& ticks,
                   base::Duration faultDuration, common::AtomicBool& highAlert) {
  // Both start before any real time, so no period is open until a fault
  // arrives after the first tick.
  base::WallTime lastTick{};
  base::WallTime faultStart{};
  std::optional<api_client::Event> fault;
  std::optional<base::WallTime> tick;
  base::Select sel;
  const int kFault = sel.AddReceive(faultsReceived, &fault);
  const int kTick = sel.AddReceive(ticks, &tick);
  for (;;) {
    int k = sel.Wait();
    if (k == kFault) {
      if (!fault) {
        sel.SetEnabled(kFault, false);  // closed: only ticks from now on
        continue;
      }
      faultStart = lastTick;
      continue;
    }
    if (k != kTick || !tick) return;
    // The zero instant is far enough back that the difference may not fit;
    // that counts as the largest duration, outside any period.
    base::Duration elapsed = base::Duration::max();
    if (faultStart != base::WallTime{}) elapsed = *tick - faultStart;
    bool inPeriod = elapsed <= faultDuration;
    if (!inPeriod && highAlert.Get()) log::Println("fault high-alert period ended");
    highAlert.Set(inPeriod);
    checkin::Update("sendFaults", checkin::kOK, "");
    lastTick = *tick;
  }
}

void faultForwarder(core::polytick::Ticker& global, base::Chan<api_client::Event>& faultsReceived) {
  updateCheckin state("sendFaults");
  heldSubscription sub(global.Subscribe("sendFaults"));
  forwardFaults(faultsReceived, sub->C(), metricagent::faultDuration, HighAlert());
}

void gcpTask(std::shared_ptr<core::polytick::Subscriber> sub, const base::Context& ctx, std::string projectID,
             std::string resourceID) {
  heldSubscription held(std::move(sub));
  base::Error err;
  {
    std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("StackDriver", 360s);
    checkin::ExitGuard exit(state);
    gcpMetricsFeature()->MirrorCheckin(*state);
    err = gcp::Monitor(ctx, gcpAcctCredentialsFile, dbagent::hostId, std::move(projectID), gcp::kCloudSQLDatabase,
                       std::move(resourceID), samplesQueue(), state);
  }
  if (err) {
    log::Warnln("StackDriver failed:", err);
    gcpMetricsFeature()->SetState(features::kFailed);
  } else {
    log::Println("StackDriver exited");
  }
  ctx.Cancel();
}

void registerThrottledEventTypes() {
  eventreporter::RegisterThrottledType("Database Connection Error");
  eventreporter::RegisterThrottledType("PERFORMANCE_SCHEMA configuration");
}

void eventSender(core::polytick::Ticker& global) {
  updateCheckin state("sendEvents");
  heldSubscription sub(global.Subscribe("sendEvents"));
  eventreporter::ApiEventClient client(*globals::ApiClient());
  eventreporter::ReportEvents(client, eventsQueue(), sub->C(), metricagent::eventResendPeriod);
}

void holdSubscription(core::polytick::Ticker& ticker, const std::string& name) {
  holdTakenSubscription(ticker.Subscribe(name));
}

void holdTakenSubscription(std::shared_ptr<core::polytick::Subscriber> sub) {
  heldSubscription held(std::move(sub));
  drain(*held);
}

void holdDrySubscription(core::polytick::Ticker& ticker, const std::string& name) {
  holdTakenDrySubscription(ticker, ticker.DrySubscribe(name));
}

void holdTakenDrySubscription(core::polytick::Ticker& ticker, std::shared_ptr<core::polytick::Subscriber> sub) {
  heldSubscription held(std::move(sub));
  ticker.StopCh().Wait();
}

void sampleHandler(base::Chan<std::shared_ptr<platform::mysql::Pool>>& explainDB,
                   base::Chan<std::shared_ptr<api_client::QuerySample>>& samples,
                   base::Chan<std::shared_ptr<api_client::QuerySample>>& explained,
                   base::Chan<int>& handleSamplesExited) {
  {
    std::shared_ptr<checkin::State> state = checkin::Start("handleSamples");
    checkin::ExitGuard exit(state);
    handleSamples(theExplainState(), explainDB, samples, explained, eventsQueue());
  }
  explained.Close();
  handleSamplesExited.Close();
}

void directSampleSender(core::polytick::Ticker& global, base::Chan<int>& handleSamplesExited, bool onHost) {
  sampleSender(global, querySamplesQueue(), onHost);
  handleSamplesExited.Close();
}

}  // namespace zq::agents::zq_mysql_metrics
