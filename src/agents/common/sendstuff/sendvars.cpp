/*
 * Collects changed variables into one map and reports it a few ticks after they arrive. A single
 * loop waits on the variables queue and on a ticker subscription: maps from the queue merge into
 * `pending` and arm the ticker, and a tick sends the batch. Success disarms the ticker and clears
 * the batch; failure leaves both as they are, so the armed long period brings the retry. The last
 * accepted values are shared across the process, while the batch and its counters are local to the
 * call.
 */
#include "agents/common/sendstuff/sendvars.h"

#include <mutex>
#include <optional>
#include <random>

#include "base/clock.h"
#include "base/errors.h"
#include "log/log.h"

namespace zq::agents::common::sendstuff {

namespace {

constexpr const char* kName = "SendVarsToAPI";
// How often a burst of changes may postpone the send.
constexpr int kMaxRearms = 10;
// The batch is logged whole in the burst message below this many names.
constexpr size_t kMaxLoggedNames = 50;

struct LastValues {
  std::mutex mu;
  std::map<std::string, std::string> values;
};

LastValues& Last() {
  static LastValues* last = new LastValues;  // never destroyed: tasks may outlive static destruction
  return *last;
}

// Unsubscribes however the task ends.
struct Unsubscriber {
  std::shared_ptr<core::polytick::Subscriber> sub;
  ~Unsubscriber() { sub->Unsubscribe(); }
};

}  // namespace

int64_t Intn(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64* gen = new std::mt19937_64(
      static_cast<uint64_t>(base::DefaultClock().Now().time_since_epoch().count()));
  base::Check(n > 0, "Intn: non-positive bound");
  // The engine changes state on each draw and is not thread-safe, so draws take turns.
  std::lock_guard<std::mutex> l(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(*gen);
}

void ResetLastValuesForTest() {
  LastValues& last = Last();
  std::lock_guard<std::mutex> l(last.mu);
  last.values.clear();
}

void SendVarsToAPI(base::Chan<Vars>& variables, api_client::Client& client, uint64_t hostID,
                   core::polytick::Ticker& ticker, bool skipUnchanged) {
  ApiVariablesClient vars(client);
  SendVarsToAPI(variables, vars, hostID, ticker, skipUnchanged, checkin::StartWithTimeout(kName, {}));
}

void SendVarsToAPI(base::Chan<Vars>& variables, VariablesClient& client, uint64_t hostID,
                   core::polytick::Ticker& ticker, bool skipUnchanged, std::shared_ptr<checkin::State> st,
                   const RandomFunc& intn) {
  // Locals are destroyed in reverse order, so the task unsubscribes first and checks out last,
  // whichever return it leaves by.
  checkin::ExitGuard exit(st);
  Unsubscriber unsub{ticker.Subscribe(kName)};
  core::polytick::Subscriber& sub = *unsub.sub;
  sub.SetPeriod(0, 0);  // no ticks until a change arms it

  Vars pending;
  int rearms = 0;
  bool hammered = false;
  bool queueOpen = true;

  base::Select sel;
  std::optional<Vars> changes;
  std::optional<base::WallTime> tick;
  const int kVars = sel.AddReceive(variables, &changes);
  sel.AddReceive(sub.C(), &tick);
  for (;;) {
    if (sel.Wait() == kVars) {
      if (!changes) {
        if (pending.empty()) return;
        queueOpen = false;  // the last batch still goes out
        // From here only the ticker can wake the loop; a failed send is retried on later ticks
        // until one succeeds or the ticker stops.
        sel.SetEnabled(kVars, false);
        continue;
      }
      bool changed = false;
      {
        LastValues& last = Last();
        std::lock_guard<std::mutex> l(last.mu);
        for (auto& [name, value] : *changes) {
          if (skipUnchanged) {
            auto it = last.values.find(name);
            if (it != last.values.end() && it->second == value) continue;
          }
          // Recorded when accepted, not when sent, and also when `skipUnchanged` is false.
          last.values[name] = value;
          pending[name] = value;
          changed = true;
        }
      }
      if (changed && rearms < kMaxRearms) {
        // True at the tenth change since the last send attempt, before it is counted.
        if (rearms == kMaxRearms - 1 && !hammered) {
          if (pending.size() < kMaxLoggedNames) {
            log::Printf("SendVarsToAPI hammered by %v", pending);
          } else {
            log::Printf("SendVarsToAPI hammered by %d vars", pending.size());
          }
          hammered = true;
        }
        // The 5th tick from now, then a long period in case the send fails;
        // the spread keeps many agents from retrying at the same second.
        int64_t r = intn(600);
        // With r = 7 the period is 307 ticks and starts at position 302, so the first tick comes
        // after 5 and the next one 307 later.
        sub.SetPeriod(r + 300, r + 295);
        ++rearms;
      }
      continue;
    }

    if (!tick) {  // the ticker stopped
      if (!pending.empty()) log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
      return;
    }
    if (!pending.empty()) {
      log::Printf("sending %d variables to API", pending.size());
      api_client::Reply r = client.ReportVariables(hostID, pending);
      if (!r.ok()) {
        st->Error("");
        log::Warnln("error sending variables:", r.error);
        // The period is left armed and `pending` kept; a zero count lets the next change bring the
        // retry forward even after a full burst.
        rearms = 0;
        continue;
      }
      // A reply with neither error nor response passes as sent.
      if (r.response && r.response->StatusCode != 200) {
        st->Error("");
        log::Warnln("error sending variables:", r.response->StatusCode, r.response->Status);
        rearms = 0;
        continue;
      }
    }
    sub.SetPeriod(0, 0);
    st->Ok();
    pending.clear();
    rearms = 0;
    if (!queueOpen) return;
  }
}

}  // namespace zq::agents::common::sendstuff
