#include "agents/zq-mysql-metrics/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "base/task.h"
#include "core/polytick/ticker.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

// Records every value the forwarder stores.
class recordingBool final : public common::AtomicBool {
 public:
  bool Get() const override {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  bool Set(bool v) override {
    std::lock_guard<std::mutex> l(mu_);
    bool old = value_;
    value_ = v;
    history_.push_back(v);
    return old;
  }
  std::vector<bool> History() const {
    std::lock_guard<std::mutex> l(mu_);
    return history_;
  }

 private:
  mutable std::mutex mu_;
  bool value_ = false;
  std::vector<bool> history_;
};

// One input of the forwarder: a tick at that second, or a fault (-1).
constexpr int kFault = -1;

TEST(FaultForwarder, OpensTheHighAlertPeriodFromTheTickBeforeTheFault) {
  struct Case {
    const char* name;
    std::vector<int> inputs;
    std::vector<bool> flags;  // the flag after each tick
    size_t endedLines;
  };
  const Case cases[] = {
      {"a fault covers fault-duration after the tick before it",
       {100, kFault, 101, 114, 115, 116, 117},
       {false, true, true, true, false, false},
       1},
      {"a second fault moves the start to the latest tick",
       {100, kFault, 101, 110, kFault, 111, 125, 126},
       {false, true, true, true, true, false},
       1},
      {"a fault before the first tick opens nothing", {kFault, 100, 101}, {false, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture logs(4);
    base::Chan<api_client::Event> faults(0);
    base::Chan<base::WallTime> ticks(0);
    recordingBool flag;
    base::Task forwarder = base::Spawn("sendFaults", [&] { forwardFaults(faults, ticks, 15s, flag); });
    for (int in : c.inputs) {
      // Hand-overs: each input is taken before the next is offered, so the
      // forwarder sees them in this order.
      if (in == kFault) {
        faults.Send(api_client::Event{});
      } else {
        ticks.Send(base::WallTime(std::chrono::seconds(1800000000 + in)));
      }
    }
    ticks.Close();
    forwarder.Join();
    EXPECT_EQ(flag.History(), c.flags);
    EXPECT_EQ(logs.Count("fault high-alert period ended"), c.endedLines);
  }
}

// The check-in state of `name` in the task table, "" when it has none.
std::string checkinOf(const std::string& name) {
  for (const auto& t : checkin::TasksForTest()) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

bool holds(core::polytick::Ticker& ticker, const std::string& name) { return ticker.DroppedDetails().count(name) > 0; }

// Each kind of row: what the worker is given, what the task table shows
// while it runs and after, and where the queues close against the
// unsubscription.
TEST(TaskWrapper, EachRowSubscribesChecksInAndWrapsUpInItsOrder) {
  struct Case {
    const char* name;
    bool ticks;               // a tick queue for the worker
    bool state;               // a check-in state for the worker
    const char* checkinName;  // "" for none
    bool subscribed;          // the ticker holds the name while the worker runs
    const char* close;        // the queues close "before" or "after" the unsubscription, or "never"
  };
  const Case cases[] = {
      {"getStatus", true, false, "getStatus", true, "never"},
      {"GetMissedMultiticks", false, false, "sys.GetMissedMultiticks", true, "never"},
      {"getProcessList", false, true, "getProcessList", true, "never"},
      {"handleSamples", false, true, "handleSamples", false, "after"},
      {"getSizeMetrics", true, true, "getSizeMetrics", true, "before"},
      {"sendQuerySamplesToAPI", true, true, "sendQuerySamplesToAPI", true, "after"},
      {"SendLoop", true, false, "", true, "never"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkin::ResetForTest();
    std::unique_ptr<core::polytick::ManualTicker> ticker = core::polytick::NewManual();
    bool gotTicks = false, gotState = false, heldWhileRunning = false;
    std::string closed = "never";
    std::string runningState;
    runTask(
        c.name, ticker.get(), nullptr,
        [&](TaskContext& ctx) {
          gotTicks = ctx.ticks != nullptr;
          gotState = ctx.state != nullptr;
          heldWhileRunning = holds(*ticker, c.name);
          runningState = checkinOf(c.checkinName);
        },
        [&] { closed = holds(*ticker, c.name) ? "before" : "after"; });
    EXPECT_EQ(gotTicks, c.ticks);
    EXPECT_EQ(gotState, c.state);
    EXPECT_EQ(heldWhileRunning, c.subscribed);
    EXPECT_EQ(closed, c.close);
    EXPECT_FALSE(holds(*ticker, c.name));
    EXPECT_EQ(runningState, *c.checkinName ? "Started" : "");
    if (*c.checkinName) {
      EXPECT_THAT(checkinOf(c.checkinName), testing::StartsWith("Exited"));
    } else {
      EXPECT_EQ(checkinOf(c.checkinName), "");
    }
  }
  checkin::ResetForTest();
}

TEST(TaskWrapper, TheWrapUpRunsWhenTheWorkerFails) {
  checkin::ResetForTest();
  std::unique_ptr<core::polytick::ManualTicker> ticker = core::polytick::NewManual();
  bool closed = false;
  EXPECT_THROW(runTask(
                   "getSizeMetrics", ticker.get(), nullptr, [](TaskContext&) { throw std::runtime_error("broke"); },
                   [&] { closed = true; }),
               std::runtime_error);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(holds(*ticker, "getSizeMetrics"));
  EXPECT_THAT(checkinOf("getSizeMetrics"), testing::StartsWith("Exited"));
  checkin::ResetForTest();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
