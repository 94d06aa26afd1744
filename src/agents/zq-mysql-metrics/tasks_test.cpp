#include "agents/zq-mysql-metrics/tasks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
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

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
