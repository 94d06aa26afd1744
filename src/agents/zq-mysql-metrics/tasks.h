// The long-running tasks that start-up launches, each wrapping one worker:
// it takes the worker's ticker subscription and check-in, runs the worker,
// and on every way out does its wrap-up (closing queues and unsubscribing,
// in the row's order) and ends its check-in last, so that a stopped ticker
// finishes only once the task has left. What each task holds is one row of
// the task table (`taskRow`); runTask does what the row says.
//
//   metricagent::GoRobust("sendEvents", [&] { eventSender(global); });
//   runTask("getStatus", &global, nullptr, [&](TaskContext& c) { getStatus(..., *c.ticks, ...); });
//
// Tasks whose worker a later part of the agent brings are stand-ins: they
// hold the subscription the real task will hold (taking and dropping its
// ticks, so that no tick counts as missed) until the ticker ends it, and
// give back what the real task gives back; having no worker to report on,
// they leave the row's check-in out.
//
// Each function runs on the task that calls it and returns when the task is
// done; the tickers and queues passed in must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/common/atomicbool.h"
#include "api-client/records.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics {

// How a task holds its subscription on the ticker: one that delivers every
// tick, a dry one that delivers none (the ticker's finish still waits for
// it), or none of its own.
enum class Subscription { kNormal, kDry, kNone };
// How it checks in: "U" reports "Started" and "Exited" under the check-in
// name; "S" makes a check-in state for the worker (with `timeout`, or with
// `Start` when there is none) and exits it; "-" not at all.
enum class CheckinStyle { kUpdate, kState, kNone };
// Where the row's queues are closed: before or after it unsubscribes.
enum class WrapUp { kUnsubscribe, kCloseThenUnsubscribe, kUnsubscribeThenClose };

struct TaskRow {
  std::string_view name;  // the subscription's name
  Subscription subscription;
  CheckinStyle checkin;
  std::string_view checkinName;
  std::optional<base::Duration> timeout;  // of an "S" state; 0 is no watchdog
  WrapUp wrapUp;
};

// The row of the task whose subscription (or, without one, check-in) has
// this name; an internal failure for a name not in the table.
const TaskRow& taskRow(std::string_view name);

// What the worker gets: the tick queue of a normal subscription, the
// subscription itself, and the state of an "S" check-in.
struct TaskContext {
  base::Chan<base::WallTime>* ticks = nullptr;
  core::polytick::Subscriber* subscription = nullptr;
  std::shared_ptr<checkin::State> state;
};

// Runs the row's task on the calling task: check-in, subscription on
// `ticker` (or `taken`, taken by start-up), the worker, then on every way
// out `close` and the unsubscription in the row's order, and the check-in's
// end.
void runTask(std::string_view name, core::polytick::Ticker* ticker, std::shared_ptr<core::polytick::Subscriber> taken,
             const std::function<void(TaskContext&)>& worker, const std::function<void()>& close = {});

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
