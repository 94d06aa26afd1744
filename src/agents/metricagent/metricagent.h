// The framework for database agents: the common start-up, crash-restarted
// tasks, the marker comment on every statement, the connection loop and
// the features every database agent reports.
//
//   metricagent::SetExitCallback(shutdownHandler);  // before ConfigInit
//   metricagent::ConfigInit();                      // options, logging, lock, signals, ticker
//   metricagent::GoRobust("sendEvents", [] { ... });
//   std::string sql = metricagent::Marker() + "SHOW GRANTS";
//
// ConfigInit runs once on the start-up thread; everything it sets is
// read-only afterwards, except the dynamic sample-text switch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agents/common/atomicbool.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/features/features.h"
#include "agents/signals/signals.h"
#include "agents/tags/tags.h"
#include "base/errors.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/telemetry.h"
#include "robustly/run.h"
#include "security-gateway/client/client.h"

namespace re2 {
class RE2;
}

namespace zq::agents::metricagent {

// The shutdown handler that the standard signal handling runs; set by the
// agent's entry before ConfigInit.
void SetExitCallback(signals::ExitCallback callback);

// The framework start-up: registers the framework's options, lets the
// query side register its own and read every option source, then sets up
// the process services. Returns only when the process is to go on.
void ConfigInit();

// Starts `f` on a task of its own that runs it again after each crash,
// under the crash-rate limits `robust-rate` and `robust-timeout`. Returns
// at once. The task lives until `f` returns normally.
void GoRobust(std::string name, std::function<void()> f);

// "/*zqopts" + the first tag delimiter + "sampleexplain*/ "; built by
// ConfigInit ("/*zqopts=sampleexplain*/ " before).
const std::string& Marker();

// The dynamic sample-text switch: off at start, turned on and off by
// signals 51 and 50 when `dyn-sample-text` is on.
common::AtomicBool& DynSampleText();

// The metric-name component of a database object name.
std::string ObjectNameToMetricComponent(std::string_view name);
// A query ID written in an option: 16 hexadecimal digits, else decimal,
// else hexadecimal.
base::Result<uint64_t> parseQueryID(std::string_view text);

// The features every database agent reports; null before InitFeatures.
std::shared_ptr<features::Feature> DBConnectionFeature();
std::shared_ptr<features::Feature> QuerySamplesFeature();

// Registers "DB Connection" and "Query Samples" with their first states and
// attributes and, with a ticker, starts the feature publisher (subscription
// "FeatureSendLoop", restarted after a crash). Once, after ConfigInit.
void InitFeatures(core::polytick::Ticker* ticker);

// Adds or replaces the function run when a significant change ends the
// agent. Safe from any thread; waits for good once a change is under way.
void SubscribeToSignificantChanges(std::string name, std::function<void()> f);
// Logs "restarting agent due to significant change: <reason>", runs every
// subscriber on a task of its own (a crash of one is swallowed), and exits
// with status 0 five seconds later. A second call waits for that exit.
// Callers start it on a task of their own.
[[noreturn]] void SignificantChange(std::string reason);

// The query identifiers whose sample text is kept although
// `disable-sampling-text` is on; filled by ConfigInit from
// `sample-text-whitelist`, read by the sample upload. Safe from any thread.
class SampleTextWhitelist {
 public:
  void Set(uint64_t id, bool allowed) {
    std::unique_lock<std::shared_mutex> l(mu_);
    ids_[id] = allowed;
  }
  // False for an identifier never set.
  bool Get(uint64_t id) const {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = ids_.find(id);
    return it != ids_.end() && it->second;
  }
  void ClearForTest() {
    std::unique_lock<std::shared_mutex> l(mu_);
    ids_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, bool> ids_;
};
// The process's one whitelist (the option of the same name is the text
// variable `sampleTextWhitelist`).
SampleTextWhitelist& TheSampleTextWhitelist();

// Starts, through GoRobust, the aggregator sender over `aggr-uri` and
// `aggr-bin-proto` with the agent name, the samples queue and the exited
// queue (which gets a token when the sender ends). Returns at once. The
// queues must live until the process ends.
void SendToAggregator(std::string agentName, base::Chan<core::telemetry::Sample>& samples,
                      base::Chan<int>* exited);

// Values ConfigInit derives for the query-sample road; fixed once it has
// returned:
// comment sampling: `query-comment-pattern` is not empty;
bool CommentSampling();
// the compiled `query-comment-pattern`; null when empty or "*";
const re2::RE2* CommentExpression();
// the security gateway's queries service; null unless `security-gateway` is
// set and neither sampling nor its text is disabled;
security_gateway::client::QueriesService* SecurityGatewayQueries();
// the filter of `query-whitelist-pattern` and `query-blacklist-pattern`;
// null before.
std::shared_ptr<queryagent::filter::pattern::PatternFilter> PatternFilter();
// the host tag syncer over the global ticker ("TagSyncer"); null before.
tags::Syncer* HostTagSyncer();
// The crash-restart limits GoRobust applies (from `robust-rate` and
// `robust-timeout`, each crash logged at WARN with its stack).
robustly::RunOptions FrameworkRunOptions();

// For tests: waits until every task GoRobust started has returned.
void JoinRobustTasksForTest();
// For tests: the marker, the switches, the features' handles, the
// whitelist and the significant-change subscribers back to their state at
// process start. The tag syncer goes too, so the global ticker must have
// stopped first (globals::ResetForTest).
void ResetForTest();

}  // namespace zq::agents::metricagent
