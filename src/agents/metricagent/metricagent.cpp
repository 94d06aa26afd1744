/*
 * Holds the process-wide state behind the database agents' framework and hands it out through
 * small accessors. The singletons are function-local statics made with new, so first use builds
 * them and no destructor runs at exit while tasks still read them. Start-up fills the state behind
 * F(); InitFeatures then stores the two feature handles under its mutex. GoRobust starts the
 * background work here, the feature publisher and the aggregator sender, while a significant
 * change spawns its tasks directly and then ends the process.
 */
#include "agents/metricagent/metricagent.h"

#include <cctype>
#include <vector>

#include "agents/common/aggregator/aggregator.h"
#include "agents/dbagent/dbagent.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/internal.h"
#include "agents/metricagent/options.h"
#include "base/task.h"
#include "base/text.h"
#include "config/config.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace zq::agents::metricagent {

using namespace std::chrono_literals;

namespace internal {

Framework& F() {
  static auto* f = new Framework;
  return *f;
}

robustly::RunOptions RunOptionsFromFlags() {
  robustly::RunOptions o;
  o.RateLimit = robustRate;
  o.Timeout = robustTimeout;
  o.RetryDelay = base::Duration(0);
  o.PrintStack = true;
  o.Logger = [](const std::string& text) { log::Warn(text); };
  return o;
}

}  // namespace internal

namespace {

using internal::F;

// The tasks GoRobust started. Kept, never detached: they run until their
// function returns or the process ends.
struct RobustTasks {
  std::mutex mu;
  std::vector<base::Task> tasks;
};

RobustTasks& Robust() {
  static auto* r = new RobustTasks;
  return *r;
}

// The significant-change subscribers and the lock a change keeps for good.
struct Changes {
  std::mutex mu;
  std::map<std::string, std::function<void()>> subscribers;
  std::vector<base::Task> running;  // never joined: the process ends first
};

Changes& SignificantChanges() {
  static auto* c = new Changes;
  return *c;
}

common::atomicBool& DynSwitch() {
  static auto* b = new common::atomicBool(false);
  return *b;
}

// The cast matters for bytes above 0x7f: where char is signed they are negative, and std::isspace
// is undefined for such values.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

void SetExitCallback(signals::ExitCallback callback) { F().exitCallback = std::move(callback); }

void GoRobust(std::string name, std::function<void()> f) {
  // Taken before r.mu is locked, so the framework's mutex and this one are never held together
  // here. The task keeps this copy for its whole life.
  robustly::RunOptions options = FrameworkRunOptions();
  RobustTasks& r = Robust();
  std::lock_guard<std::mutex> l(r.mu);
  r.tasks.push_back(base::Spawn(std::move(name), [f = std::move(f), options = std::move(options)] {
    robustly::Run(f, options);
  }));
}

robustly::RunOptions FrameworkRunOptions() {
  internal::Framework& fw = F();
  {
    std::lock_guard<std::mutex> l(fw.mu);
    if (fw.runOptions) return *fw.runOptions;
  }
  return internal::RunOptionsFromFlags();
}

void JoinRobustTasksForTest() {
  std::vector<base::Task> tasks;
  {
    RobustTasks& r = Robust();
    std::lock_guard<std::mutex> l(r.mu);
    // Swapped out so that Join runs without the lock; a joined task that calls GoRobust would
    // otherwise wait on r.mu for good. Tasks added after the swap are not waited for.
    tasks.swap(r.tasks);
  }
  for (auto& t : tasks) t.Join();
}

const std::string& Marker() { return F().marker; }

common::AtomicBool& DynSampleText() { return DynSwitch(); }

// Trims, scrubs, then digests numbers if asked: "  Orders 2019 " becomes "orders_2019" and then
// "orders_?". A name with nothing left, such as "-.;!", gives "_", so the result is never empty.
std::string ObjectNameToMetricComponent(std::string_view name) {
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  std::string out = core::telemetry::ScrubMetricNameComponent(name);
  if (dbagent::digestMetrics) out = core::telemetry::DigestNumbers(out);
  return out.empty() ? "_" : out;
}

base::Result<uint64_t> parseQueryID(std::string_view text) {
  // Length decides first: "0000000000000010" is 16, not 10, and sixteen characters that are not
  // hexadecimal fail without a decimal try.
  if (text.size() == 16) return base::ParseUint(text, 16, 64);
  base::Result<uint64_t> decimal = base::ParseUint(text, 10, 64);
  if (decimal.ok() && *decimal != 0) return decimal;
  return base::ParseUint(text, 16, 64);
}

std::shared_ptr<features::Feature> DBConnectionFeature() {
  std::lock_guard<std::mutex> l(F().mu);
  return F().dbConnection;
}

std::shared_ptr<features::Feature> QuerySamplesFeature() {
  std::lock_guard<std::mutex> l(F().mu);
  return F().querySamples;
}

void InitFeatures(core::polytick::Ticker* ticker) {
  auto db = features::Register("DB Connection", "DB Connection");
  db->SetState(features::kInitializing);

  auto qs = features::Register("Query Samples", "Query samples");
  // With sampling disabled but the dynamic switch allowed, the feature is not Disabled, since
  // signal 51 can still turn it on.
  qs->SetState(disableSampling && !dynSampleText ? features::kDisabled : features::kInitializing);
  std::string initial = "enabled";
  if (disableSampling) {
    initial = "disabled";
  } else if (disableSamplingText) {
    initial = "metadata";
  } else if (CommentSampling()) {
    initial = "comments";
  }
  qs->SetAttribute("default", initial);
  if (dynSampleText && DynSwitch().Get()) {
    // A signal 51 came before the feature existed: it starts as that signal
    // leaves it.
    qs->SetAttribute("dyn", "enabled");
  } else if (dynSampleText) {
    // Until signal 51 lifts this override, a feature that reports Ok is shown as Initializing.
    qs->OverrideOkState(features::kInitializing, features::kSeverityDefault, "");
    qs->SetAttribute("dyn", "allowed");
  } else {
    qs->SetAttribute("dyn", "forbidden");
  }
  qs->SetAttribute("sdv", SecurityGatewayQueries() ? "on" : "off");
  {
    // Stored last, so whoever gets a handle that is not null finds the first state and attributes
    // already set.
    std::lock_guard<std::mutex> l(F().mu);
    F().dbConnection = db;
    F().querySamples = qs;
  }

  if (ticker == nullptr) return;
  // Subscribed here rather than in the task, so the subscription exists when InitFeatures returns.
  // A crash in SendLoop skips Unsubscribe, and the next run goes on with the same channel.
  std::shared_ptr<core::polytick::Subscriber> sub = ticker->Subscribe("FeatureSendLoop");
  GoRobust("FeatureSendLoop", [sub] {
    api_client::Client* client = globals::ApiClient();
    std::unique_ptr<features::ApiClient> publisher = client ? features::ServiceClient(*client) : nullptr;
    features::SendLoop(config::Global().Name, dbagent::hostId, publisher.get(), sub->C());
    sub->Unsubscribe();
  });
}

void SubscribeToSignificantChanges(std::string name, std::function<void()> f) {
  Changes& c = SignificantChanges();
  std::lock_guard<std::mutex> l(c.mu);
  c.subscribers[std::move(name)] = std::move(f);
}

void SignificantChange(std::string reason) {
  Changes& c = SignificantChanges();
  // Held until the process ends: a second change, or a late subscription,
  // waits here for the exit.
  c.mu.lock();
  // Covers logging, spawning and the sleep, so that no exception can keep the process from
  // reaching ExitNow.
  try {
    log::Println("restarting agent due to significant change:", reason);
    for (const auto& [name, f] : c.subscribers) {
      if (!f) continue;
      c.running.push_back(base::Spawn("significant", [f = f] {
        try {
          f();
        } catch (...) {
          // A subscriber's failure must neither stop the others nor change
          // the exit.
        }
      }));
    }
    // The subscribers get this fixed time and are not joined; one still running after five seconds
    // is cut off by the exit.
    base::DefaultClock().SleepFor(5s);
  } catch (...) {
  }
  base::ExitNow(0);
}

SampleTextWhitelist& TheSampleTextWhitelist() {
  static auto* w = new SampleTextWhitelist;
  return *w;
}

void SendToAggregator(std::string agentName, base::Chan<core::telemetry::Sample>& samples,
                      base::Chan<int>* exited) {
  GoRobust("SendToAggregator", [agentName = std::move(agentName), &samples, exited] {
    common::aggregator::SendToAggregator(aggrUri.items(), aggrBinProto, agentName, samples, exited);
  });
}

bool CommentSampling() { return F().commentSampling; }

const re2::RE2* CommentExpression() { return F().commentExpression.get(); }

std::shared_ptr<queryagent::filter::pattern::PatternFilter> PatternFilter() { return F().patternFilter; }

security_gateway::client::QueriesService* SecurityGatewayQueries() {
  // The pointer leads into the client that F() owns, so it dangles once the gateway is reset.
  return F().gateway ? &F().gateway->Queries : nullptr;
}

tags::Syncer* HostTagSyncer() { return F().tagSyncer.get(); }

void ResetForTest() {
  internal::Framework& fw = F();
  fw.marker = std::string(internal::kDefaultMarker);
  fw.commentSampling = false;
  fw.commentExpression.reset();
  fw.gateway.reset();
  fw.tagSyncer.reset();
  {
    std::lock_guard<std::mutex> l(fw.mu);
    fw.runOptions.reset();
    fw.dbConnection.reset();
    fw.querySamples.reset();
  }
  DynSwitch().Set(false);
  TheSampleTextWhitelist().ClearForTest();
  Changes& c = SignificantChanges();
  std::lock_guard<std::mutex> l(c.mu);
  c.subscribers.clear();
}

}  // namespace zq::agents::metricagent
