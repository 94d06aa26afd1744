// A stand-in for the agent's memory behaviour, to compare allocators: a few
// dozen tasks on one ticker, each building a metric sample of a few hundred
// specimens per tick and a result set of a few kilobytes, one sender that
// flattens, encodes and gzips what arrives through the samples queue (400),
// and a JSON body now and then. Prints the resident set after start-up, at
// half time and at the end, and its high-water mark.
//
//   prof_rss [ticks]        (default 1000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/telemetry.h"

namespace {

using zq::core::telemetry::Sample;

std::string StatusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::string(zq::base::TrimSpace(line.substr(std::string(field).size())));
  }
  return "?";
}

void Report(const char* when) {
  std::printf("%-8s VmRSS %s  VmHWM %s\n", when, StatusField("VmRSS:").c_str(), StatusField("VmHWM:").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::atoi(argv[1]) : 1000;
  constexpr int kTasks = 30;
  constexpr int kSpecimens = 200;

  auto ticker = zq::core::polytick::NewManual();
  zq::base::Chan<Sample> samples(400);
  zq::base::WaitGroup tickDone;

  std::vector<zq::base::Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto sub = ticker->Subscribe(zq::base::Sprintf("task%d", i));
    auto* ticks = &sub->C();  // started before the first tick
    tasks.push_back(zq::base::Spawn(zq::base::Sprintf("task%d", i), [&, sub, ticks, i] {
      auto& ch = *ticks;
      uint64_t n = 0;
      while (auto t = ch.Receive()) {
        // A result set of a few kilobytes, parsed into a sample.
        std::vector<std::pair<std::string, std::string>> rows;
        for (int r = 0; r < kSpecimens; ++r) {
          rows.emplace_back(zq::base::Sprintf("Variable_name_%d_%d", i, r), std::to_string(n * 7 + r));
        }
        Sample s{1, static_cast<uint32_t>(n), {}};
        for (auto& [k, v] : rows) {
          s.Add({"mysql.status." + zq::core::telemetry::ScrubMetricNameComponent(k), double(std::stoull(v)), 'd'});
        }
        samples.Send(std::move(s));
        ++n;
        tickDone.Done();
      }
      sub->Unsubscribe();
    }));
  }

  zq::base::Task sender = zq::base::Spawn("sender", [&] {
    std::string frame;
    uint64_t n = 0;
    while (auto s = samples.Receive()) {
      for (const auto& o : s->GetObservations()) {
        frame += zq::base::Sprintf("%s:%s|%c\n", o.Name, zq::base::FormatFloat(o.Value), char(o.Type));
      }
      if (++n % 10 == 0) {
        auto z = zq::base::GzipCompress(frame);
        std::map<std::string, std::string> body{{"frame", zq::base::Base64Encode(z.value())}};
        auto j = zq::base::json::Marshal(body);
        frame.clear();
        frame.shrink_to_fit();
        (void)j;
      }
    }
  });

  Report("start");
  for (int t = 0; t < ticks; ++t) {
    tickDone.Add(kTasks);
    ticker->Deliver(zq::base::WallTime(std::chrono::seconds(t)));
    tickDone.Wait();
    if (t == ticks / 2) Report("half");
  }
  ticker->Stop();
  for (auto& t : tasks) t.Join();
  samples.Close();
  sender.Join();
  Report("end");
  return 0;
}
