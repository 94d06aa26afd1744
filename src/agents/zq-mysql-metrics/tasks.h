// The long-running tasks that start-up launches, each wrapping one worker:
// it takes the worker's ticker subscription and check-in, runs the worker,
// and on every way out unsubscribes and ends its check-in, in that order,
// so that a stopped ticker finishes only once the task has left.
//
//   metricagent::GoRobust("sendEvents", [&] { eventSender(global); });
//
// Tasks whose worker a later part of the agent brings are stand-ins: they
// hold the subscription the real task will hold (taking and dropping its
// ticks, so that no tick counts as missed) until the ticker ends it, and
// give back what the real task gives back.
//
// Each function runs on the task that calls it and returns when the task is
// done; the tickers and queues passed in must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agents/common/atomicbool.h"
#include "api-client/records.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics {

// The check-in sender: the task table to the service, on "SendLoop".
void checkinSender(core::polytick::Ticker& global);
// The missed-tick counter over both tickers, on a dry "GetMissedMultiticks".
void missedTickCounter(core::polytick::Ticker& global, core::polytick::Ticker& halfSec);
// The API traffic figures, on "GetApiTraffic".
void apiTraffic(core::polytick::Ticker& global);
// The event sender on "sendEvents"; the throttled types are registered by
// registerThrottledEventTypes before it starts.
void registerThrottledEventTypes();
void eventSender(core::polytick::Ticker& global);

// A collector task of check-in style "U" on the global ticker: reports
// "Started" under `name`, subscribes under the same name, runs the worker on
// the tick queue, then unsubscribes and reports "Exited".
void runTicked(core::polytick::Ticker& ticker, const std::string& name,
               const std::function<void(base::Chan<base::WallTime>& ticks)>& worker);

// The fault forwarder on "sendFaults": a fault that another agent of the
// host recorded (from `faultsReceived`) opens the high-alert period, which
// covers every tick up to `faultDuration` after the tick before the fault.
// Sets `highAlert` on each tick, logs "fault high-alert period ended" when
// the period closes, and checks in "OK" on every tick. Returns when the tick
// queue is closed.
void forwardFaults(base::Chan<api_client::Event>& faultsReceived, base::Chan<base::WallTime>& ticks,
                   base::Duration faultDuration, common::AtomicBool& highAlert);
void faultForwarder(core::polytick::Ticker& global, base::Chan<api_client::Event>& faultsReceived);

// The Cloud Monitoring task on its dry "StackDriver" subscription: check-in
// "StackDriver" (360 s time-out) mirrored by the "GCP Metrics" feature, the
// collection until it fails or `ctx` is cancelled, then the context
// cancelled and the subscription given up.
void gcpTask(std::shared_ptr<core::polytick::Subscriber> sub, const base::Context& ctx, std::string projectID,
             std::string resourceID);

// Stand-ins. A subscription taken here, or handed over already taken, is
// held until the ticker closes it.
void holdSubscription(core::polytick::Ticker& ticker, const std::string& name);
void holdTakenSubscription(std::shared_ptr<core::polytick::Subscriber> sub);
// A dry subscription is held until the ticker stops.
void holdDrySubscription(core::polytick::Ticker& ticker, const std::string& name);
void holdTakenDrySubscription(core::polytick::Ticker& ticker, std::shared_ptr<core::polytick::Subscriber> sub);

// The sample handler on its check-in "handleSamples": the EXPLAIN stage
// from the query samples to `explained` until the query samples are closed,
// then closes `explained` and then `handleSamplesExited`.
void sampleHandler(base::Chan<std::shared_ptr<platform::mysql::Pool>>& explainDB,
                   base::Chan<std::shared_ptr<api_client::QuerySample>>& samples,
                   base::Chan<std::shared_ptr<api_client::QuerySample>>& explained,
                   base::Chan<int>& handleSamplesExited);
// The direct sample sender: the upload of the query samples (sampleSender in
// samples.h), then closes `handleSamplesExited`.
void directSampleSender(core::polytick::Ticker& global, base::Chan<int>& handleSamplesExited, bool onHost);

}  // namespace zq::agents::zq_mysql_metrics
