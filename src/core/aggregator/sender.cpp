#include "core/aggregator/sender.h"

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/clock.h"
#include "core/aggregator/encoding.h"
#include "core/aggregator/pacing.h"
#include "core/aggregator/writer.h"

namespace zq::core::aggregator {

namespace {

using telemetry::Sample;

constexpr int64_t kNsPerSecond = 1'000'000'000;

// Whole seconds (cut to 32 bits, as sample stamps are) and the nanoseconds
// into that second.
void SplitWallTime(base::WallTime t, ts::Ts& sec, int64_t& frac) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / kNsPerSecond;
  frac = ns % kNsPerSecond;
  if (frac < 0) {
    frac += kNsPerSecond;
    --s;
  }
  sec = static_cast<ts::Ts>(s);
}

void Report(log::Logger* logger, const SenderStats& stats, std::string_view sender, const Client& client,
            bool exiting) {
  if (logger) logger->Printf("%s", stats.Report(sender, client.Addr(), exiting));
}

// Makes the client or ends the process.
std::unique_ptr<Client> MakeClient(std::string_view address, log::Logger* logger) {
  base::Result<std::unique_ptr<Client>> c = NewClient("auto", address);
  if (!c.ok()) {
    if (logger) logger->Fatalln("unable to create client for", address, ":", c.error());
    base::Fail("unable to create client");
  }
  return std::move(*c);
}

// Closes the client and posts the done token, however the sender ends.
class Finish {
 public:
  Finish(Client& client, base::Chan<int>* done) : client_(client), done_(done) {}
  ~Finish() noexcept(false) {
    client_.Close();
    if (!done_) return;
    if (std::uncaught_exceptions() > 0) {
      // Already unwinding: the token must not raise a second failure.
      try {
        done_->Send(1);
      } catch (...) {
      }
    } else {
      done_->Send(1);
    }
  }
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;

 private:
  Client& client_;
  base::Chan<int>* done_;
};

// The shape of every sender's wait: statistics tick or a sample; the packet
// sender's pacing ticks are the wait's deadline.
struct Loop {
  explicit Loop(base::Chan<Sample>& samples) : stats_timer(kStatsPeriod) {
    stats_case = sel.AddReceive(stats_timer.C(), &stats_time);
    sample_case = sel.AddReceive(samples, &sample);
  }

  base::PeriodicTimer stats_timer;
  std::optional<base::WallTime> stats_time;
  std::optional<Sample> sample;
  base::Select sel;
  int stats_case = 0;
  int sample_case = 0;
};

}  // namespace

void sendGobsToAggregatorStream(base::Chan<Sample>& samples, log::Logger* logger, Client& client,
                                std::string_view agent_name) {
  static constexpr std::string_view kName = "sendGobsToAggregatorStream";
  std::unique_ptr<std::array<char, kStreamFrameLimit>> buf(new std::array<char, kStreamFrameLimit>);
  SenderStats stats;
  Loop loop(samples);
  for (;;) {
    int k = loop.sel.Wait();
    if (k == loop.stats_case) {
      Report(logger, stats, kName, client, false);
      stats.Reset();
    } else if (k == loop.sample_case) {
      if (!loop.sample) break;
      AddMetricsSentPoint(*loop.sample, agent_name);
      writeSampleFrames(std::move(*loop.sample), *buf, client, stats);
    }
  }
  Report(logger, stats, kName, client, true);
  loop.stats_timer.Stop();
}

void sendGobsToAggregatorPacket(base::Chan<Sample>& samples, log::Logger* logger, Client& client,
                                std::string_view agent_name) {
  static constexpr std::string_view kName = "sendGobsToAggregatorPacket";
  base::Clock& clock = base::DefaultClock();
  std::array<char, kPacketFrameLimit> buf;
  SenderStats stats;
  // Every sample the pacer hands over is sent once and then dropped.
  auto send = [&](Sample& s) { writeSampleFrames(std::move(s), buf, client, stats); };

  // The pacing ticks are not aligned to the second: a random phase keeps
  // agents on one host from ticking together.
  std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  const base::MonoTime ticks_from = base::AddSaturated(
      clock.Monotonic(), base::Duration(std::uniform_int_distribution<int64_t>(0, kPacingTickNs - 1)(rng)));
  clock.SleepUntil(ticks_from);

  // A tick that finds the queue empty does nothing, so the loop waits for
  // the next tick only while samples are queued, and sleeps until a sample
  // or the statistics tick otherwise.
  Loop loop(samples);
  Pacer pacer;
  base::MonoTime next_tick = NextPacingTick(ticks_from, ticks_from);
  for (;;) {
    loop.sel.SetDeadline(pacer.queue_length() > 0 ? base::Deadline::At(next_tick, clock)
                                                  : base::Deadline::Never(clock));
    int k = loop.sel.Wait();
    if (k == base::Select::kTimedOut) {
      ts::Ts sec;
      int64_t frac;
      SplitWallTime(clock.Now(), sec, frac);
      pacer.OnTick(frac, send);
      next_tick = NextPacingTick(ticks_from, clock.Monotonic());
    } else if (k == loop.stats_case) {
      Report(logger, stats, kName, client, false);
      stats.Reset();
    } else if (k == loop.sample_case) {
      if (!loop.sample) break;
      AddMetricsSentPoint(*loop.sample, agent_name);
      const bool was_idle = pacer.queue_length() == 0;
      ts::Ts sec;
      int64_t frac;
      SplitWallTime(clock.Now(), sec, frac);
      pacer.OnSample(std::move(*loop.sample), sec, frac, send);
      loop.sample.reset();
      if (was_idle && pacer.queue_length() > 0) next_tick = NextPacingTick(ticks_from, clock.Monotonic());
    }
  }
  pacer.Flush(send);
  Report(logger, stats, kName, client, true);
  loop.stats_timer.Stop();
}

void SendGobsToAggregator(base::Chan<Sample>& samples, base::Chan<int>* done, std::string_view address,
                          std::string_view agent_name, log::Logger* logger) {
  std::unique_ptr<Client> client = MakeClient(address, logger);
  Finish finish(*client, done);
  if (client->IsPacketOriented()) {
    sendGobsToAggregatorPacket(samples, logger, *client, agent_name);
  } else {
    sendGobsToAggregatorStream(samples, logger, *client, agent_name);
  }
}

void SendToAggregator(base::Chan<Sample>& samples, base::Chan<int>* done, std::string_view address,
                      std::string_view agent_name, log::Logger* logger) {
  static constexpr std::string_view kName = "SendToAggregator";
  std::unique_ptr<Client> client = MakeClient(address, logger);
  Finish finish(*client, done);
  if (!client->IsPacketOriented()) base::Fail("plain over unix socket not yet supported");

  std::string buf;
  buf.reserve(2 * kTextDatagramSize);
  SenderStats stats;
  Loop loop(samples);
  for (;;) {
    int k = loop.sel.Wait();
    if (k == loop.stats_case) {
      Report(logger, stats, kName, *client, false);
      stats.Reset();
    } else if (k == loop.sample_case) {
      if (!loop.sample) break;
      AddMetricsSentPoint(*loop.sample, agent_name);
      writeSampleText(*loop.sample, buf, *client, stats);
    }
  }
  Report(logger, stats, kName, *client, true);
  loop.stats_timer.Stop();
}

}  // namespace zq::core::aggregator
