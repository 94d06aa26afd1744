/*
 * Runs whole shutdowns against a fake service and checks the statuses, the exit line, the posted
 * event and the log. Each run uses the real default limit and clock, but both tasks finish well
 * before the limit, so Shutdown joins them before it returns. The progress slot is also tested
 * alone, without any task.
 */
#include "agents/signals/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agents/checkin/checkin.h"
#include "base/errors.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

// Shutdowns that run into the limit, and the end of the process, are tested
// from outside in tests/probes/shutdown.
namespace zq::agents::signals {
namespace {

using LogCapture = tests::LogCapture;

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;


class ShutdownTest : public testing::Test {
 protected:
  // The API address is shared by all clients, so the destructor puts the default back for later
  // tests.
  ShutdownTest() { api_client::SetApiURI(svc.url()); }
  ~ShutdownTest() override { api_client::SetApiURI(std::string(api_client::kDefaultApiURI)); }

  Outcome Run(const ExitCallback& cb, int sig = SIGTERM) {
    return Shutdown(&client, 7, "zq-mysql-metrics", "1.8.432", cb, progress, sig);
  }

  tests::FakeService svc;
  api_client::Client client{"tok"};
  ProgressSlot progress;
  LogCapture logs;
};

TEST_F(ShutdownTest, EventSentAndCallbackCleanMakeTheSpecifiedLine) {
  int calls = 0;
  int seenSig = 0;
  // Capturing locals by reference works because the clean-up task has been joined by the time Run
  // returns, so the counters can be read without a lock.
  Outcome o = Run([&](int sig, ProgressSlot& p) {
    ++calls;
    seenSig = sig;
    p.Set("sendToAggrExited");
    return true;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenSig, SIGTERM);
  EXPECT_EQ(o.eventStatus, "[event:sent]");
  EXPECT_EQ(o.extraStatus, "[extra:clean]");
  EXPECT_EQ(ExitLine("zq-mysql-metrics", "1.8.432", SIGTERM, o),
            "zq-mysql-metrics version 1.8.432 exiting on terminated [event:sent] [extra:clean]");
  ASSERT_EQ(svc.RequestCount(), 1u);
  auto body = nlohmann::json::parse(svc.Requests()[0].body);
  EXPECT_EQ(body["type"], "Agent Shutdown");
  EXPECT_EQ(body["message"], "zq-mysql-metrics 1.8.432 stopped: signal received (terminated)");
  EXPECT_EQ(body["host"], 7);
}

TEST_F(ShutdownTest, WithoutCallbackTheLineEndsWithTheEventStatusAndABlank) {
  Outcome o = Run(nullptr, SIGHUP);
  EXPECT_EQ(o.extraStatus, "");
  // The empty extra status is still joined as a last piece, which leaves the blank at the end.
  EXPECT_EQ(ExitLine("p", "v", SIGHUP, o), "p version v exiting on hangup [event:sent] ");
}

TEST_F(ShutdownTest, DirtyCallbackWaitsForTheSlowEvent) {
  tests::CannedAnswer slow(200, "{}");
  slow.delay = 300ms;
  svc.Answer("POST", "/v2/events", slow);
  // The callback ends first and its signal is disabled; the wait then goes on until the event's
  // answer arrives after 300 ms.
  Outcome o = Run([](int, ProgressSlot&) { return false; }, SIGINT);
  EXPECT_EQ(o.eventStatus, "[event:sent]");
  EXPECT_EQ(o.extraStatus, "[extra:dirty]");
}

TEST_F(ShutdownTest, FailedEventStillCountsAsSent) {
  svc.Answer("POST", "/v2/events", {500, "{}"});
  Outcome o = Run([](int, ProgressSlot&) { return true; });
  // The event task signals that it is done even after a failure, so this status means the attempt
  // ended in time, not that the service accepted it.
  EXPECT_EQ(o.eventStatus, "[event:sent]");
  EXPECT_THAT(logs.Text(), HasSubstr("could not send shutdown event: HTTP Status Code: 500"));
}

TEST_F(ShutdownTest, FailureInTheCallbackIsCaughtAndLoggedWithAStack) {
  Outcome o = Run([](int, ProgressSlot&) -> bool { base::Fail("samples queue gone"); });
  EXPECT_EQ(o.extraStatus, "[extra:panic]");
  EXPECT_THAT(logs.Text(), HasSubstr("] EXIT CLEANUP PANIC: samples queue gone\n  "));
  // A standard exception brings no stack of its own, so this path logs the stack taken in the
  // handler.
  Outcome o2 = Run([](int, ProgressSlot&) -> bool { throw std::runtime_error("odd"); });
  EXPECT_EQ(o2.extraStatus, "[extra:panic]");
  EXPECT_THAT(logs.Text(), HasSubstr("EXIT CLEANUP PANIC: odd\n"));
}

TEST(ProgressSlot, ShowsTheLatestValueOrNilOrPanic) {
  ProgressSlot p;
  EXPECT_EQ(p.Text(), "<nil>");
  p.Set("sendToAggrExited");
  p.Set("handleSamples");
  EXPECT_EQ(p.Text(), "handleSamples");
  p.SetValue(42);
  EXPECT_EQ(p.Text(), "42");
  // Storing the function does not run it; the exception arises, and is caught, inside Text.
  p.SetText([]() -> std::string { throw std::runtime_error("no text"); });
  EXPECT_EQ(p.Text(), "panic");
}

}  // namespace
}  // namespace zq::agents::signals
