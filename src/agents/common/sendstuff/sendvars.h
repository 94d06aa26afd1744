// Changed server variables to the service, in batches.
//
// The variable checker puts maps of changed variables (name -> value) on the
// variables queue (capacity 10); `SendVarsToAPI`, on its own task, merges
// them into one pending batch and sends it with ReportVariables five ticks
// of the global ticker after the last change, so that a burst of changes
// goes out as one request:
//
//   base::Chan<sendstuff::Vars> vars(sendstuff::kVariablesQueueCapacity);
//   base::Task t = base::Spawn("SendVarsToAPI", [&] {
//     sendstuff::SendVarsToAPI(vars, client, hostID, globalTicker, false);
//   });
//
// Each change postpones the send by five ticks, up to ten times; the tenth
// logs "SendVarsToAPI hammered by ..." once in the task's life, and later
// changes join the batch without postponing it. A send that fails (an error,
// or any status but 200) keeps the whole batch and is tried again at the
// next tick of the long period armed with it (300 to 899 ticks later), or
// five ticks after the next change. The task ends when the ticker stops
// (an unsent batch is lost, with a warning) or when the queue closes and
// nothing is left to send.
//
// Threads: the pending batch and counters belong to the task. The map of
// last values is process-wide, under its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"

namespace zq::agents::common::sendstuff {

using Vars = std::map<std::string, std::string>;
inline constexpr size_t kVariablesQueueCapacity = 10;

// Where batches go.
class VariablesClient {
 public:
  virtual ~VariablesClient() = default;
  virtual api_client::Reply ReportVariables(uint64_t host, const Vars& vars) = 0;
};

// The hosts endpoint of the service's API client.
class ApiVariablesClient final : public VariablesClient {
 public:
  explicit ApiVariablesClient(api_client::Client& client) : client_(client) {}
  api_client::Reply ReportVariables(uint64_t host, const Vars& vars) override {
    return client_.Hosts.ReportVariables(host, vars);
  }

 private:
  api_client::Client& client_;
};

// A uniform draw from 0 .. n-1.
using RandomFunc = std::function<int64_t(int64_t n)>;
// The process-wide pseudo-random generator, seeded from the clock on first
// use. Safe from any thread.
int64_t Intn(int64_t n);

// Checks in as "SendVarsToAPI" and subscribes to the ticker under that name.
// With `skipUnchanged`, a value equal to the last one accepted for its name
// is not a change (the agent passes false).
void SendVarsToAPI(base::Chan<Vars>& variables, api_client::Client& client, uint64_t hostID,
                   core::polytick::Ticker& ticker, bool skipUnchanged);

// The same with its collaborators given: the check-in handle (which it
// exits at the end) and the random draw.
void SendVarsToAPI(base::Chan<Vars>& variables, VariablesClient& client, uint64_t hostID,
                   core::polytick::Ticker& ticker, bool skipUnchanged, std::shared_ptr<checkin::State> checkin,
                   const RandomFunc& intn = Intn);

// For tests: forgets the last values.
void ResetLastValuesForTest();

}  // namespace zq::agents::common::sendstuff
