/*
 * Checks how detector names resolve, how fault events open, grow and close, and how they are
 * forwarded. The event tests use scripted detectors, so the verdict of each second is known in
 * advance; the registration tests feed real pile-up detectors and tell from the second of the
 * first fault which set is active. The timing test runs forwarding on a second thread under a fake
 * clock, so each deadline can be checked to the nanosecond.
 */
#include "agents/afd/afd.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "base/clock.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::afd {
namespace {

using namespace std::chrono_literals;
using zq::afd::Fault;
using zq::afd::detector::Detector;

// A detector that reports the scripted severities, one per second (none:
// no fault), and then nothing.
class Scripted final : public Detector {
 public:
  explicit Scripted(std::deque<std::optional<double>> script) : script_(std::move(script)) {}
  std::optional<Fault> Update(double, double) override {
    // A script that has run out means no fault, so any event still open closes on the next
    // observation.
    if (script_.empty()) return std::nullopt;
    std::optional<double> s = script_.front();
    script_.pop_front();
    if (!s) return std::nullopt;
    return Fault{"stall", 0, *s, "scripted"};
  }

 private:
  std::deque<std::optional<double>> script_;
};

TEST(CreateDetector, NamesAndConfigurations) {
  struct Case {
    std::string name;
    int models;  // stall grid size; 0 for a pile-up detector, -1 for an error
  };
  // An unknown or empty configuration falls back to the 25-model grid, and "pile-up" accepts any
  // single configuration. A second colon makes the whole name an unknown kind.
  const Case cases[] = {
      {"stall", 25},        {"stall:disk", 40}, {"stall:other", 25}, {"stall:", 25},
      {"pile-up", 0},       {"pile-up:disk", 0}, {"stall:disk:x", -1}, {"disk", -1},
      {"pile-up:a:b", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    auto d = createDetector(c.name);
    if (c.models < 0) {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().text(), "afd: unknown detector \"" + c.name + "\"");
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.name;
    if (c.models == 0) {
      EXPECT_NE(dynamic_cast<zq::afd::detector::pile_up::Detector*>(d->get()), nullptr) << c.name;
    } else {
      auto* s = dynamic_cast<zq::afd::detector::stall::Detector*>(d->get());
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->ThroughputOptimizer().Models().size(), size_t(c.models)) << c.name;
      EXPECT_EQ(s->ConcurrencyOptimizer().Models().size(), size_t(c.models)) << c.name;
    }
  }
}

// Pile-up faults need 60 seconds at 100 running threads.
int SecondsUntilFault(FaultDetector& fd) {
  // One second more than the 60 needed, so a fault that comes late shows up as 61 instead of
  // passing for none, which is 0.
  for (int i = 1; i <= 61; ++i) {
    if (fd.AddObservation({0, 100, core::ts::Ts(i)})) return i;
  }
  return 0;
}

TEST(FaultDetector, RegisterFailureKeepsTheFormerDetectors) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up", "pile-up"}).ok());
  // The first name is valid and its detector gets built before the second one fails, so this also
  // covers a half-finished registration.
  base::Error e = fd.Register({"pile-up:x", "stall:disk:x"});
  EXPECT_EQ(e.text(), "afd: unknown detector \"stall:disk:x\"");
  EXPECT_EQ(SecondsUntilFault(fd), 60);
  // A name given twice is one detector: one event.
  EXPECT_EQ(fd.UnrecordedFaults().size(), 1u);
}

TEST(FaultDetector, FirstRegistrationFailureLeavesNone) {
  FaultDetector fd;
  EXPECT_FALSE(fd.Register({"pile-up", "bogus"}).ok());
  // No detector is fed here, although "pile-up" on its own would have reported at second 60.
  EXPECT_EQ(SecondsUntilFault(fd), 0);
}

// Three seconds with faults of severities 7, 9 and 8, then one without.
TEST(FaultDetector, EventGrowsWhileTheFaultLastsAndEndsAfterIt) {
  FaultDetector fd;
  std::map<std::string, std::unique_ptr<Detector>> ds;
  ds["stall"] = std::make_unique<Scripted>(std::deque<std::optional<double>>{7, 9, 8, std::nullopt});
  fd.SetDetectorsForTest(std::move(ds));

  EXPECT_TRUE(fd.AddObservation({1, 2, 1000}));
  std::vector<EventPtr> fresh = fd.UnrecordedFaults();
  ASSERT_EQ(fresh.size(), 1u);
  // Holding on to the pointer lets the later checks see the event grow without asking the set for
  // it again.
  EventPtr e = fresh[0];
  EXPECT_EQ(e->Start, 1000u);
  EXPECT_EQ(e->Duration, 1);
  EXPECT_EQ(e->Score, 7);
  EXPECT_EQ(e->Category, "stall");
  EXPECT_EQ(e->UUID.size(), 32u);
  EXPECT_EQ(e->UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());

  EXPECT_TRUE(fd.AddObservation({1, 2, 1001}));
  EXPECT_TRUE(fd.AddObservation({1, 2, 1002}));
  EXPECT_TRUE(fd.UnrecordedFaults().empty());
  EXPECT_TRUE(fd.EndedFaults().empty());

  EXPECT_FALSE(fd.AddObservation({1, 2, 1003}));
  std::vector<EventPtr> ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  // Compares pointers: the ended event must be the very record handed out as new, not an equal
  // copy.
  EXPECT_EQ(ended[0], e);
  EXPECT_EQ(e->Start, 1000u);
  EXPECT_EQ(e->Duration, 3);
  EXPECT_EQ(e->Score, 9);
  EXPECT_TRUE(fd.EndedFaults().empty());
}

TEST(FaultDetector, EachNameHasItsOwnEvent) {
  FaultDetector fd;
  std::map<std::string, std::unique_ptr<Detector>> ds;
  ds["stall"] = std::make_unique<Scripted>(std::deque<std::optional<double>>{7, 7});
  // Silent in the first second, so this event opens one second after the other.
  ds["pile-up"] = std::make_unique<Scripted>(std::deque<std::optional<double>>{std::nullopt, 12});
  fd.SetDetectorsForTest(std::move(ds));
  EXPECT_TRUE(fd.AddObservation({0, 0, 1}));
  EXPECT_TRUE(fd.AddObservation({0, 0, 2}));
  auto fresh = fd.UnrecordedFaults();
  ASSERT_EQ(fresh.size(), 2u);
  // The list is in order of opening. By name alone "pile-up" would come first, as the detectors
  // are walked in map order.
  EXPECT_EQ(fresh[0]->Category, "stall");
  EXPECT_EQ(fresh[1]->Category, "pile-up");
  EXPECT_EQ(fresh[1]->Start, 2u);
  EXPECT_NE(fresh[0]->UUID, fresh[1]->UUID);
  // Both scripts are used up, so both events close on this one observation.
  EXPECT_FALSE(fd.AddObservation({0, 0, 3}));
  EXPECT_EQ(fd.EndedFaults().size(), 2u);
}

std::vector<EventPtr> Events(int n) {
  std::vector<EventPtr> out;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<api_client::Event>();
    e->UUID = "uuid" + std::to_string(i);
    out.push_back(e);
  }
  return out;
}

TEST(ForwardFaults, HookFillsTheSharedEventBeforeTheCopyIsQueued) {
  FaultDetector fd;
  base::Chan<api_client::Event> q(5);
  auto events = Events(2);
  std::vector<std::string> order;
  // The hook's change must show up in two places: the caller's event and the copy taken from the
  // queue.
  EXPECT_TRUE(fd.ForwardFaults(events, q, "tracker", [&](api_client::Event& e) {
    order.push_back(e.UUID);
    e.Type = "MySQL Server Stall";
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"uuid0", "uuid1"}));
  EXPECT_EQ(events[0]->Type, "MySQL Server Stall");
  auto first = q.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->UUID, "uuid0");
  EXPECT_EQ(first->Type, "MySQL Server Stall");
  EXPECT_EQ(q.TryReceive()->UUID, "uuid1");
  // No events counts as success, and an empty hook is allowed.
  EXPECT_TRUE(fd.ForwardFaults({}, q, "tracker", nullptr));
}

TEST(ForwardFaults, FullQueueWaitsAShareOfHalfASecondPerEvent) {
  base::FakeClock clock;
  // Must be in place before forwarding starts, since the deadlines are taken from the default
  // clock.
  base::ScopedDefaultClock use(clock);
  tests::LogCapture logs(log::kWarn);
  base::Chan<api_client::Event> q(1);
  // Takes the only slot, and nothing is received during the test, so none of the three events can
  // fit.
  q.Send(api_client::Event{});
  FaultDetector fd;
  const base::MonoTime start = clock.Monotonic();
  bool result = true;
  std::thread t([&] { result = fd.ForwardFaults(Events(3), q, "tracker", nullptr); });
  const base::Duration share = base::Duration(500ms) / 3;
  for (int i = 0; i < 3; ++i) {
    // Waits until the other thread is blocked on its deadline; advancing sooner would move the
    // time from which that deadline is counted.
    ASSERT_TRUE(clock.AwaitPending(1));
    // Stops one nanosecond short of the share, where the send must still be waiting; the next step
    // reaches the deadline exactly.
    clock.Advance(share - 1ns);
    EXPECT_EQ(clock.Pending(), 1u) << "event " << i << " gave up early";
    clock.Advance(1ns);
    // The warning shows that this event was given up, so the next round deals with the following
    // one.
    ASSERT_TRUE(logs.WaitFor(i + 1));
  }
  t.join();
  EXPECT_FALSE(result);
  // Three shares and not 500 ms, because the division rounds down.
  EXPECT_EQ(clock.Monotonic() - start, 3 * share);
  EXPECT_EQ(logs.Count("unable to send fault event uuid1 to tracker"), 1u);
  EXPECT_EQ(logs.Count("unable to send fault event"), 3u);
  // Only the event that filled the queue is left in it.
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace zq::agents::afd
