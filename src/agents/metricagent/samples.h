// The framework's end of the query-sample road: the intake of the samples
// that the query-capture agent streams over the link, and the upload that
// once per tick takes everything queued, applies the sampling switches and
// the text rules, hands texts and plans to the security gateway when one is
// configured, and posts the batch to the service.
//
//   CtsChannels link = ConnectToSniffer({GetMetricAgentDataSenderFunc(records), sampleReader});
//   // sampleReader: CollectQuerySamples(conn, queue, /*block=*/false, nullptr); return kCommRestart;
//   SendQuerySamplesToAPI(explained, &sub->C(), *state);   // on its own task
//
// The intake never waits for room in a full queue (it counts what it
// discards); the upload never waits on the queue. Texts longer than
// `max-important-sample-length` are cut to it at the intake, so the queue's
// memory stays bounded. A text that may carry a password (by the check the
// agent core sets) is never posted or handed to the gateway.
//
// Threads: the intake runs on the link's handler task, the upload on its own
// task; they share samples only through the queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/agentcomm.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/sync.h"
#include "security-gateway/client/client.h"

namespace zq::agents::metricagent {

using QuerySampleQueue = base::Chan<std::shared_ptr<api_client::QuerySample>>;

// The exit request and exit completion of a running link.
struct CtsChannels {
  std::shared_ptr<common::MulticloseChan> exitRequest;
  std::shared_ptr<common::MulticloseChan> exitCompleted;
};

// The link's socket: "ipc" in the directory "<agent name>_<host id>" under
// `run-dir`.
std::string SnifferSocketPath();

// Opens the query-capture link in passive mode on SnifferSocketPath (check-in
// "connectToSniffer"), its tasks started through GoRobust, running the
// handlers on each accepted connection. Returns at once.
CtsChannels ConnectToSniffer(std::vector<common::CommFunc> handlers);

// Sees each accepted sample before it is queued.
using SampleObserver = std::function<void(const api_client::QuerySample&)>;

// The intake of one connection (check-in "collectQuerySamples"): returns at
// the end of the stream or on the first record that does not decode. With
// `block` it waits for room in the queue, else a full queue discards.
void CollectQuerySamples(common::Conn& conn, QuerySampleQueue& queue, bool block, const SampleObserver& observer);

// The upload loop: one pass per tick (a null `ticks` waits for ever) and a
// last pass once the tick queue or the queue is closed. Posts through the
// process's API client.
void SendQuerySamplesToAPI(QuerySampleQueue& queue, base::Chan<base::WallTime>* ticks, checkin::State& state);
void SendQuerySamplesToAPI(QuerySampleQueue& queue, base::Chan<base::WallTime>* ticks, checkin::State& state,
                           api_client::Client& client);

// Whether a statement's text may carry a password; set by the agent core
// before the upload starts. None set: no text is judged sensitive.
using SensitiveTextCheck = std::function<bool(std::string_view text)>;
void SetSensitiveTextCheck(SensitiveTextCheck check);

// ---- The steps, for tests ---------------------------------------------------

// Whether sampling is off: "disable-sampling" and the dynamic switch off.
bool SamplingOff();

enum class TakeStatus { kNothingReady, kClosed, kDropped, kKept };
// Takes one sample without waiting and judges it.
std::pair<TakeStatus, std::shared_ptr<api_client::QuerySample>> tryGetSample(QuerySampleQueue& queue);

// Moves texts, plans and plan errors of the batch to the gateway and leaves
// "ZQSG:<id>" references in their place. Nothing happens without a gateway.
void preProcessSecGwSamples(std::vector<std::shared_ptr<api_client::QuerySample>>& batch,
                            security_gateway::client::QueriesService* gateway);

}  // namespace zq::agents::metricagent
