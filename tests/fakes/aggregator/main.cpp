// zq-fake-aggregator: listens where the agent sends its metrics and prints
// every metric it decodes, one per line ("host ts name value type"; ts is 0
// for text lines), so a person can watch what the agent sends.
//
//   zq-fake-aggregator [--udp 127.0.0.1:8034] [--unix /path/ipc.gob]
//
// Runs until interrupted.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/fakes/aggregator/fake_aggregator.h"

using zq::tests::fakes::aggregator::FakeAggregator;
using zq::tests::fakes::aggregator::FormatMetric;
using zq::tests::fakes::aggregator::Metric;

int main(int argc, char** argv) {
  std::string udp = "127.0.0.1:8034";
  std::string unix_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--udp" || a == "--unix") && i + 1 < argc) {
      (a == "--udp" ? udp : unix_path) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--udp host:port] [--unix path]\n", argv[0]);
      return 2;
    }
  }

  // Signals are taken by sigwait below, not by the receiving thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakeAggregator agg;
  agg.SetPrinter([](const Metric& m) {
    std::printf("%s%s\n", FormatMetric(m).c_str(), m.Binary ? "" : "  (text)");
    std::fflush(stdout);
  });
  if (!udp.empty()) {
    if (zq::base::Error err = agg.ListenUdp(udp)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    std::fprintf(stderr, "listening on udp %s\n", agg.UdpAddr().c_str());
  }
  if (!unix_path.empty()) {
    if (zq::base::Error err = agg.ListenUnix(unix_path)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    std::fprintf(stderr, "listening on unix %s\n", unix_path.c_str());
  }
  int sig = 0;
  sigwait(&set, &sig);
  for (const std::string& e : agg.Errors()) std::fprintf(stderr, "decode error: %s\n", e.c_str());
  return 0;
}
