/*
 * Drives the process-wide start-up state through its public functions and checks that Init and its
 * separate steps run once, that the ticker fires on whole seconds, and that the resolver queue is
 * bounded. That state outlives a single test, so the fixture resets it before and after each one.
 * A fake clock drives the ticker, and the fatal log settings are tested in child processes because
 * they end the process.
 */
#include "agents/globals/globals.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agents/action/action.h"
#include "base/errors.h"
#include "base/time.h"
#include "log/log.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::globals {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class GlobalsTest : public testing::Test {
 protected:
  GlobalsTest() { ResetForTest(); }
  ~GlobalsTest() override {
    // The destructor body runs before the clock member is destroyed, so the ticker is stopped
    // while the clock it was given still exists.
    ResetForTest();
    log::SetLevel(log::kInfo);
  }

  Config Basic() {
    Config c;
    c.programName = "zq_mysql_metrics";
    c.hostId = 7;
    c.clock = &clock;
    return c;
  }

  // Starts a quarter past a whole second, so a tick aligned to whole seconds differs from one that
  // comes a full second after the start.
  base::FakeClock clock{base::FakeClock::DefaultStart() + 250ms};
};

TEST_F(GlobalsTest, InitRegistersTheClientHostAndTimerDefaults) {
  auto client = std::make_unique<api_client::Client>("tok");
  // Taken before the move, which leaves the unique_ptr null; the later comparison shows that the
  // very same object was registered.
  api_client::Client* raw = client.get();
  Config c = Basic();
  c.logLevel = log::kDebug;
  Init(c, std::move(client));
  EXPECT_EQ(ApiClient(), raw);
  EXPECT_EQ(HostId(), 7u);
  EXPECT_EQ(log::Level(), log::kDebug);
  const action::TimerOptions d = action::ProcessDefaults();
  EXPECT_EQ(d.Stale, 60s);
  EXPECT_EQ(d.MaxExpected, 0s);
  EXPECT_TRUE(d.LevelDone.empty());
  EXPECT_TRUE(d.EvtTypeDone.empty());
  EXPECT_FALSE(d.MsgDone);
  EXPECT_FALSE(d.client);
}

TEST_F(GlobalsTest, InitRunsOnceAndTheTickerNeedsIt) {
  EXPECT_THROW(GlobalTicker(), base::InternalFailure);
  Init(Basic(), nullptr);
  EXPECT_EQ(ApiClient(), nullptr);
  // The first call passed no client, so the once-only rule must hold even while the client pointer
  // is still null.
  EXPECT_THROW(Init(Basic(), nullptr), base::InternalFailure);
}

TEST_F(GlobalsTest, TheStepsRunOnTheirOwnEachOnce) {
  auto client = std::make_unique<api_client::Client>("tok");
  api_client::Client* raw = client.get();
  SetClient(std::move(client), 9);
  EXPECT_EQ(ApiClient(), raw);
  EXPECT_EQ(HostId(), 9u);
  EXPECT_THROW(SetClient(nullptr, 9), base::InternalFailure);
  SetTimerDefaults();
  EXPECT_EQ(action::ProcessDefaults().Stale, 60s);
  UseLogLevel(log::kWarn);
  EXPECT_EQ(log::Level(), log::kWarn);
  EXPECT_THROW(GlobalTicker(), base::InternalFailure);
  StartGlobalTicker(&clock);
  EXPECT_NO_THROW(GlobalTicker());
  EXPECT_THROW(StartGlobalTicker(&clock), base::InternalFailure);
}

TEST_F(GlobalsTest, GlobalTickerTicksOnEveryWholeSecond) {
  Init(Basic(), nullptr);
  auto sub = GlobalTicker().Subscribe("TagSyncer");
  auto& ticks = sub->C();
  ASSERT_TRUE(clock.AwaitPending(1));
  for (int i = 1; i <= 3; ++i) {
    // 250 ms + 750 ms reaches second 1; the later steps of 1 s reach seconds 2 and 3.
    clock.Advance(i == 1 ? 750ms : 1s);  // started a quarter past a whole second
    ASSERT_TRUE(clock.AwaitPending(1));
    auto t = ticks.Receive();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, base::FakeClock::DefaultStart() + std::chrono::seconds(i)) << base::FormatTime(*t);
  }
  sub->Unsubscribe();
}

TEST_F(GlobalsTest, ResolverQueueHoldsTwoHundredFiftySixNames) {
  auto& q = ResolverQueue();
  EXPECT_EQ(q.capacity(), 256u);
  EXPECT_EQ(&q, &ResolverQueue());
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(q.TrySend("db" + std::to_string(i) + ".example"));
  EXPECT_FALSE(q.TrySend("one.too.many"));
  // The oldest name comes out first. That leaves 255 in the queue for the reset to drop.
  EXPECT_EQ(*q.TryReceive(), "db0.example");
  ResetForTest();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.closed());
}

// Standard error and output of the test, kept while the log file captures them.
class SavedStdio {
 public:
  SavedStdio() : out_(::dup(1)), err_(::dup(2)) {}
  ~SavedStdio() {
    // The logger goes back to standard error first, then descriptors 1 and 2 are pointed back at
    // the saved copies.
    log::UseDestination(log::StderrDestination(), log::kDate | log::kTime);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_, err_;
};

TEST_F(GlobalsTest, FileLogIsNamedAfterProgramAndHostAndCapturesStderr) {
  tests::TempDir dir;
  {
    // The inner scope restores standard output and error before the file is read.
    SavedStdio saved;
    Config c = Basic();
    c.logType = "file";
    c.logDir = dir.path() + "/";  // as the default, with its final '/'
    c.logMaxSize = 1;
    c.logMaxBackups = 2;
    Init(c, nullptr);
    log::Println("into the file");
    const char raw[] = "raw stderr\n";
    // Writes 11 bytes, without the terminating null, straight to descriptor 2, so the text reaches
    // the file only if the descriptor itself was redirected.
    ASSERT_EQ(::write(2, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
  }
  std::ifstream in(dir.Join("zq_mysql_metrics_7.log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("] into the file\n"));
  EXPECT_THAT(text.str(), HasSubstr("raw stderr\n"));
}

TEST_F(GlobalsTest, UnknownLogTypeIsFatal) {
  // This style runs the test binary afresh for the child instead of continuing in a plain fork,
  // which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config c = Basic();
  c.logType = "journal";
  EXPECT_EXIT(Init(c, nullptr), testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type:journal");
}

TEST_F(GlobalsTest, UnusableLogDirectoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config c = Basic();
  c.logType = "file";
  c.logDir = "/nonexistent/zq/dir";
  EXPECT_EXIT(Init(c, nullptr), testing::ExitedWithCode(1), "\\[FATAL\\]");
}

}  // namespace
}  // namespace zq::agents::globals
