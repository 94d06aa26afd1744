#include "agents/sys/missed_multiticks.h"

#include <gtest/gtest.h>

#include "base/task.h"

namespace zq::agents::sys {
namespace {

using core::telemetry::Sample;
using core::telemetry::Specimen;

constexpr const char* kP = "agents.zq_mysql_metrics.";

// A ticker whose drop counts and stop state the test writes by hand.
class HandTicker final : public core::polytick::Ticker {
 public:
  int64_t dropped = 0;
  std::map<std::string, int64_t> details;
  bool stopped = false;

  int64_t Dropped() override { return dropped; }
  std::map<std::string, int64_t> DroppedDetails() override { return details; }
  bool Stopped() override { return stopped; }

  std::shared_ptr<core::polytick::Subscriber> DrySubscribe(const std::string&) override { return nullptr; }
  base::Signal& FinishCh() override { return signal_; }
  bool IsSubscribed(const std::string&) override { return false; }
  void Stop() override { stopped = true; }
  base::Signal& StopCh() override { return signal_; }
  std::shared_ptr<core::polytick::Subscriber> Subscribe(const std::string&) override { return nullptr; }
  Ticker& WithContext(const base::Context&) override { return *this; }

 private:
  base::Signal signal_;
};

std::map<std::string, Specimen> Points(const Sample& s) { return {s.Points.begin(), s.Points.end()}; }

Specimen Total(double v) { return {std::string(kP) + "dropped_ticks", v, 'd'}; }
Specimen Sub(const std::string& n, double v) { return {std::string(kP) + n + ".dropped_ticks", v, 'g'}; }

std::map<std::string, Specimen> Want(std::initializer_list<Specimen> l) {
  std::map<std::string, Specimen> m;
  for (const auto& s : l) m[s.Name] = s;
  return m;
}

TEST(MissedMultiticks, ReportsSubscriptionsOnlyInASecondTheirClockChanged) {
  HandTicker global, half;
  MissedMultiticks missed(5, "zq-mysql-metrics", {&global, &half});

  auto s = missed.Check(100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 5u);
  EXPECT_EQ(s->Timestamp, 100u);
  EXPECT_EQ(Points(*s), Want({Total(0)}));

  // Zero counts and the clock's own "ticker" entry never yield an entry, nor
  // does a name that scrubs to nothing.
  global.dropped = 3;
  global.details = {{"StatusTask", 2}, {"Idle", 0}, {"ticker", 3}, {"!!!", 1}};
  s = missed.Check(101);
  EXPECT_EQ(Points(*s), Want({Total(3), Sub("statustask", 2)}));

  // Same total as last time: only the sum.
  s = missed.Check(102);
  EXPECT_EQ(Points(*s), Want({Total(3)}));

  // A later clock's subscription of the same scrubbed name replaces the
  // earlier clock's entry.
  global.dropped = 4;
  global.details = {{"StatusTask", 4}, {"ticker", 4}};
  half.dropped = 1;
  half.details = {{"status-task", 1}, {"ticker", 1}};
  s = missed.Check(103);
  EXPECT_EQ(Points(*s), Want({Total(5), Sub("statustask", 4), Sub("status_task", 1)}));
  half.details = {{"statustask", 1}, {"ticker", 1}};
  half.dropped = 2;
  global.dropped = 5;
  s = missed.Check(104);
  EXPECT_EQ(Points(*s), Want({Total(7), Sub("statustask", 1)}));
}

TEST(MissedMultiticks, AStoppedClockStillCountsUntilTheLastOneStops) {
  HandTicker global, half;
  MissedMultiticks missed(1, "zq-mysql-metrics", {&global, &half});
  half.dropped = 2;
  half.details = {{"a", 2}};
  half.stopped = true;
  // Seen stopped now: its change of this second is still reported.
  auto s = missed.Check(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s), Want({Total(2), Sub("a", 2)}));
  EXPECT_FALSE(missed.Done());

  // Once marked stopped it is no longer looked at, but its total counts.
  half.dropped = 9;
  half.details = {{"a", 9}};
  global.dropped = 1;
  global.details = {{"b", 1}};
  s = missed.Check(2);
  EXPECT_EQ(Points(*s), Want({Total(10), Sub("b", 1)}));

  global.stopped = true;
  EXPECT_FALSE(missed.Check(3));
  EXPECT_TRUE(missed.Done());
  EXPECT_FALSE(missed.Check(4));
}

TEST(GetMissedMultiticks, ReportsEverySecondOfItsOwnTimerUntilEveryClockStopped) {
  base::FakeClock clock;
  auto global = core::polytick::NewManual();
  auto half = core::polytick::NewManual();
  // Two ticks to a subscription that never takes them: the second drops the first.
  auto sub = global->Subscribe("StatusTask");
  sub->C();
  global->Deliver(clock.Now());
  global->Deliver(clock.Now());
  ASSERT_EQ(global->Dropped(), 1);

  base::Chan<Sample> samples(10);
  base::Task task = base::Spawn("GetMissedMultiticks", [&] {
    GetMissedMultiticks(samples, 9, "zq-mysql-metrics", {global.get(), half.get()}, clock);
  });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::seconds(1));
  auto s = samples.Receive();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, core::ts::FromTime(clock.Now()));
  EXPECT_EQ(Points(*s), Want({Total(1), Sub("statustask", 1)}));

  global->Stop();
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::seconds(1));
  s = samples.Receive();
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s), Want({Total(1)}));

  half->Stop();
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::seconds(1));
  task.Join();
  EXPECT_EQ(samples.size(), 0u);
  sub->Unsubscribe();
}

TEST(GetMissedMultiticks, ReturnsAtOnceWithNoClocks) {
  base::FakeClock clock;
  base::Chan<Sample> samples(1);
  GetMissedMultiticks(samples, 1, "a", {}, clock);
  EXPECT_EQ(samples.size(), 0u);
}

}  // namespace
}  // namespace zq::agents::sys
