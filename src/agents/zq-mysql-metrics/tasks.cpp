/*
 * Runs the program's periodic tasks from one table that says how each subscribes to a ticker,
 * checks in and cleans up. runTask looks up the row by name, and runRow sets up the check-in and
 * then the subscription, calls the worker on the current thread and undoes the setup through
 * destructors when the worker leaves. The functions after that bind single tasks to their workers
 * and queues. Only gcpTask does its own setup, because it needs another order of teardown. A
 * worker may use just those fields of its TaskContext that its row fills in.
 */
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
using S = Subscription;
using C = CheckinStyle;
using W = WrapUp;

// The periodic tasks, service tasks first, each group in start-up's order.
// Tasks whose worker keeps its own subscription and check-in (the variable
// reporter, the digest queue) have no row.
constexpr TaskRow kTasks[] = {
    // name                    subscription  check-in  check-in name               timeout  wrap-up
    {"SendLoop",                 S::kNormal, C::kNone,   "",                        {},      W::kUnsubscribe},
    {"GetMissedMultiticks",      S::kDry,    C::kUpdate, "sys.GetMissedMultiticks", {},      W::kUnsubscribe},
    {"GetApiTraffic",            S::kNormal, C::kState,  "GetApiTraffic",           0s,      W::kUnsubscribe},
    {"sendEvents",               S::kNormal, C::kUpdate, "sendEvents",              {},      W::kUnsubscribe},
    {"sendFaults",               S::kNormal, C::kUpdate, "sendFaults",              {},      W::kUnsubscribe},
    {"handleSamples",            S::kNone,   C::kState,  "handleSamples",           {},      W::kCloseThenUnsubscribe},
    {"sendQuerySamplesToAPI",    S::kNormal, C::kState,  "sendQuerySamplesToAPI",   0s,      W::kUnsubscribeThenClose},
    {"CloudTags",                S::kNormal, C::kNone,   "",                        {},      W::kCloseThenUnsubscribe},
    {"ProcessTags",              S::kNormal, C::kState,  "ProcessTags",             0s,      W::kUnsubscribe},
    {"StackDriver",              S::kDry,    C::kState,  "StackDriver",             360s,    W::kUnsubscribe},
    {"getStatus",                S::kNormal, C::kUpdate, "getStatus",               {},      W::kUnsubscribe},
    {"getInnodbMetrics",         S::kNormal, C::kUpdate, "getInnodbMetrics",        {},      W::kUnsubscribe},
    {"getVariables",             S::kNormal, C::kUpdate, "getVariables",            {},      W::kUnsubscribe},
    {"getOpenTables",            S::kNormal, C::kUpdate, "getOpenTables",           {},      W::kUnsubscribe},
    {"getInnodbStatus",          S::kNormal, C::kState,  "getInnodbStatus",         0s,      W::kUnsubscribe},
    {"getProcessList",           S::kDry,    C::kState,  "getProcessList",          0s,      W::kUnsubscribe},
    {"getSizeMetrics",           S::kNormal, C::kState,  "getSizeMetrics",          0s,      W::kCloseThenUnsubscribe},
    {"runReplicationChecks",     S::kNone,   C::kUpdate, "runReplicationChecks",    {},      W::kUnsubscribe},
    {"getMutexMetrics",          S::kNormal, C::kState,  "getMutexMetrics",         0s,      W::kUnsubscribe},
    {"getRowMetrics",            S::kNormal, C::kState,  "getRowMetrics",           0s,      W::kUnsubscribe},
    // The digest mode's tasks over events_statements_history_long.
    {"SampleStats",              S::kNormal, C::kNone,   "",                        {},      W::kUnsubscribe},
    {"SampleMetrics",            S::kNormal, C::kState,  "SampleMetrics",           {},      W::kUnsubscribe},
    {"getQueryMetricsHL",        S::kNormal, C::kState,  "getQueryMetricsHL",       {},      W::kCloseThenUnsubscribe},
};

// The row's wrap-up, on every way out of the worker: the queues and the
// subscription in the row's order.
class wrapUp {
 public:
  // The row and the close function are held by reference, so both must outlive this object. The
  // rows are static, and the close function belongs to the caller of runRow, which waits for the
  // worker.
  wrapUp(const TaskRow& row, std::shared_ptr<core::polytick::Subscriber> sub, const std::function<void()>& close)
      : row_(row), sub_(std::move(sub)), close_(close) {}
  // A destructor, so that it also runs when an exception unwinds through the worker. An empty
  // close function is skipped, and a row marked kUnsubscribe ignores close even if one is given.
  ~wrapUp() {
    if (row_.wrapUp == W::kCloseThenUnsubscribe && close_) close_();
    if (sub_) sub_->Unsubscribe();
    if (row_.wrapUp == W::kUnsubscribeThenClose && close_) close_();
  }
  wrapUp(const wrapUp&) = delete;
  wrapUp& operator=(const wrapUp&) = delete;

 private:
  const TaskRow& row_;
  std::shared_ptr<core::polytick::Subscriber> sub_;
  const std::function<void()>& close_;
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

// The row's task.
void runRow(const TaskRow& row, core::polytick::Ticker* ticker, std::shared_ptr<core::polytick::Subscriber> taken,
            const std::function<void(TaskContext&)>& worker, const std::function<void()>& close) {
  // The check-in is made first and so ended last.
  std::optional<updateCheckin> updates;
  // Locals are destroyed in reverse order: the wrap-up below goes first, and the check-in ends
  // after the queues are closed and the subscription is gone. Moving these declarations changes
  // that order.
  std::optional<checkin::ExitGuard> exit;
  TaskContext c;
  if (row.checkin == C::kUpdate) {
    updates.emplace(std::string(row.checkinName));
  } else if (row.checkin == C::kState) {
    // The timeout is an optional, so a row with 0s still takes the StartWithTimeout branch; only a
    // row with {} gets the plain Start.
    c.state = row.timeout ? checkin::StartWithTimeout(std::string(row.checkinName), *row.timeout)
                          : checkin::Start(std::string(row.checkinName));
    exit.emplace(c.state);
  }
  // A subscription handed in by the caller wins over the row's setting and the ticker, and is
  // unsubscribed here like one made here. Without one, a null ticker or a kNone row leaves sub
  // empty.
  std::shared_ptr<core::polytick::Subscriber> sub = std::move(taken);
  if (!sub && ticker && row.subscription != S::kNone) {
    sub = row.subscription == S::kDry ? ticker->DrySubscribe(std::string(row.name))
                                      : ticker->Subscribe(std::string(row.name));
  }
  wrapUp done(row, sub, close);
  c.subscription = sub.get();
  // The tick channel is set for normal subscriptions only. A worker on a kDry or kNone row finds a
  // null pointer here and must not dereference it. The raw pointers in the context stay valid
  // during the call because sub and the wrap-up both hold the subscriber.
  if (sub && row.subscription == S::kNormal) c.ticks = &sub->C();
  worker(c);
}

}  // namespace

// The name must match a row exactly. No value is returned after the failure call, so this relies
// on that call not coming back.
const TaskRow& taskRow(std::string_view name) {
  for (const TaskRow& row : kTasks) {
    if (row.name == name) return row;
  }
  base::Fail("no periodic task " + std::string(name));
}

void runTask(std::string_view name, core::polytick::Ticker* ticker, std::shared_ptr<core::polytick::Subscriber> taken,
             const std::function<void(TaskContext&)>& worker, const std::function<void()>& close) {
  runRow(taskRow(name), ticker, std::move(taken), worker, close);
}

void checkinSender(core::polytick::Ticker& global) {
  runTask("SendLoop", &global, nullptr,
          [](TaskContext& c) { checkin::SendLoop(metricagent::apiToken, dbagent::hostId, *c.ticks); });
}

// The row's subscription is dry, so the worker gets no tick channel and is handed the two tickers
// themselves instead.
void missedTickCounter(core::polytick::Ticker& global, core::polytick::Ticker& halfSec) {
  runTask("GetMissedMultiticks", &global, nullptr, [&](TaskContext&) {
    sys::GetMissedMultiticks(samplesQueue(), dbagent::hostId, kProgramName, {&global, &halfSec});
  });
}

void apiTraffic(core::polytick::Ticker& global) {
  runTask("GetApiTraffic", &global, nullptr, [](TaskContext& c) {
    sys::GetApiTraffic(samplesQueue(), dbagent::hostId, kProgramName, *c.ticks, *c.state);
  });
}

// For rows with a normal subscription only: the tick channel is dereferenced without a check.
void runTicked(core::polytick::Ticker& ticker, const std::string& name,
               const std::function<void(base::Chan<base::WallTime>& ticks)>& worker) {
  runTask(name, &ticker, nullptr, [&](TaskContext& c) { worker(*c.ticks); });
}

// Keeps the high-alert flag on for faultDuration after a fault. A fault merely notes the time of
// the latest tick; the flag changes on the next one. With a duration of 60 s and a fault after the
// tick at second 100, the flag is on through the tick at 160 and off at 161, and another fault in
// between starts the count afresh. The flag is overwritten on each tick, so a value set elsewhere
// lasts until the next one. The loop ends when the ticks are closed and leaves the flag as it
// stands.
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
        // A closed channel is ready at once on each wait, so leaving it enabled would make the
        // loop spin.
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
    // Tested before the flag is overwritten, so the message appears once, on the change from on to
    // off.
    if (!inPeriod && highAlert.Get()) log::Println("fault high-alert period ended");
    highAlert.Set(inPeriod);
    checkin::Update("sendFaults", checkin::kOK, "");
    lastTick = *tick;
  }
}

void faultForwarder(core::polytick::Ticker& global, base::Chan<api_client::Event>& faultsReceived) {
  runTask("sendFaults", &global, nullptr, [&](TaskContext& c) {
    forwardFaults(faultsReceived, *c.ticks, metricagent::faultDuration, HighAlert());
  });
}

void gcpTask(std::shared_ptr<core::polytick::Subscriber> sub, const base::Context& ctx, std::string projectID,
             std::string resourceID) {
  // Its own order: the check-in ends before the outcome is logged, the
  // subscription goes last.
  const TaskRow& row = taskRow("StackDriver");
  // Declared before the inner block, so it is destroyed after the logging and the cancel at the
  // end. The subscriber is used without a null check, so the caller has to pass a real one.
  struct unsubscribe {
    std::shared_ptr<core::polytick::Subscriber> sub;
    ~unsubscribe() { sub->Unsubscribe(); }
  } held{std::move(sub)};
  base::Error err;
  {
    // The inner block exists to end the check-in before the outcome is handled; err is declared
    // outside it to survive. The timeout is dereferenced unchecked, so the row must keep one.
    std::shared_ptr<checkin::State> state = checkin::StartWithTimeout(std::string(row.checkinName), *row.timeout);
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
  // Reached after failure and normal exit alike, so whoever shares this context is told that the
  // task is over.
  ctx.Cancel();
}

void registerThrottledEventTypes() {
  eventreporter::RegisterThrottledType("Database Connection Error");
  eventreporter::RegisterThrottledType("PERFORMANCE_SCHEMA configuration");
}

void eventSender(core::polytick::Ticker& global) {
  runTask("sendEvents", &global, nullptr, [](TaskContext& c) {
    // The client is local to the worker, so it lasts as long as ReportEvents runs and is gone
    // before the wrap-up unsubscribes.
    eventreporter::ApiEventClient client(*globals::ApiClient());
    eventreporter::ReportEvents(client, eventsQueue(), *c.ticks, metricagent::eventResendPeriod);
  });
}

void sampleHandler(base::Chan<std::shared_ptr<platform::mysql::Pool>>& explainDB,
                   base::Chan<std::shared_ptr<api_client::QuerySample>>& samples,
                   base::Chan<std::shared_ptr<api_client::QuerySample>>& explained,
                   base::Chan<int>& handleSamplesExited) {
  // The row has no subscription, hence the null ticker, and its wrap-up calls the second function
  // on the way out. The explained queue is closed before the exit signal, so a receiver that sees
  // the signal finds that queue already closed.
  runTask(
      "handleSamples", nullptr, nullptr,
      [&](TaskContext&) { handleSamples(theExplainState(), explainDB, samples, explained, eventsQueue()); },
      [&] {
        explained.Close();
        handleSamplesExited.Close();
      });
}

// Feeds the sender straight from the query samples queue, with no explain step in between. As
// sampleHandler isn't involved on this path, the exit signal is closed by the callback given to
// the sender.
void directSampleSender(core::polytick::Ticker& global, base::Chan<int>& handleSamplesExited, bool onHost) {
  sampleSender(global, querySamplesQueue(), onHost, [&] { handleSamplesExited.Close(); });
}

}  // namespace zq::agents::zq_mysql_metrics
