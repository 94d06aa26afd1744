// The UDP sender's pacing as the wall clock goes, on a fake clock: which
// samples leave on which tick, when the ticks fall, and that nothing waits on
// the clock while no sample is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "core/aggregator/pacing.h"
#include "core/aggregator/sender.h"
#include "tests/fakes/aggregator/fake_aggregator.h"

namespace zq::core::aggregator {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

constexpr ts::Ts kSecond = 1800000000;
const std::string kSentName = "agents.zq_mysql_metrics.metrics_sent.count";

// Keeps every datagram with the fake instant it was written at.
class RecordingClient final : public Client {
 public:
  struct Written {
    base::MonoTime at;
    std::vector<tests::fakes::aggregator::Metric> metrics;
  };

  explicit RecordingClient(base::Clock& clock) : clock_(clock) {}

  std::string Addr() const override { return "recording"; }
  base::Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  base::Result<size_t> Write(std::string_view bytes) override {
    Written w{clock_.Monotonic(), {}};
    base::Error err = tests::fakes::aggregator::DecodeDatagram(bytes, w.metrics);
    EXPECT_FALSE(err) << err.text();
    std::lock_guard<std::mutex> l(mu_);
    writes_.push_back(std::move(w));
    return bytes.size();
  }
  std::vector<Written> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::move(writes_);
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<Written> writes_;
};

// What left at one instant: the samples (by name prefix) in order.
struct Burst {
  base::MonoTime at;
  std::vector<std::string> samples;
};

class PacedSender : public ::testing::Test {
 protected:
  PacedSender() : clock_(base::WallTime(std::chrono::seconds(kSecond))), use_(clock_), client_(clock_) {}

  ~PacedSender() override {
    if (!samples_.closed()) samples_.Close();
    task_.Join();
  }

  // Starts the sender at fraction 0 of kSecond and lets it through its
  // random start-up pause; returns the instant the ticks count from.
  base::MonoTime Start() {
    mono0_ = clock_.Monotonic();
    task_ = base::Spawn("sender", [this] { sendGobsToAggregatorPacket(samples_, nullptr, client_, "zq_mysql_metrics"); });
    EXPECT_TRUE(clock_.AwaitParked(1));
    const base::MonoTime from = clock_.NextDue();
    EXPECT_LT(from - mono0_, base::Duration(kPacingTickNs));
    clock_.Advance(from - clock_.Monotonic());
    EXPECT_TRUE(clock_.AwaitParked(1));
    return from;
  }

  // Moves to `frac` into second `sec`, the sender idle throughout.
  void MoveTo(ts::Ts sec, base::Duration frac) {
    clock_.Advance(mono0_ + std::chrono::seconds(sec - kSecond) + frac - clock_.Monotonic());
    ASSERT_TRUE(clock_.AwaitParked(1));
  }

  // Queues `n` samples of 50 points (the metrics-sent point included), named
  // prefix0, prefix1, ...
  void Feed(const std::string& prefix, int n, ts::Ts stamp) {
    for (int i = 0; i < n; ++i) {
      Sample s{77, stamp, {}};
      for (int j = 0; j < 49; ++j) s.Add({prefix + std::to_string(i) + "." + std::to_string(j), 1, 'g'});
      samples_.Send(std::move(s));
    }
    ASSERT_TRUE(clock_.AwaitParked(1));
  }

  // Moves from one due instant to the next, each exactly, until the sender
  // waits on nothing but the statistics tick; the bursts that left.
  std::vector<Burst> RunTicks() {
    for (int i = 0; i < 100 && clock_.Pending() > 1; ++i) {
      clock_.Advance(clock_.NextDue() - clock_.Monotonic());
      EXPECT_TRUE(clock_.AwaitParked(1));
    }
    EXPECT_EQ(clock_.Pending(), 1u) << "the sender still waits for a tick";
    std::vector<Burst> bursts;
    for (const auto& w : client_.Take()) {
      if (bursts.empty() || bursts.back().at != w.at) bursts.push_back({w.at, {}});
      for (const auto& m : w.metrics) {
        if (m.Name == kSentName) continue;
        std::string sample = m.Name.substr(0, m.Name.find('.'));
        auto& names = bursts.back().samples;
        if (names.empty() || names.back() != sample) names.push_back(sample);
      }
    }
    return bursts;
  }

  // Nanoseconds into its second of a fake instant.
  int64_t Frac(base::MonoTime t) const { return (t - mono0_).count() % 1'000'000'000; }

  base::FakeClock clock_;
  base::ScopedDefaultClock use_;
  RecordingClient client_;
  base::Chan<Sample> samples_{400};
  base::Task task_;
  base::MonoTime mono0_;
};

TEST_F(PacedSender, LeavesOnePerTickOnTheTicksOfTheRandomPhase) {
  const base::MonoTime from = Start();
  // No sample queued: only the statistics tick is waited for.
  EXPECT_EQ(clock_.Pending(), 1u);
  MoveTo(kSecond, 100ms);
  EXPECT_EQ(clock_.Pending(), 1u);
  EXPECT_TRUE(client_.Take().empty());

  Feed("a", 5, kSecond);
  std::vector<Burst> bursts = RunTicks();
  ASSERT_EQ(bursts.size(), 5u);
  const base::MonoTime first = NextPacingTick(from, mono0_ + 100ms);
  for (size_t i = 0; i < bursts.size(); ++i) {
    EXPECT_EQ(bursts[i].at, first + i * base::Duration(kPacingTickNs)) << i;
    EXPECT_EQ(bursts[i].samples, std::vector<std::string>{"a" + std::to_string(i)}) << i;
  }

  // A second later the ticks keep the phase they started with; the last tick
  // past 725 ms sends the rest at once.
  MoveTo(kSecond + 1, 650ms);
  Feed("b", 8, kSecond + 1);
  bursts = RunTicks();
  ASSERT_GE(bursts.size(), 2u);
  base::MonoTime at = NextPacingTick(from, mono0_ + 1650ms);
  size_t sent = 0;
  for (size_t i = 0; i < bursts.size(); ++i, at += base::Duration(kPacingTickNs)) {
    EXPECT_EQ(bursts[i].at, at) << i;
    if (i + 1 < bursts.size()) {
      EXPECT_LE(Frac(bursts[i].at), kPacingWindowNs) << i;
      EXPECT_EQ(bursts[i].samples.size(), 1u) << i;
    } else {
      EXPECT_GT(Frac(bursts[i].at), kPacingWindowNs);
      EXPECT_EQ(bursts[i].samples.size(), 8 - sent);
    }
    for (const auto& s : bursts[i].samples) EXPECT_EQ(s, "b" + std::to_string(sent++));
  }
  EXPECT_EQ(sent, 8u);
}

TEST_F(PacedSender, LateAndPastSamplesLeaveOnArrival) {
  Start();
  MoveTo(kSecond, 200ms);
  Feed("past", 1, kSecond - 1);
  std::vector<Burst> bursts = RunTicks();
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(bursts[0].at, mono0_ + 200ms);
  EXPECT_EQ(bursts[0].samples, std::vector<std::string>{"past0"});

  // Queued early; a sample of the same second at 800 ms sends them first.
  Feed("q", 3, kSecond);
  MoveTo(kSecond, 800ms);  // the ticks on the way send some
  Feed("late", 1, kSecond);
  bursts = RunTicks();
  ASSERT_FALSE(bursts.empty());
  EXPECT_EQ(bursts.back().at, mono0_ + 800ms);
  std::vector<std::string> order;
  for (const auto& b : bursts) order.insert(order.end(), b.samples.begin(), b.samples.end());
  EXPECT_EQ(order, (std::vector<std::string>{"q0", "q1", "q2", "late0"}));
}

}  // namespace
}  // namespace zq::core::aggregator
