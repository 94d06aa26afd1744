/*
 * Runs timers on a fake clock, so hours pass at once and the expected durations are exact, and
 * checks the log lines and events that come out. Events go to a recording client, to one that
 * blocks until opened, or through a real API client to a fake service. Events from Done are sent
 * in the test's own thread and can be checked directly, while stale events come from the sender
 * thread and must be waited for. Since that thread and the process settings outlive a test, the
 * fixture resets them before and after each one.
 */
#include "agents/action/action.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "core/ts/ts.h"
#include "ewma/ewma.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::action {
namespace {

using LogCapture = tests::LogCapture;

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;


// Called from the test's thread by Done and from the sender thread for stale events, hence the
// mutex and the copy returned by Events.
class RecordingEvents final : public EventClient {
 public:
  api_client::Reply Create(api_client::Event& e) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
    cv_.notify_all();
    return {};
  }
  std::vector<api_client::Event> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // True once at least n events have come, including those that arrived before the call. The limit
  // is 10 s of real time, so a missing event fails the test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<api_client::Event> events_;
};

// A fake service and an API client that talks to it, for one test.
struct ServiceClient {
  // Members are built before this body runs, so the service can already give its address. The URI
  // is process-wide, which is why the destructor puts the default back.
  ServiceClient() { api_client::SetApiURI(svc.url()); }
  ~ServiceClient() { api_client::SetApiURI(std::string(api_client::kDefaultApiURI)); }
  tests::FakeService svc;
  api_client::Client client{"tok"};
};

class ActionTest : public testing::Test {
 protected:
  ActionTest() { ResetForTest(); }
  // The body runs before the members are destroyed, so queued events are sent while the clock and
  // the log capture still exist.
  ~ActionTest() override { ResetForTest(); }

  // Options with the recording client, set up by `f`.
  TimerOptions With(const std::function<void(TimerOptions&)>& f = nullptr) {
    TimerOptions o;
    if (f) f(o);
    // Set after f has run, so a test cannot replace the recording client by way of f.
    o.client = events;
    return o;
  }

  base::FakeClock clock;
  // Declared after the clock and so destroyed before it. NewEWMATimer picks up the default clock
  // when a timer is made, so the timers here must be created while this is in force.
  base::ScopedDefaultClock useClock{clock};
  LogCapture logs{log::kDebug, true};
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

TEST_F(ActionTest, RunWithinItsMaximumWritesAndSendsNothing) {
  TimerOptions o = With([](TimerOptions& o) { o.MaxExpected = 4s; });
  Timer t = NewEWMATimer(nullptr, 7, "x", &o, nullptr);
  clock.Advance(3900ms);
  EXPECT_EQ(t.Done(), 3900ms);
  EXPECT_FALSE(t.Exceeded());
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_THAT(events->Events(), IsEmpty());
}

TEST_F(ActionTest, OverrunIsLoggedAndSentOnce) {
  TimerOptions o = With([](TimerOptions& o) { o.MaxExpected = 4s; });
  Timer t = NewEWMATimer(nullptr, 7, "SHOW /*!50003 GLOBAL*/ STATUS", &o, nullptr);
  EXPECT_EQ(t.StartTs(), clock.Now());
  EXPECT_EQ(t.FinishTs(), base::WallTime{});
  clock.Advance(5200031500ns);
  EXPECT_EQ(t.Done(), 5200031500ns);
  EXPECT_TRUE(t.Exceeded());
  EXPECT_EQ(t.FinishTs(), clock.Now());
  const std::string msg = "Action \"SHOW /*!50003 GLOBAL*/ STATUS\" completed after 5.2000315s";
  EXPECT_THAT(logs.Lines(), ElementsAre("[WARN] Stale Action: " + msg));
  auto ev = events->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "Stale Action");
  EXPECT_EQ(ev[0].Level, "warn");
  EXPECT_EQ(ev[0].Message, msg);
  EXPECT_EQ(ev[0].Host, 7u);
  // The clock has not moved since Done, so this shows that the event is stamped at the end of the
  // run, not at its start.
  EXPECT_EQ(ev[0].Start, core::ts::Now());
  EXPECT_EQ(ev[0].UUID.size(), 32u);
  // Time goes on after the end, yet the second Done returns the stored 5.2000315 s and adds
  // neither a line nor an event.
  clock.Advance(10s);
  EXPECT_EQ(t.Done(), 5200031500ns);
  EXPECT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST_F(ActionTest, WithoutMaximumOrStaleDelayNothingIsEverExceeded) {
  TimerOptions o = With();
  Timer t = NewEWMATimer(nullptr, 7, "x", &o, nullptr);
  EXPECT_EQ(clock.Pending(), 0u);  // no watch
  clock.Advance(100h);
  t.Done();
  EXPECT_FALSE(t.Exceeded());
  EXPECT_THAT(events->Events(), IsEmpty());
}

TEST_F(ActionTest, LevelsMapToLogLevelsAndTravelUnchanged) {
  struct Case {
    std::string level;
    std::string tag;
  } cases[] = {{"crit", "[ERROR]"}, {"warn", "[WARN]"}, {"info", "[INFO]"}, {"", "[WARN]"}, {"bogus", "[DEBUG]"}};
  // An empty level becomes "warn" before it is mapped, so it logs as a warning and the event says
  // "warn". An unknown one is kept: "bogus" logs at debug level and reaches the event as it is.
  for (const auto& c : cases) {
    TimerOptions o = With([&](TimerOptions& o) {
      o.MaxExpected = 1s;
      o.LevelDone = c.level;
      o.EvtTypeDone = "Slow Query";
    });
    Timer t = NewEWMATimer(nullptr, 7, "q", &o, nullptr);
    clock.Advance(2s);
    t.Done();
    EXPECT_EQ(logs.Lines().back(), c.tag + " Slow Query: Action \"q\" completed after 2s") << c.level;
    EXPECT_EQ(events->Events().back().Level, c.level.empty() ? "warn" : c.level);
    EXPECT_EQ(events->Events().back().Type, "Slow Query");
  }
}

TEST_F(ActionTest, CompletionLineOnlyWhenAsked) {
  TimerOptions o = With([](TimerOptions& o) {
    o.MaxExpected = 4s;
    o.MsgDone = [](base::Duration d) { return "took " + base::FormatDuration(d); };
    o.LogCompletion = true;
  });
  Timer t = NewEWMATimer(nullptr, 7, "x", &o, nullptr);
  clock.Advance(1s);
  t.Done();
  // The event type is the prefix even when no event is sent.
  EXPECT_THAT(logs.Lines(), ElementsAre("[DEBUG] Stale Action: took 1s"));
  EXPECT_THAT(events->Events(), IsEmpty());
}

TEST_F(ActionTest, MovingAverageIsJudgedButTheRunsOwnDurationReturned) {
  ewma::SimpleEWMA avg;
  ewmaContext ctx(With([](TimerOptions& o) { o.MaxExpected = 4s; }), &avg);
  for (int i = 0; i < 10; ++i) {
    Timer t = ctx.Start("table sizes");
    clock.Advance(1s);
    t.Done();
  }
  Timer slow = ctx.Start("table sizes");
  clock.Advance(10s);
  EXPECT_EQ(slow.Done(), 10s);
  EXPECT_FALSE(slow.Exceeded());
  // The average is held in nanoseconds, so 4e9 is the 4 s maximum. Ten runs of 1 s keep it below
  // that despite one run of 10 s.
  EXPECT_LE(avg.Value(), 4e9);
  EXPECT_THAT(events->Events(), IsEmpty());
  // A steady run of slow ones pushes the average over.
  bool exceeded = false;
  // Stops at the first run that takes the average over 4 s, so exactly one event is sent.
  for (int i = 0; i < 30 && !exceeded; ++i) {
    Timer t = ctx.Start("table sizes");
    clock.Advance(10s);
    t.Done();
    exceeded = t.Exceeded();
  }
  EXPECT_TRUE(exceeded);
  // The message gives the average just after it passed the limit, so it reads 4-point-something
  // seconds although the run itself took 10 s.
  EXPECT_THAT(events->Events().at(0).Message, HasSubstr("Action \"table sizes\" completed after 4."));
}

TEST_F(ActionTest, StaleRunIsReportedWhileRunningAndExceededAtTheEnd) {
  TimerOptions defaults;
  defaults.Stale = 60s;
  SetProcessDefaults(defaults);
  // A copy of the defaults with the recording client added; the stored defaults stay without a
  // client.
  TimerOptions o = ProcessDefaults();
  o.client = events;
  Timer t = NewEWMATimer(nullptr, 7, "SELECT 1", &o, nullptr);
  clock.Advance(59s);
  EXPECT_THAT(events->Events(), IsEmpty());
  clock.Advance(1s);
  // The event passes through the sender thread, so it may arrive a little after Advance returns.
  ASSERT_TRUE(events->WaitFor(1));
  ASSERT_TRUE(logs.WaitFor(1));
  EXPECT_EQ(logs.Lines()[0], "[WARN] SELECT 1: Action \"SELECT 1\" stale after 1m0s");
  EXPECT_EQ(events->Events()[0].Type, "Stale Action");
  EXPECT_EQ(events->Events()[0].Level, "warn");
  clock.Advance(5s);
  EXPECT_EQ(t.Done(), 65s);
  EXPECT_TRUE(t.Exceeded());  // stale, though no maximum was set
  // No wait is needed for the second event, because Done sends it before returning.
  ASSERT_EQ(events->Events().size(), 2u);
  EXPECT_EQ(events->Events()[1].Message, "Action \"SELECT 1\" completed after 1m5s");
}

TEST_F(ActionTest, StaleReportTakesItsOwnLevelTypeAndMessage) {
  TimerOptions o = With([](TimerOptions& o) {
    o.EvtTypeDone = "Slow Download";
    o.Stale = 30s;
    o.LevelStale = "crit";
    o.MsgStale = [](base::Duration d) { return "still at it after " + base::FormatDuration(d); };
  });
  Timer t = NewEWMATimer(nullptr, 7, "download", &o, nullptr);
  clock.Advance(30s);
  ASSERT_TRUE(events->WaitFor(1));
  ASSERT_TRUE(logs.WaitFor(1));
  EXPECT_EQ(logs.Lines()[0], "[ERROR] download: still at it after 30s");
  EXPECT_EQ(events->Events()[0].Type, "Slow Download");
  EXPECT_EQ(events->Events()[0].Level, "crit");
  t.Done();
}

TEST_F(ActionTest, DoneBeforeTheStaleDelayCancelsTheWatch) {
  TimerOptions o = With([](TimerOptions& o) { o.Stale = 60s; });
  Timer t = NewEWMATimer(nullptr, 7, "x", &o, nullptr);
  // One scheduled alarm is the whole watch; after Done the count must be back to zero.
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(59s);
  t.Done();
  EXPECT_FALSE(t.Exceeded());
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10min);
  EXPECT_THAT(events->Events(), IsEmpty());
}

// Linux lists one directory entry per thread of the process here. Names starting with a dot are
// the directory's own entries and are left out.
size_t Threads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST_F(ActionTest, ManyWatchesShareOneServiceThread) {
  TimerOptions o = With([](TimerOptions& o) { o.Stale = 60s; });
  {  // the service thread may not exist yet
    // This timer is dropped without Done. Its alarm has fired by then, so nothing of it stays
    // scheduled and only the sender thread remains.
    Timer warm = NewEWMATimer(nullptr, 7, "warm", &o, nullptr);
    clock.Advance(60s);
    ASSERT_TRUE(events->WaitFor(1));
  }
  const size_t before = Threads();
  std::vector<Timer> timers;
  for (int i = 0; i < 200; ++i) timers.push_back(NewEWMATimer(nullptr, 7, "t" + std::to_string(i), &o, nullptr));
  EXPECT_EQ(Threads(), before);
  clock.Advance(60s);
  // The warm-up event and the 200 new ones make 201.
  ASSERT_TRUE(events->WaitFor(201));
  EXPECT_EQ(Threads(), before);
  for (auto& t : timers) t.Done();
}

TEST_F(ActionTest, StaleLinesAreWrittenWhenTheWatchesFireWhateverTheService) {
  ServiceClient sc;
  auto& [svc, client] = sc;
  tests::CannedAnswer hang{200, "{}"};
  // This delay belongs to the service's answer and is not driven by the fake clock, so advancing
  // that clock does not shorten it.
  hang.delay = 800ms;
  svc.Answer("POST", "/v2/events", hang);
  TimerOptions o;
  o.Stale = 60s;
  Timer a = NewEWMATimer(&client, 7, "a", &o, nullptr);
  clock.Advance(1s);
  Timer b = NewEWMATimer(&client, 7, "b", &o, nullptr);
  clock.Advance(59s);
  ASSERT_TRUE(svc.WaitForRequests(1));  // the first event hangs in the service
  clock.Advance(1s);
  // Both lines are there as their watches fired, not after the service answers.
  EXPECT_THAT(logs.Lines(), ElementsAre("[WARN] a: Action \"a\" stale after 1m0s",
                                        "[WARN] b: Action \"b\" stale after 1m0s"));
  // The single sender is still waiting for the first answer, so the event of b stays in the queue.
  EXPECT_EQ(svc.RequestCount(), 1u);
  ResetForTest();  // both events are sent before the client goes
  EXPECT_EQ(svc.RequestCount(), 2u);
  // Both runs were stale, so each Done sends one more event, now straight from this thread.
  a.Done();
  b.Done();
  ResetForTest();
}

// Holds every event until opened.
class GatedEvents final : public EventClient {
 public:
  // Counts the call before blocking, so AwaitArrived can tell that the sender is held inside.
  // After Open, calls return at once.
  api_client::Reply Create(api_client::Event&) override {
    std::unique_lock<std::mutex> l(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    return {};
  }
  bool AwaitArrived(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST_F(ActionTest, StaleEventsWaitInABoundedQueueAndTheDroppedAreCounted) {
  auto gate = std::make_shared<GatedEvents>();
  TimerOptions o;
  o.Stale = 60s;
  o.client = gate;
  std::vector<Timer> timers;
  timers.push_back(NewEWMATimer(nullptr, 7, "first", &o, nullptr));
  clock.Advance(60s);
  ASSERT_TRUE(gate->AwaitArrived(1));  // the sender is held
  // The counter runs for the life of the process and ResetForTest leaves it alone, so only the
  // increase can be checked.
  const uint64_t dropped = DroppedStaleEvents();
  // The queue takes 256 more; the two after those are dropped.
  for (int i = 0; i < 258; ++i) timers.push_back(NewEWMATimer(nullptr, 7, "t" + std::to_string(i), &o, nullptr));
  clock.Advance(60s);
  // The held event is out of the queue, so 256 of the 258 fit. Posting happens inside the alarms,
  // which have all run when Advance returns, so no wait is needed.
  EXPECT_EQ(DroppedStaleEvents(), dropped + 2);
  auto lines = logs.Lines();
  // One stale line for the first timer, 258 for the others and 2 warnings about dropped events:
  // 261. A dropped event does not cost its stale line.
  ASSERT_EQ(lines.size(), 1u + 258u + 2u);
  EXPECT_EQ(lines[257], "[WARN] t256: Action \"t256\" stale after 1m0s");
  EXPECT_EQ(lines[258], base::Sprintf("[WARN] stale action events: 256 waiting, dropped 'Stale Action' event "
                                      "(Action \"t256\" stale after 1m0s); %d dropped so far",
                                      dropped + 1));
  // Has to come before ResetForTest, which would otherwise wait forever for the held event; the
  // Done calls below would block in the gate too.
  gate->Open();
  ResetForTest();
  for (auto& t : timers) t.Done();
}

TEST_F(ActionTest, StartUsesTheProcessDefaultsAndClient) {
  ServiceClient sc;
  auto& [svc, client] = sc;
  TimerOptions defaults;
  defaults.Stale = 60s;
  SetProcessDefaults(defaults);
  RegisterProcessClient(&client, 9);
  // The 2 s maximum replaces the default, while 0 s leaves the stale delay at the default's 60 s.
  Timer t = Start("SHOW ENGINE INNODB STATUS", 2s, 0s);
  clock.Advance(3s);
  t.Done();
  ASSERT_TRUE(svc.WaitForRequests(1));
  auto body = nlohmann::json::parse(svc.Requests()[0].body);
  EXPECT_EQ(body["host"], 9);
  EXPECT_EQ(body["type"], "Stale Action");
  EXPECT_EQ(body["message"], "Action \"SHOW ENGINE INNODB STATUS\" completed after 3s");
  EXPECT_EQ(clock.Pending(), 0u);  // its 60 s watch was armed and is cancelled

  // A positive stale argument replaces the default's.
  Timer u = Start("q", 0s, 5s);
  clock.Advance(5s);
  // The second request is the stale event sent at 5 s. No maximum applies to this timer, but being
  // stale makes the following Done send a third.
  ASSERT_TRUE(svc.WaitForRequests(2));
  u.Done();
  ResetForTest();  // the report is done with the client before it goes
}

TEST_F(ActionTest, WithoutAnyClientEventsAreDropped) {
  TimerOptions o;
  o.MaxExpected = 1s;
  stdContext ctx(o);
  // The fixture's reset left no process client and the options have none, so events go to the
  // client that discards them. The verdict and the log line do not depend on it.
  Timer t = ctx.Start("x");
  clock.Advance(2s);
  t.Done();
  EXPECT_TRUE(t.Exceeded());
  EXPECT_THAT(logs.Lines(), ElementsAre("[WARN] Stale Action: Action \"x\" completed after 2s"));
}

TEST_F(ActionTest, FailedEventSendIsWarnedAndDoneStillReturns) {
  ServiceClient sc;
  auto& [svc, client] = sc;
  svc.Answer("POST", "/v2/events", {500, "{}"});
  TimerOptions o;
  o.MaxExpected = 1s;
  Timer t = NewEWMATimer(&client, 7, "x", &o, nullptr);
  clock.Advance(2s);
  EXPECT_EQ(t.Done(), 2s);
  // The overrun line is written before the send is tried, so the warning about the failed send
  // comes second.
  ASSERT_EQ(logs.Lines().size(), 2u);
  EXPECT_THAT(logs.Lines()[1],
              HasSubstr("[WARN] failed to send 'Stale Action' event (Action \"x\" completed after 2s): HTTP Status Code: 500"));
}

}  // namespace
}  // namespace zq::agents::action
