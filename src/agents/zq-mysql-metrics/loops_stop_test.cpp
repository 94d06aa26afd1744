// The loops' waits for room on the events and variables queues end when
// their ticks end: the ticker has stopped, and the readers with it.
#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/checkers.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/status.h"
#include "agents/zq-mysql-metrics/variables.h"
#include "tests/fakes/recorded_db/recorded_db.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using tests::NameValues;

// Raises one event per reading.
class oneEvent final : public EventDetector {
 public:
  std::vector<api_client::Event> DetectEvent(Ts t, const ChangeMap&, core::telemetry::Sample*) override {
    api_client::Event e;
    e.Start = t;
    return {e};
  }
};

class LoopStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCheckerStateForTest();
    checkin::ResetForTest();
    LoopDetectors d;
    d.status = [](EventsQueue&) {
      DetectorList l;
      l.push_back(std::make_unique<oneEvent>());
      return l;
    };
    d.variables = [] {
      DetectorList l;
      l.push_back(std::make_unique<oneEvent>());
      return l;
    };
    SetLoopDetectors(d);
    full.Send(api_client::Event{});
  }
  void TearDown() override {
    ResetCheckerStateForTest();
    checkin::ResetForTest();
  }
  // Ticks at the seconds, then the end of the ticks, all queued before the
  // loop runs on the caller's thread: it must return.
  void tickThenStop(std::initializer_list<Ts> seconds) {
    for (Ts t : seconds) ticks.Send(core::ts::Time(t));
    ticks.Close();
  }

  std::shared_ptr<tests::RecordedDb> db = std::make_shared<tests::RecordedDb>();
  EventsQueue full{1};  // its reader is gone: one event fills it
  SamplesQueue samples{10};
  TickChannel ticks{10};
};

TEST_F(LoopStop, AFullEventsQueueDoesNotHoldUpTheStatusLoop) {
  db->Answer(kStatusStatement, NameValues({{"Uptime", "10"}}));
  SetStatusChecker(std::make_shared<MySQLStatus>(db, &full));
  tests::LogCapture logs(log::kDebug, true);
  tickThenStop({100, 101});
  EventsQueue faults(5);
  getStatus(samples, full, faults, ticks, false, platform::mysql::Pool());
  EXPECT_EQ(samples.size(), 1u);  // the first tick's; the second was let go
  EXPECT_EQ(logs.Count("[DEBUG] the ticker stopped; dropping an event"), 1u);
}

TEST_F(LoopStop, FullQueuesDoNotHoldUpTheVariablesLoop) {
  db->Answer(kVariablesStatement, NameValues({{"max_connections", "151"}}));
  SetVariablesChecker(std::make_shared<MySQLVariables>(db, &full, 1));
  VarsQueue vars(1);
  vars.Send(common::sendstuff::Vars{});
  tests::LogCapture logs(log::kDebug, true);
  tickThenStop({100});
  getVariables(vars, full, samples, ticks, platform::mysql::Pool(), nullptr);
  EXPECT_EQ(logs.Count("[DEBUG] the ticker stopped; dropping the changed variables"), 1u);
  EXPECT_EQ(logs.Count("[DEBUG] the ticker stopped; dropping an event"), 1u);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
