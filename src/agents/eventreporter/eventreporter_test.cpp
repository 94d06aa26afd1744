/*
 * Runs the real reporter loop against a fake HTTP service and checks which events it posts, in
 * what order and with which log lines. Events and ticks are handed over through channels of
 * capacity zero. Throttling follows the times carried inside the ticks, while the fake clock moves
 * only the durable retry timer. Types have to be registered before the reporter starts. Once
 * `Finish` has closed the ticks and seen the reporter end, the recorded requests are final.
 */
#include "agents/eventreporter/eventreporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::eventreporter {
namespace {

using namespace std::chrono_literals;
using api_client::Event;

constexpr const char* kConnError = "Database Connection Error";
constexpr const char* kPerfSchema = "PERFORMANCE_SCHEMA configuration";

Event Ev(const std::string& type, const std::string& uuid, uint32_t start = 1700000000) {
  Event e;
  e.Type = type;
  e.UUID = uuid;
  e.Start = start;
  e.Level = "warn";
  return e;
}

// The reporter on its own task, fed through hand-over channels: each Send
// returns once the reporter has taken the value, which it does only after it
// has finished with the one before. So the test knows exactly what the
// reporter has seen.
struct EventReporterTest : ::testing::Test {
  void SetUp() override {
    ResetTypesForTest();
    RegisterThrottledType(kConnError);
    RegisterThrottledType(kPerfSchema);
    api_client::SetApiURI(svc.url());
  }
  void TearDown() override {
    // The reporter returns only when the ticks close, so Join would wait forever without this.
    // Tests that called Finish have closed them already, and the check keeps them from being
    // closed twice.
    if (!ticks.closed()) ticks.Close();
    reporter.Join();
    ResetTypesForTest();
  }

  void StartReporter() {
    reporter = base::Spawn("sendEvents", [this] { ReportEvents(events, ticks, 1h); });
  }
  void ReportEvents(base::Chan<Event>& ev, base::Chan<base::WallTime>& tk, base::Duration period) {
    // The qualification is needed: inside the fixture the plain name finds this member, not the
    // function under test.
    eventreporter::ReportEvents(client, ev, tk, period, &done, clock);
  }
  void Tick(base::Duration since) { ticks.Send(t0 + since); }
  // Closes the ticks and waits for the reporter to finish.
  void Finish() {
    ticks.Close();
    // Waits by the real clock, because the fixture's fake clock stands still unless a test
    // advances it.
    ASSERT_TRUE(done.WaitFor(10s, base::RealClock()));
  }

  std::vector<std::string> PostedUUIDs() {
    std::vector<std::string> out;
    for (const auto& r : svc.Requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/v2/events");
      auto j = nlohmann::json::parse(r.body);
      out.push_back(j.value("uuid", std::string("?")));
    }
    return out;
  }
  std::vector<std::string> Lines() { return logs.Lines(); }

  tests::FakeService svc;
  api_client::Client api{"token"};
  ApiEventClient client{api};
  base::FakeClock clock;
  base::Chan<Event> events{0};
  base::Chan<base::WallTime> ticks{0};
  base::Signal done;
  base::Task reporter;
  tests::LogCapture logs{log::kDebug, true};
  const base::WallTime t0 = base::FakeClock::DefaultStart();
};

TEST_F(EventReporterTest, ThrottledTypeGoesOutAtMostOncePerResendPeriod) {
  StartReporter();
  events.Send(Ev(kConnError, "first"));
  Tick(1s);  // never sent before: due
  events.Send(Ev(kConnError, "ten-minutes-later"));
  Tick(10min + 1s);  // dropped
  events.Send(Ev(kConnError, "exactly-an-hour"));
  Tick(1h + 1s);  // one hour since the last send is not more than the period
  events.Send(Ev(kConnError, "61-minutes-later"));
  // Counted from the post at 1 s: 62 min - 1 s is 61 min 59 s, more than the hour. The events
  // dropped in between did not move the last-post time.
  Tick(62min);
  events.Send(Ev(kPerfSchema, "other-type"));  // each type has its own clock
  Tick(62min + 1s);
  Tick(63min);  // nothing held: nothing sent
  Finish();
  EXPECT_EQ(PostedUUIDs(), (std::vector<std::string>{"first", "61-minutes-later", "other-type"}));
}

TEST_F(EventReporterTest, OnlyTheLatestThrottledEventBetweenTicksCounts) {
  StartReporter();
  events.Send(Ev(kConnError, "older"));
  // Taken only after "older" has been stored, so the tick finds the held event already replaced.
  events.Send(Ev(kConnError, "newer"));
  Tick(1s);
  Finish();
  EXPECT_EQ(PostedUUIDs(), std::vector<std::string>{"newer"});
}

TEST_F(EventReporterTest, OrdinaryEventsGoOutAtOnceInOrder) {
  StartReporter();
  events.Send(Ev("Server Restart", "a"));
  events.Send(Ev("Replication Stopped", "b"));
  events.Send(Ev("Server Restart", "c"));
  // Send returns when an event is taken, not when it is posted, so the last post may still be
  // under way here.
  ASSERT_TRUE(svc.WaitForRequests(3));  // no tick needed
  EXPECT_EQ(PostedUUIDs(), (std::vector<std::string>{"a", "b", "c"}));
  auto body = nlohmann::json::parse(svc.Requests()[0].body);
  EXPECT_EQ(body.value("group", ""), "system");
  Finish();
  EXPECT_EQ(svc.RequestCount(), 3u);
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("created event a/1700000000 (Server Restart)"), std::string::npos) << lines[0];
}

TEST_F(EventReporterTest, ClosingTheTicksSendsHeldEventsWhateverTheirLastSend) {
  StartReporter();
  events.Send(Ev(kConnError, "sent"));
  Tick(1s);
  events.Send(Ev(kConnError, "held"));
  Tick(61s);  // a minute after the last send: dropped
  // Raised well within the hour after the post at 1 s, so a tick now would drop it; the close
  // posts it regardless.
  events.Send(Ev(kConnError, "held-at-shutdown"));
  Finish();
  EXPECT_EQ(PostedUUIDs(), (std::vector<std::string>{"sent", "held-at-shutdown"}));
}

TEST_F(EventReporterTest, ClosingTheEventsQueueAloneKeepsTheReporterTicking) {
  StartReporter();
  events.Send(Ev(kConnError, "held"));
  events.Close();
  Tick(1s);
  // Handing over a second tick proves that the first one, with its post, is finished, so the
  // requests can be read without waiting.
  Tick(2s);
  EXPECT_FALSE(done.Fired());
  EXPECT_EQ(PostedUUIDs(), std::vector<std::string>{"held"});
  Finish();
}

TEST_F(EventReporterTest, FailedSendIsLoggedAndStillMovesTheThrottleClock) {
  svc.Answer("POST", "/v2/events", {500, "{}"});
  StartReporter();
  events.Send(Ev(kConnError, "fails"));
  Tick(1s);
  events.Send(Ev(kConnError, "too-soon"));
  // This is 29 min 59 s after the refused post, which still counts as the type's last one and is
  // still recorded by the service.
  Tick(30min);
  Finish();
  EXPECT_EQ(PostedUUIDs(), std::vector<std::string>{"fails"});
  bool warned = false;
  for (const auto& l : Lines()) {
    warned |= l.rfind("[WARN] error sending event to API: HTTP Status Code: 500", 0) == 0;
  }
  EXPECT_TRUE(warned) << ::testing::PrintToString(Lines());
}

TEST_F(EventReporterTest, SendEventNeverBlocks) {
  EXPECT_FALSE(SendEvent(nullptr, Ev("x", "u")));
  EXPECT_TRUE(Lines().empty());
  base::Chan<Event> q(kEventsQueueCapacity);
  for (size_t i = 0; i < kEventsQueueCapacity; ++i) ASSERT_TRUE(SendEvent(&q, Ev("x", std::to_string(i))));
  EXPECT_FALSE(SendEvent(&q, Ev("x", "lost")));
  EXPECT_EQ(q.size(), kEventsQueueCapacity);
  auto lines = Lines();
  // Only the full queue logs: the call without a queue and the 40 accepted events leave no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[DEBUG] Unable to send event - events channel full.");
}

// Nothing more arrives within a short real-time wait.
bool NoRequestsBeyond(const tests::FakeService& svc, size_t n) {
  // Waits for one request more than `n`; running out the 300 ms is the success case.
  return !svc.WaitForRequests(n + 1, 300ms);
}

TEST_F(EventReporterTest, DurableEventIsRetriedEveryMinuteUntilAccepted) {
  RegisterDurableType("Fault");
  int calls = 0;
  std::mutex mu;
  svc.SetHandler([&](const tests::RecordedRequest&) {
    std::lock_guard<std::mutex> l(mu);
    // The first two posts (f1, then f2) are refused, the third is accepted.
    return ++calls <= 2 ? tests::CannedAnswer(503, "{}") : tests::CannedAnswer(200, "{}");
  });
  StartReporter();
  // The timer has to exist before the clock advances, or its 60 s would be counted from a later
  // moment.
  ASSERT_TRUE(clock.AwaitPending(1));  // the retry timer
  events.Send(Ev("Fault", "f1"));
  ASSERT_TRUE(svc.WaitForRequests(1));
  events.Send(Ev("Fault", "f2"));  // replaces f1 in the failed map
  ASSERT_TRUE(svc.WaitForRequests(2));
  // A retry tick that comes while the scheduler still waits for an answer
  // waits for it in the timer's channel.
  clock.Advance(59s);
  EXPECT_TRUE(NoRequestsBeyond(svc, 2));
  clock.Advance(1s);
  ASSERT_TRUE(svc.WaitForRequests(3));
  clock.Advance(60s);  // accepted: not sent again
  EXPECT_TRUE(NoRequestsBeyond(svc, 3));
  Finish();
  EXPECT_EQ(PostedUUIDs(), (std::vector<std::string>{"f1", "f2", "f2"}));
}

TEST_F(EventReporterTest, DurableAndThrottledTypeGoesThroughTheScheduler) {
  RegisterDurableType(kConnError);
  svc.Answer("POST", "/v2/events", {500, "{}"});
  StartReporter();
  ASSERT_TRUE(clock.AwaitPending(1));
  events.Send(Ev(kConnError, "d"));
  // The tick lets the held event through to the scheduler. As that post fails, the next attempt
  // comes from the 60 s timer, with no further tick and without waiting for the resend period of
  // an hour.
  Tick(1s);
  ASSERT_TRUE(svc.WaitForRequests(1));
  svc.Answer("POST", "/v2/events", {200, "{}"});
  clock.Advance(60s);
  ASSERT_TRUE(svc.WaitForRequests(2));
  Finish();
  EXPECT_EQ(PostedUUIDs(), (std::vector<std::string>{"d", "d"}));
}

TEST(EventReporterDeathTest, DurableTypeRegisteredAfterStartFails) {
  // In this style the child process runs the test binary anew up to the death statement, so it
  // does not depend on a bare fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ResetTypesForTest();
        tests::FakeService svc;
        api_client::SetApiURI(svc.url());
        api_client::Client api("token");
        ApiEventClient client(api);
        base::Chan<Event> events(0);
        base::Chan<base::WallTime> ticks(0);
        base::Task t = base::Spawn("sendEvents", [&] { ReportEvents(client, events, ticks, 1h); });
        events.Send(Ev("Ordinary", "o"));  // taken: the reporter has started
        RegisterDurableType("Late");
        events.Send(Ev("Late", "x"));
        t.Join();
      },
      ::testing::ExitedWithCode(base::kExitTaskFailure), "Event registered after ReportEvents");
}

}  // namespace
}  // namespace zq::agents::eventreporter
