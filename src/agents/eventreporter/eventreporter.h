// The agent's one sender of events to the service.
//
// Tasks raise events with `SendEvent`, which never blocks: it puts a copy on
// the events queue (capacity 40, made by the agent core) or, when the queue
// is full, loses the event with a debug line. One task runs `ReportEvents`,
// subscribed to the global ticker, and posts each event:
//
//   eventreporter::RegisterThrottledType("Database Connection Error");  // before the reporter starts
//   eventreporter::ApiEventClient client(apiClient);
//   base::Task t = base::Spawn("sendEvents", [&] {
//     eventreporter::ReportEvents(client, events, sub->C(), resendPeriod);
//   });
//   ...
//   eventreporter::SendEvent(&events, ev);   // from any task
//
// Events of ordinary types are posted at once, in the order taken. A
// throttled type's latest event is held until the next tick and posted only
// when the type was last posted more than the resend period before that
// tick; otherwise it is dropped. A durable type's event that fails to be
// posted is retried every 60 seconds by a scheduler task (only the latest
// failed event per type is kept) until the service takes it or the reporter
// ends.
//
// Threads: SendEvent from any task. The type sets are filled before
// ReportEvents starts (a durable type registered later fails the reporter
// when its first event arrives). ReportEvents runs on one task and returns
// when the ticks channel closes, after its scheduler task (when it started
// one) has ended; events still queued then are not read.
#pragma once

#include <string>

#include "api-client/client.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/sync.h"

namespace zq::agents::eventreporter {

// How often the scheduler retries durable events that failed.
inline constexpr base::Duration kDurableRetryPeriod = std::chrono::seconds(60);
// The capacity of the events queue the agent core makes.
inline constexpr size_t kEventsQueueCapacity = 40;

// Where events are posted.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // May fill in defaults of the record (the service client sets the group).
  virtual api_client::Reply Create(api_client::Event& event) = 0;
};

// The events endpoint of the service's API client.
class ApiEventClient final : public EventClient {
 public:
  explicit ApiEventClient(api_client::Client& client) : client_(client) {}
  api_client::Reply Create(api_client::Event& event) override { return client_.Events.Create(event); }

 private:
  api_client::Client& client_;
};

// False when there is no queue, or it is full (then with the debug line
// "Unable to send event - events channel full."); the event is then lost.
bool SendEvent(base::Chan<api_client::Event>* queue, const api_client::Event& event);

void RegisterThrottledType(const std::string& type);
void RegisterDurableType(const std::string& type);
// For tests: empties both sets.
void ResetTypesForTest();

// Runs until `ticks` closes, then fires `done` when given. The durable
// scheduler's retry timer runs on `clock`.
void ReportEvents(EventClient& client, base::Chan<api_client::Event>& events, base::Chan<base::WallTime>& ticks,
                  base::Duration resendPeriod, base::Signal* done = nullptr,
                  base::Clock& clock = base::DefaultClock());

}  // namespace zq::agents::eventreporter
