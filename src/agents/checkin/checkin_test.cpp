/*
 * Exercises the check-in table, handles, watchdog and senders against a fake HTTP service, a clock
 * that moves only when a test advances it, and captured log lines. The table, agent status, client
 * and service address are process-wide, so the fixture resets them before and after each test. A
 * test drives a handle or Update, then reads the outcome from the table, the callback, the
 * recorded requests or the log. Where a second thread takes part, the test waits for it to block
 * before advancing the clock, or the thread could begin its wait too late and miss the step.
 */
#include "agents/checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/errors.h"
#include "base/task.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::checkin {
namespace {

using LogCapture = tests::LogCapture;

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// Log lines written while the fixture lives.

class CheckinTest : public testing::Test {
 protected:
  // The members are constructed before this body runs, so svc already has an address to hand out.
  CheckinTest() {
    ResetForTest();
    api_client::SetApiURI(svc.url());
  }
  ~CheckinTest() override {
    // This body runs before the members are destroyed, so the default address is back while the
    // fake service still exists.
    ResetForTest();
    api_client::SetApiURI(std::string(api_client::kDefaultApiURI));
  }

  // An empty result means either that no task has this name or that its stored status is empty.
  std::string Stored(const std::string& name) {
    for (const auto& t : TasksForTest())
      if (t.Name == name) return t.Status;
    return "";
  }

  tests::FakeService svc;
  api_client::Client client{"tok"};
  // Must stay above useClock, which refers to it: members die in reverse order, so the override
  // ends before its clock does.
  base::FakeClock clock;
  base::ScopedDefaultClock useClock{clock};
  LogCapture logs{log::kDebug};
};

// Replays `before` through Update, then exits once more. An exit status counts as a previous
// status too: OK, Exited, Exited is stored as OK, ExitedOK, ExitedOK, while Error, Exited, Exited
// stays at Exited.
TEST_F(CheckinTest, ExitIsStoredByThePreviousStatus) {
  struct Case {
    std::vector<std::string> before;
    std::string stored;
  } cases[] = {
      {{}, "ExitedOK"},
      {{""}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"ExitedOK"}, "ExitedOK"},
      {{"Warn"}, "ExitedWarn"},
      {{"ExitedWarn"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"Timeout"}, "Exited"},
      {{"OK", "Exited", "Exited"}, "ExitedOK"},
      {{"Error", "Exited"}, "Exited"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A name of its own keeps each case from inheriting the status the case before it left in the
    // shared table.
    const std::string name = "task" + std::to_string(i++);
    for (const auto& s : c.before) Update(name, s, "");
    EXPECT_EQ(Update(name, "Exited", "bye"), c.stored) << name;
    EXPECT_EQ(Stored(name), c.stored) << name;
  }
}

TEST_F(CheckinTest, HandleChangesReachTheTableAndTheCallback) {
  auto st = Start("T");
  EXPECT_EQ(st->Get(), "Started");
  std::vector<std::string> seen;
  // Subscribed after Start, so the initial "Started" is not among the statuses seen.
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  st->Ok();
  st->Warn("slow");
  // Index 0 is enough because the fixture emptied the table and this test has a single task.
  EXPECT_EQ(TasksForTest().at(0).Event, "slow");
  st->CondOk(false);
  st->CondOk(true);
  st->Unfinished("creds");
  st->Error("boom");
  EXPECT_EQ(TasksForTest().at(0).Event, "boom");
  st->Exit();
  // The last status is plain "Exited" because the change before it was an Error; after an Ok it
  // would be "ExitedOK".
  EXPECT_THAT(seen, ElementsAre("OK", "Warn", "Error", "OK", "Unfinished", "Error", "Exited"));
  EXPECT_EQ(st->Get(), "Exited");
}

TEST_F(CheckinTest, ChangeAfterExitIsAnInternalFailure) {
  auto st = Start("worker");
  st->Ok();
  st->Exit();
  try {
    st->Ok();
    FAIL() << "no failure";
  } catch (const base::InternalFailure& f) {
    EXPECT_STREQ(f.what(), "checkin OK for exited worker");
  }
  // The refused Ok left the table alone: the entry still shows the exit that followed the first
  // Ok.
  EXPECT_EQ(st->Get(), "ExitedOK");
}

TEST_F(CheckinTest, ExitWhileAFailureUnwindsRecordsErrorThenExitedAndLetsItGo) {
  auto st = Start("failing");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  EXPECT_THROW(
      {
        ExitGuard guard(st);
        st->Ok();
        throw std::runtime_error("task broke");
      },
      std::runtime_error);
  // The guard adds the Error by itself; without it the exit after Ok would be stored as "ExitedOK"
  // and hide the failure.
  EXPECT_THAT(seen, ElementsAre("OK", "Error", "Exited"));
  EXPECT_EQ(st->Get(), "Exited");
}

TEST_F(CheckinTest, ExitGuardNeverThrowsDuringUnwindingEvenOnAnExitedHandle) {
  auto st = Start("twice");
  st->Exit();
  EXPECT_THROW(
      {
        ExitGuard guard(st);
        throw std::runtime_error("task broke");
      },
      std::runtime_error);
  // On a normal end the second exit is the caller's defect and surfaces.
  EXPECT_THROW({ ExitGuard guard(st); }, base::InternalFailure);
}

// Times from the start: timeout and first warning at 10 s, silent checks up to 60 s, second
// warning at 70 s, Ok at 73 s, a wake at 80 s that finds only 7 s of silence, and the second
// timeout at 83 s.
TEST_F(CheckinTest, WatchdogMarksTimeoutOnceAndWarnsAtMostOnceAMinute) {
  auto st = StartWithTimeout("silent", 10s, clock);
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(9s);
  // Waiting for the watchdog to sleep again also proves it has finished its check, so the status
  // read next is settled.
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(st->Get(), "Started");
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(st->Get(), "Timeout");
  EXPECT_EQ(logs.Count("checkin timeout for silent"), 1u);
  // Still silent: checked every 10 s, warned again only after 60 s.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(10s);
    ASSERT_TRUE(clock.AwaitPending(1));
  }
  EXPECT_EQ(logs.Count("checkin timeout for silent"), 1u);
  clock.Advance(10s);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(logs.Count("checkin timeout for silent"), 2u);
  // Six further silent checks brought no second callback: a task already marked "Timeout" is not
  // reported again.
  EXPECT_THAT(seen, ElementsAre("Timeout"));

  // The next change ends the silence and re-arms the watchdog.
  clock.Advance(3s);
  st->Ok();
  EXPECT_EQ(st->Get(), "OK");
  clock.Advance(7s);  // the watchdog's wake: only 7 s since the change
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(st->Get(), "OK");
  clock.Advance(3s);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(st->Get(), "Timeout");
  EXPECT_THAT(seen, ElementsAre("Timeout", "OK", "Timeout"));
  st->Exit();
  EXPECT_EQ(st->Get(), "Exited");
}

TEST_F(CheckinTest, HandleWithoutTimeoutNeverTimesOut) {
  auto st = Start("patient");
  EXPECT_EQ(clock.Pending(), 0u);  // no watchdog waits
  clock.Advance(24h);
  EXPECT_EQ(st->Get(), "Started");
}

// "a b c" gives "c", the text after the last of its two blanks. " 1a2b" gives nothing because its
// last blank is at position 0.
TEST_F(CheckinTest, SetupTakesTheRevisionAfterTheLastBlank) {
  struct Case {
    std::string build, sha;
  } cases[] = {{"built at 1a2b", "1a2b"}, {"1a2b", ""}, {" 1a2b", ""}, {"", ""}, {"a b c", "c"}};
  for (const auto& c : cases) {
    checkin::Setup("zq_mysql_metrics", "1.2.3", c.build, &client);
    EXPECT_EQ(AgentStatusForTest().Sha, c.sha) << c.build;
  }
  // Reads what the last loop pass left behind. The clock has not moved since, so the start time
  // still equals the current time.
  auto s = AgentStatusForTest();
  EXPECT_EQ(s.Pid, ::getpid());
  EXPECT_EQ(s.Version, "1.2.3");
  EXPECT_EQ(s.Started, core::ts::Now());
}

TEST_F(CheckinTest, SendCarriesTheStatusAndEveryTask) {
  checkin::Setup("zq_mysql_metrics", "1.2.3", "x abc", &client);
  Send(7);
  ASSERT_EQ(svc.RequestCount(), 1u);
  auto body = nlohmann::json::parse(svc.Requests()[0].body);
  EXPECT_EQ(svc.Requests()[0].path, "/v2/hosts/7/agents/zq_mysql_metrics/checkin");
  // With no task yet, the field must be an empty array, not null or absent.
  EXPECT_TRUE(body["tasks"].is_array());
  EXPECT_TRUE(body["tasks"].empty());
  EXPECT_EQ(body["sha"], "abc");
  EXPECT_EQ(logs.Count("[INFO] pid["), 1u);
  EXPECT_EQ(logs.Count("checkin OK"), 1u);

  clock.Advance(5s);
  Update("A", "OK", "");
  Update("B", "Warn", "w");
  Send(7);
  body = nlohmann::json::parse(svc.Requests()[1].body);
  EXPECT_EQ(body["ts"], core::ts::Now());
  // Collected in a set so that the check does not depend on the order in which the tasks are sent.
  std::set<std::string> names;
  for (const auto& t : body["tasks"]) names.insert(t["name"].get<std::string>() + "=" + t["status"].get<std::string>());
  EXPECT_THAT(names, ElementsAre("A=OK", "B=Warn"));
}

// A 201 is reported as a failed check-in although HTTP counts it as success; the 200 gives
// "checkin OK".
TEST_F(CheckinTest, SendLogsEachOutcome) {
  checkin::Setup("agent", "1", "", &client);
  svc.Answer("POST", "/v2/hosts/7/agents/agent/checkin", {201, "{}"});
  Send(7);
  EXPECT_EQ(logs.Count("checkin failed with http status 201 201 Created"), 1u);
  svc.Answer("POST", "/v2/hosts/7/agents/agent/checkin", {500, "{}"});
  Send(7);
  // Counts run over the whole test, so this 1 covers the 201 and the 500 together.
  EXPECT_EQ(logs.Count("[WARN] pid["), 1u);
  EXPECT_EQ(logs.Count("checkin failed: HTTP Status Code: 500"), 1u);
  svc.Answer("POST", "/v2/hosts/7/agents/agent/checkin", {200, "{}"});
  Send(7);
  EXPECT_EQ(logs.Count("checkin OK"), 1u);
}

namespace {

// Computes the second expected of SendLoop: the id of "token:host", for example "tok:7", cut to 32
// bits, seeds a draw between 0 and 60. Both sides must derive it alike, or the expected times
// below are wrong.
core::ts::Ts AgentSecond(std::string_view token, uint64_t host) {
  auto seed = static_cast<uint32_t>(core::ident::IDFromString(base::Sprintf("%s:%d", token, host)));
  return core::ts::RandomlyWithinNext(0, 60, {seed});
}

}  // namespace

TEST_F(CheckinTest, SendLoopSendsAtOnceThenOnceAMinuteAtTheAgentsSecond) {
  // Host 7 has a second inside the minute; the other host's second is the
  // whole minute itself, where a send that ends on the minute must not be
  // followed by another one a second later.
  uint64_t on_the_minute = 1;
  while (AgentSecond("tok", on_the_minute) != 0) ++on_the_minute;
  ASSERT_NE(AgentSecond("tok", 7), 0u);
  checkin::Setup("agent", "1", "", &client);
  clock.Advance(17s);  // not on a whole minute
  for (uint64_t host : {uint64_t{7}, on_the_minute}) {
    SCOPED_TRACE(host);
    base::Chan<base::WallTime> ticks(0);
    base::Task loop = base::Spawn("SendLoop", [&] { SendLoop("tok", host, ticks); });
    std::vector<core::ts::Ts> sent;
    // The service keeps the requests of the first host, so the second pass counts from where that
    // one ended.
    size_t seen = svc.RequestCount();
    const core::ts::Ts start = core::ts::Now();
    for (int i = 0; i < 5 * 60; ++i) {
      ticks.Send(clock.Now());
      // Without this wait the request count could be read while the loop is still sending, and the
      // send would be booked one second late.
      ASSERT_TRUE(clock.AwaitParked(1));  // the loop is back at its mailbox
      if (svc.RequestCount() > seen) {
        seen = svc.RequestCount();
        sent.push_back(core::ts::Now());
      }
      clock.Advance(1s);
    }
    // Closing the mailbox is what makes SendLoop return; the join must follow before `ticks`
    // leaves scope.
    ticks.Close();
    loop.Join();
    // The first tick, then the agent's second in each minute after the
    // first one's.
    std::vector<core::ts::Ts> want{start};
    // For a start 17 s into a minute and second 0, sends are due at 17, 60, 120, 180, 240 and 300;
    // the next, 360, lies past the limit of 317.
    for (core::ts::Ts t = core::ts::Ceil(start, 60) + AgentSecond("tok", host); t < start + 5 * 60; t += 60) {
      want.push_back(t);
    }
    EXPECT_EQ(sent, want);
  }
  EXPECT_GE(logs.Count("\tCheckin done! Go again at 2024-01-01 00:"), 10u);
}

TEST_F(CheckinTest, SendLoopSecondDependsOnTokenAndHost) {
  // Many agents spread over the minute: the seconds of 60 hosts are not all one.
  std::set<uint32_t> seconds;
  for (uint64_t host = 1; host <= 60; ++host) seconds.insert(AgentSecond("tok", host));
  // Sixty even draws from sixty values give about 38 different ones, so 20 leaves a wide margin.
  EXPECT_GT(seconds.size(), 20u);
}

TEST_F(CheckinTest, StartupAndShutdownEvents) {
  SendStartupEvent(&client, 7, "zq_mysql_metrics", "1.8.4");
  SendShutdownEvent(&client, 7, "bye now");
  ASSERT_EQ(svc.RequestCount(), 2u);
  auto a = nlohmann::json::parse(svc.Requests()[0].body);
  auto b = nlohmann::json::parse(svc.Requests()[1].body);
  EXPECT_EQ(a["type"], "Agent Startup");
  EXPECT_EQ(a["message"], "zq_mysql_metrics starting version 1.8.4");
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["host"], 7);
  EXPECT_EQ(a["start"], core::ts::Now());
  EXPECT_EQ(a["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(b["type"], "Agent Shutdown");
  EXPECT_EQ(b["message"], "bye now");
  EXPECT_NE(a["uuid"], b["uuid"]);
  EXPECT_EQ(logs.Count("sent agent startup event to API"), 1u);
  EXPECT_EQ(logs.Count("sending shutdown event"), 1u);

  // From here the service refuses events. Both senders must return normally and leave only a log
  // line, and the shutdown line names the HTTP status.
  svc.Answer("POST", "/v2/events", {500, "{}"});
  SendStartupEvent(&client, 7, "zq_mysql_metrics", "1.8.4");
  SendShutdownEvent(&client, 7, "bye now");
  EXPECT_EQ(logs.Count("could not send agent startup event to API"), 1u);
  EXPECT_EQ(logs.Count("could not send shutdown event: HTTP Status Code: 500"), 1u);
}

}  // namespace
}  // namespace zq::agents::checkin
