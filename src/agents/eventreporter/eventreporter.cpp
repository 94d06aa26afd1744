#include "agents/eventreporter/eventreporter.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/task.h"
#include "log/log.h"

namespace zq::agents::eventreporter {

namespace {

using api_client::Event;

struct TypeSets {
  std::mutex mu;
  std::set<std::string, std::less<>> throttled;
  std::set<std::string, std::less<>> durable;
};

TypeSets& Types() {
  static TypeSets* sets = new TypeSets;  // never destroyed: tasks may outlive static destruction
  return *sets;
}

bool IsThrottled(const std::string& type) {
  TypeSets& t = Types();
  std::lock_guard<std::mutex> l(t.mu);
  return t.throttled.count(type) != 0;
}

bool IsDurable(const std::string& type) {
  TypeSets& t = Types();
  std::lock_guard<std::mutex> l(t.mu);
  return t.durable.count(type) != 0;
}

bool AnyDurable() {
  TypeSets& t = Types();
  std::lock_guard<std::mutex> l(t.mu);
  return !t.durable.empty();
}

// The record goes to the client as a copy: the client may fill in defaults,
// and a durable event is kept for retries as it was raised.
bool sendEventToAPI(EventClient& client, const Event& event) {
  Event e = event;
  api_client::Reply r = client.Create(e);
  if (!r.ok()) {
    log::Warnln("error sending event to API:", r.error);
    return false;
  }
  log::Printf("created event %s/%d (%s)", e.UUID, e.Start, e.Type);
  return true;
}

// Retries failed durable events every period until the queue closes.
void scheduleEventDurable(EventClient& client, base::Chan<Event>& durable, base::Duration period,
                          base::Signal& stop, base::Clock& clock) {
  std::map<std::string, Event> failed;
  base::PeriodicTimer retry(period, clock);
  base::Select sel;
  std::optional<Event> ev;
  std::optional<base::WallTime> tick;
  const int kEvent = sel.AddReceive(durable, &ev);
  sel.AddReceive(retry.C(), &tick);
  for (;;) {
    if (sel.Wait() == kEvent) {
      if (!ev) break;  // closed
      if (!sendEventToAPI(client, *ev)) failed.insert_or_assign(ev->Type, std::move(*ev));
      continue;
    }
    for (auto it = failed.begin(); it != failed.end();) {
      it = sendEventToAPI(client, it->second) ? failed.erase(it) : std::next(it);
    }
  }
  retry.Stop();
  stop.Fire();
}

// The latest event of one throttled type since the last tick.
struct eventReport {
  std::optional<Event> event;
  base::WallTime lastSent{};  // the zero time when never sent
};

}  // namespace

bool SendEvent(base::Chan<Event>* queue, const Event& event) {
  if (queue == nullptr) return false;
  if (queue->TrySend(event)) return true;
  log::Debugln("Unable to send event - events channel full.");
  return false;
}

void RegisterThrottledType(const std::string& type) {
  TypeSets& t = Types();
  std::lock_guard<std::mutex> l(t.mu);
  t.throttled.insert(type);
}

void RegisterDurableType(const std::string& type) {
  TypeSets& t = Types();
  std::lock_guard<std::mutex> l(t.mu);
  t.durable.insert(type);
}

void ResetTypesForTest() {
  TypeSets& t = Types();
  std::lock_guard<std::mutex> l(t.mu);
  t.throttled.clear();
  t.durable.clear();
}

void ReportEvents(EventClient& client, base::Chan<Event>& events, base::Chan<base::WallTime>& ticks,
                  base::Duration resendPeriod, base::Signal* done, base::Clock& clock) {
  std::optional<base::Chan<Event>> durable;
  base::Signal durableStopped;
  base::Task scheduler;
  if (AnyDurable()) {
    durable.emplace(1);
    scheduler = base::Spawn("scheduleEventDur", [&] {
      scheduleEventDurable(client, *durable, kDurableRetryPeriod, durableStopped, clock);
    });
  }

  // Durable events go to the scheduler, which sends them; others are sent here.
  auto dispatch = [&](Event e) {
    if (IsDurable(e.Type)) {
      if (!durable) base::Fail("Event registered after ReportEvents");
      durable->Send(std::move(e));
    } else {
      sendEventToAPI(client, e);
    }
  };

  std::map<std::string, eventReport> reports;
  base::Select sel;
  std::optional<Event> ev;
  std::optional<base::WallTime> tick;
  const int kEvent = sel.AddReceive(events, &ev);
  const int kTick = sel.AddReceive(ticks, &tick);
  for (;;) {
    int k = sel.Wait();
    if (k == kEvent) {
      if (!ev) {
        sel.SetEnabled(kEvent, false);  // closed: ticks only from now on
        continue;
      }
      if (IsThrottled(ev->Type)) {
        reports[ev->Type].event = std::move(*ev);
      } else if (IsDurable(ev->Type)) {
        dispatch(std::move(*ev));
      } else {
        sendEventToAPI(client, *ev);
      }
      continue;
    }
    if (k != kTick) continue;
    if (!tick) break;  // the ticker stopped
    for (auto& [type, report] : reports) {
      if (!report.event) continue;
      if (*tick - report.lastSent > resendPeriod) {
        dispatch(std::move(*report.event));
        report.lastSent = *tick;
      }
      report.event.reset();  // not due: dropped for good
    }
  }

  // Held events go out at shutdown whatever their type's last send.
  for (auto& [type, report] : reports) {
    if (report.event) dispatch(std::move(*report.event));
  }
  if (durable) {
    durable->Close();
    durableStopped.Wait();
    scheduler.Join();
  }
  if (done) done->Fire();
}

}  // namespace zq::agents::eventreporter
