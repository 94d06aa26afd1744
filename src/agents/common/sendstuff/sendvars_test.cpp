/*
 * Runs the sending loop on its own thread and steps it one tick at a time against a fake HTTP
 * service. `RelayTicker` hands ticks over through a channel without room, and `Barrier` pushes an
 * empty map through the equally roomless variables queue, so the test thread knows the task has
 * finished a step before it checks requests, log lines or check-in calls. Tests call `Start`, feed
 * maps with `Change`, and count ticks with `Ticks` or `NextTickIn`; a second task within a test
 * needs `Restart` first.
 */
#include "agents/common/sendstuff/sendvars.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "log/log.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::common::sendstuff {
namespace {

using namespace std::chrono_literals;
using core::polytick::Subscriber;
using core::polytick::Ticker;

constexpr uint64_t kHost = 7;

// The real hand-driven ticker, with one twist: a tick that reaches the
// subscription's mailbox is handed to the task through a channel without
// room, so the test knows when the task took it.
class RelaySub final : public Subscriber {
 public:
  explicit RelaySub(std::shared_ptr<Subscriber> real) : real_(std::move(real)) { real_->C(); }
  // The task waits on this channel rather than the real mailbox, so a tick reaches it only through
  // `Relay`.
  base::Chan<base::WallTime>& C() override { return relay_; }
  const std::string& Name() const override { return real_->Name(); }
  void Nuke() override { real_->Nuke(); }
  void NukeOnDroppedRate(int64_t pct) override { real_->NukeOnDroppedRate(pct); }
  bool NukedByDroppedRate() override { return real_->NukedByDroppedRate(); }
  void SetPeriod(int64_t n, int64_t p) override { real_->SetPeriod(n, p); }
  void Unsubscribe() override {
    real_->Unsubscribe();
    Close();
  }

  // True when the tick reached the task.
  bool Relay() {
    // Empty when the subscription was not due on this tick.
    auto t = real_->C().TryReceive();
    if (!t) return false;
    // Blocks until the task receives, since the channel holds nothing.
    relay_.Send(*t);
    return true;
  }
  // `Unsubscribe` on the task's thread and `RelayTicker::Stop` on the test's may both get here, so
  // the check and the close share a lock and the channel closes once.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (!relay_.closed()) relay_.Close();
  }

 private:
  std::shared_ptr<Subscriber> real_;
  std::mutex mu_;
  base::Chan<base::WallTime> relay_{0};
};

class RelayTicker final : public Ticker {
 public:
  int64_t Dropped() override { return real_->Dropped(); }
  std::map<std::string, int64_t> DroppedDetails() override { return real_->DroppedDetails(); }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return real_->DrySubscribe(name); }
  base::Signal& FinishCh() override { return real_->FinishCh(); }
  bool IsSubscribed(const std::string& name) override { return real_->IsSubscribed(name); }
  void Stop() override {
    real_->Stop();
    std::lock_guard<std::mutex> l(mu_);
    // The task waits on the relay channel, not on the real ticker, so closing the relay is what
    // tells it that the ticker stopped.
    if (sub_) sub_->Close();
  }
  base::Signal& StopCh() override { return real_->StopCh(); }
  bool Stopped() override { return real_->Stopped(); }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    auto s = std::make_shared<RelaySub>(real_->Subscribe(name));
    std::lock_guard<std::mutex> l(mu_);
    // Only the latest subscription is kept, which is enough for one task per ticker.
    sub_ = s;
    return s;
  }
  Ticker& WithContext(const base::Context& ctx) override {
    real_->WithContext(ctx);
    return *this;
  }

  bool Deliver() {
    real_->Deliver(t_ += 1s);
    // Copied out so that `mu_` is free while `Relay` waits for the task.
    std::shared_ptr<RelaySub> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      s = sub_;
    }
    return s && s->Relay();
  }

 private:
  std::unique_ptr<core::polytick::ManualTicker> real_ = core::polytick::NewManual();
  std::mutex mu_;
  std::shared_ptr<RelaySub> sub_;
  base::WallTime t_ = base::FakeClock::DefaultStart();
};

// Counts what the task reports.
class FakeState final : public checkin::State {
 public:
  void CondOk(bool ok) override { ok ? Ok() : Error(""); }
  void Error(std::string_view text) override { Add("Error:" + std::string(text)); }
  void Exit() override { Add("Exit"); }
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override { Add("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(std::string_view text) override { Add("Unfinished:" + std::string(text)); }
  void Warn(std::string_view text) override { Add("Warn:" + std::string(text)); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string name_ = "SendVarsToAPI";
};

// A client that answers with neither a response nor an error.
class SilentClient final : public VariablesClient {
 public:
  api_client::Reply ReportVariables(uint64_t, const Vars&) override {
    ++calls;
    // A default reply counts as ok and has no response, which the task takes as a successful send.
    return api_client::Reply{};
  }
  std::atomic<int> calls{0};
};

// The task on its own thread, fed through a variables queue without room:
// a Send returns once the task has taken the map, which it does only after
// it has finished with what came before.
struct SendVarsTest : ::testing::Test {
  void SetUp() override {
    // The last values are process-wide and would otherwise carry over from the previous test.
    ResetLastValuesForTest();
    api_client::SetApiURI(svc.url());
  }
  void TearDown() override {
    // The stop has to come first: a running task leaves its loop on it, and the join would
    // otherwise keep waiting.
    ticker->Stop();
    task.Join();
  }

  void Start(bool skipUnchanged = false, VariablesClient* c = nullptr) {
    // The pointer is copied into the task, so a client passed in must outlive it.
    VariablesClient* use = c ? c : &client;
    task = base::Spawn("SendVarsToAPI", [=, this] {
      SendVarsToAPI(vars, *use, kHost, *ticker, skipUnchanged, state, [this](int64_t n) {
        // The draw is replaced by `r`; at its default 0 the long period is 300 ticks.
        EXPECT_EQ(n, 600);
        return r.load();
      });
    });
    Barrier();  // the task has subscribed and is waiting
  }
  // An empty map changes nothing and arms nothing; its Send returning shows that the task is back
  // at its wait with earlier work done.
  void Barrier() { vars.Send(Vars{}); }
  // Ends the task and sets up a new ticker and check-in for the next Start.
  void Restart() {
    // Stop, join, then replace: the running task still holds a reference to the old ticker.
    ticker->Stop();
    task.Join();
    ticker = std::make_unique<RelayTicker>();
    state = std::make_shared<FakeState>();
  }
  void Change(Vars v) {
    vars.Send(std::move(v));
    Barrier();  // and merged, with its period set
  }
  // Delivers ticks; the number of them that reached the task.
  int Ticks(int n) {
    int got = 0;
    for (int i = 0; i < n; ++i) {
      if (ticker->Deliver()) {
        ++got;
        // Waits for the send that the tick caused to finish. A closed queue takes no more maps, so
        // a test that closes it joins the task instead.
        if (!vars.closed()) Barrier();
      }
    }
    return got;
  }
  // The tick on which the task is next woken, searching up to `limit` ticks.
  int NextTickIn(int limit) {
    // Counts from 1, so 5 means the fifth tick; 0 means none came within the limit.
    for (int i = 1; i <= limit; ++i) {
      if (Ticks(1) == 1) return i;
    }
    return 0;
  }

  std::vector<Vars> Sent() {
    // Includes requests the service refused, so a retry shows up as a second batch.
    std::vector<Vars> out;
    for (const auto& req : svc.Requests()) {
      EXPECT_EQ(req.method, "PUT");
      EXPECT_EQ(req.path, "/v2/hosts/7/variables");
      out.push_back(nlohmann::json::parse(req.body).get<Vars>());
    }
    return out;
  }
  std::vector<std::string> Lines() { return logs.Lines(); }
  // Lines that begin with the prefix.
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  tests::FakeService svc;
  api_client::Client api{"token"};
  ApiVariablesClient client{api};
  std::unique_ptr<RelayTicker> ticker = std::make_unique<RelayTicker>();
  base::Chan<Vars> vars{0};
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::atomic<int64_t> r{0};
  base::Task task;
  tests::LogCapture logs{log::kInfo, true};
};

TEST_F(SendVarsTest, OneChangeGoesOutOnTheFifthTickThenNoTicksUntilTheNext) {
  Start();
  EXPECT_EQ(Ticks(100), 0);  // idle: no ticks at all
  Change({{"max_connections", "200"}});
  EXPECT_EQ(NextTickIn(10), 5);
  EXPECT_EQ(Sent(), (std::vector<Vars>{{{"max_connections", "200"}}}));
  // Were the 300-tick period still armed, this would count 3.
  EXPECT_EQ(Ticks(1000), 0);
  EXPECT_EQ(state->calls(), std::vector<std::string>{"OK"});
  EXPECT_EQ(Count("[INFO] sending 1 variables to API"), 1u);
}

TEST_F(SendVarsTest, LaterValueOfANameReplacesTheEarlierOne) {
  Start();
  Change({{"a", "1"}, {"b", "1"}});
  Change({{"a", "2"}});
  // The second change re-arms the wait, hence five ticks from it and not from the first.
  EXPECT_EQ(NextTickIn(10), 5);
  EXPECT_EQ(Sent(), (std::vector<Vars>{{{"a", "2"}, {"b", "1"}}}));
}

TEST_F(SendVarsTest, EachChangePostponesUpToTenTimesAndTheTenthLogsHammered) {
  struct Case {
    size_t namesPerChange;
    std::string line;
  };
  // Ten changes of one name stay below the limit of 50 and are logged whole; ten of five names
  // reach 50 exactly, so only the count is logged.
  const Case cases[] = {
      {1, "[INFO] SendVarsToAPI hammered by map[v0:0 v1:1 v2:2 v3:3 v4:4 v5:5 v6:6 v7:7 v8:8 v9:9]"},
      {5, "[INFO] SendVarsToAPI hammered by 50 vars"},
  };
  for (const Case& c : cases) {
    svc.Clear();
    ResetLastValuesForTest();
    logs.Clear();
    Start();
    int name = 0;
    auto change = [&] {
      Vars v;
      for (size_t i = 0; i < c.namesPerChange; ++i, ++name) v["v" + std::to_string(name)] = std::to_string(name);
      Change(v);
    };
    for (int i = 0; i < 10; ++i) {
      change();
      // Three ticks is short of five, and the next change starts the wait again.
      ASSERT_EQ(Ticks(3), 0) << i;  // postponed again
    }
    ASSERT_EQ(Count("[INFO] SendVarsToAPI hammered by"), 1u);
    EXPECT_EQ(Lines().back(), c.line);
    change();                // the eleventh no longer postpones
    EXPECT_EQ(Ticks(2), 1);  // five ticks after the tenth
    ASSERT_EQ(svc.RequestCount(), 1u);
    // The eleventh change did not re-arm the ticker but still joined the batch.
    EXPECT_EQ(Sent()[0].size(), 11 * c.namesPerChange);

    // Once in the task's life: the next burst postpones as much, silently.
    for (int i = 0; i < 10; ++i) {
      change();
      ASSERT_EQ(Ticks(3), 0) << i;
    }
    EXPECT_EQ(Ticks(2), 1);
    EXPECT_EQ(Count("[INFO] SendVarsToAPI hammered by"), 1u);
    // The hammered flag lives in the task, so the next case needs a new one to log again.
    Restart();
  }
}

TEST_F(SendVarsTest, FailedSendKeepsTheBatchForTheLongPeriod) {
  svc.Answer("PUT", "/v2/hosts/7/variables", {500, "{}"});
  r = 7;
  Start();
  Change({{"a", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  EXPECT_EQ(state->calls(), std::vector<std::string>{"Error:"});
  EXPECT_EQ(Count("[WARN] error sending variables: HTTP Status Code: 500 Internal Server Error"), 1u);
  svc.Answer("PUT", "/v2/hosts/7/variables", {200, "{}"});
  EXPECT_EQ(NextTickIn(1000), 307);  // r + 300 ticks later
  EXPECT_EQ(Sent(), (std::vector<Vars>{{{"a", "1"}}, {{"a", "1"}}}));
  EXPECT_EQ(state->calls(), (std::vector<std::string>{"Error:", "OK"}));
  EXPECT_EQ(Ticks(1000), 0);
}

TEST_F(SendVarsTest, ChangeAfterAFailureBringsTheRetryForward) {
  svc.Answer("PUT", "/v2/hosts/7/variables", {503, "{}"});
  Start();
  Change({{"a", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  EXPECT_EQ(Ticks(20), 0);
  Change({{"b", "2"}, {"a", "3"}});  // re-arms: the count was reset by the failure
  EXPECT_EQ(NextTickIn(10), 5);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The unsent batch was kept, so the later map overwrites a and adds b.
  EXPECT_EQ(sent[1], (Vars{{"a", "3"}, {"b", "2"}}));
}

TEST_F(SendVarsTest, OnlyStatus200IsSuccessAndNoAnswerNoErrorIsToo) {
  svc.Answer("PUT", "/v2/hosts/7/variables", {204, ""});
  Start();
  Change({{"a", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  EXPECT_EQ(state->calls(), std::vector<std::string>{"Error:"});
  EXPECT_EQ(Count("[WARN] error sending variables: 204 204 No Content"), 1u);
  Restart();
  SilentClient silent;
  Start(false, &silent);
  Change({{"a", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  EXPECT_EQ(silent.calls.load(), 1);
  EXPECT_EQ(state->calls(), std::vector<std::string>{"OK"});
  EXPECT_EQ(Ticks(1000), 0);  // idle again
  // Joins the task before `silent` goes out of scope; TearDown would come too late.
  Restart();
}

TEST_F(SendVarsTest, ClosingTheQueueEndsAtOnceWhenNothingIsPending) {
  Start();
  vars.Close();
  // Returns without a tick, as there is no batch to wait for.
  task.Join();
  EXPECT_EQ(state->calls(), std::vector<std::string>{"Exit"});
  EXPECT_FALSE(ticker->IsSubscribed("SendVarsToAPI"));
}

TEST_F(SendVarsTest, ClosingTheQueueWithABatchEndsAfterSendingIt) {
  Start();
  Change({{"a", "1"}});
  vars.Close();
  // The queue is closed, but the ticks armed by the change still count, and the fifth sends.
  EXPECT_EQ(Ticks(5), 1);
  task.Join();
  EXPECT_EQ(Sent(), (std::vector<Vars>{{{"a", "1"}}}));
  EXPECT_EQ(state->calls(), (std::vector<std::string>{"OK", "Exit"}));
  EXPECT_FALSE(ticker->IsSubscribed("SendVarsToAPI"));
}

TEST_F(SendVarsTest, StoppingTheTickerLosesThePendingBatchWithAWarning) {
  Start();
  Change({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_EQ(Ticks(3), 0);
  ticker->Stop();
  task.Join();
  EXPECT_EQ(svc.RequestCount(), 0u);
  // Counts names, not maps: one change carried all three.
  EXPECT_EQ(Count("[WARN] exiting SendVarsToAPI with 3 unsent variables"), 1u);
  EXPECT_EQ(state->calls(), std::vector<std::string>{"Exit"});
}

TEST_F(SendVarsTest, SkipUnchangedIgnoresRepeatedValues) {
  Start(true);
  Change({{"a", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  Change({{"a", "1"}});  // no change: not armed
  EXPECT_EQ(Ticks(100), 0);
  Change({{"a", "1"}, {"b", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  // b goes out alone the second time, since a still equals its last accepted value.
  EXPECT_EQ(Sent(), (std::vector<Vars>{{{"a", "1"}}, {{"b", "1"}}}));
}

TEST_F(SendVarsTest, EveryValueCountsWithoutSkipUnchanged) {
  Start(false);
  Change({{"a", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  // The same map again arms the ticker and is sent, because values are not compared here.
  Change({{"a", "1"}});
  EXPECT_EQ(NextTickIn(10), 5);
  EXPECT_EQ(svc.RequestCount(), 2u);
}

TEST(Intn, StaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    // Draws from the real generator with the bound the task uses.
    int64_t v = Intn(600);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 600);
  }
}

}  // namespace
}  // namespace zq::agents::common::sendstuff
