// A small agent that goes through the framework start-up, for the start-up
// tests: it names itself zq-mysql-metrics 1.8.432, reads its options from
// its command line like the agent, and then acts by FRAMEWORK_PROBE_MODE:
//
//   metric (or unset)  metricagent::ConfigInit, "ready" on the original
//                      standard output and "threads T pinned P" (of its T
//                      threads, P may run on one processor only), then
//                      waits for standard input to end (exit 0); a signal
//                      shutdown ends it clean
//   noname             as metric, with the registry's program name cleared
//   forever            as metric, but it never ends by itself: only a
//                      signal shutdown ends it
//   db                 dbagent::ConfigInit alone, then "returned"
//   significant        subscribes "a" twice (printing "first", then
//                      "second") and "crash" (which throws), then starts two
//                      significant changes at once
//
//   FRAMEWORK_PROBE_MODE=db zq_framework_probe -host-id=42
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "agents/common/exit.h"
#include "agents/dbagent/dbagent.h"
#include "agents/metricagent/metricagent.h"
#include "base/sync.h"
#include "base/task.h"
#include "config/config.h"
#include "core/version/version.h"

namespace {

using namespace zq;

int out = 1;  // the standard output the probe started with

void Say(const std::string& s) {
  ssize_t n = ::write(out, s.data(), s.size());
  (void)n;
}

void Identity() {
  config::Config& cfg = config::Global();
  cfg.Name = "zq-mysql-metrics";
  cfg.Version = core::version::Version::Must("1.8.432");
  cfg.Synopsis = "Kavrimot's MySQL monitoring agent (framework probe).";
  cfg.ConfigFile = "/nonexistent/kavrimot/zq-mysql-metrics.conf";
  cfg.EnvPrefix = "ZQ";
  cfg.BuildVersion = "#Built 2026-12-26 for linux/amd64 at 0123456789abcdef";
  cfg.Init();
  agents::dbagent::agentName = "zq_mysql_metrics";
  agents::dbagent::hostType = "mysql";
}

std::string Pinning() {
  int threads = 0, pinned = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++threads;
      cpu_set_t set;
      if (::sched_getaffinity(std::atoi(e->d_name), sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) ++pinned;
    }
    ::closedir(d);
  }
  return "threads " + std::to_string(threads) + " pinned " + std::to_string(pinned) + "\n";
}

void WaitForStdinEnd() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

[[noreturn]] void Significant() {
  using agents::metricagent::SignificantChange;
  agents::metricagent::SubscribeToSignificantChanges("a", [] { Say("first\n"); });
  agents::metricagent::SubscribeToSignificantChanges("a", [] { Say("second\n"); });
  agents::metricagent::SubscribeToSignificantChanges("crash", [] { throw std::runtime_error("subscriber broke"); });
  base::Signal go;
  base::Task one = base::Spawn("change1", [&] {
    go.Wait();
    SignificantChange("read_only state changed");
  });
  base::Task two = base::Spawn("change2", [&] {
    go.Wait();
    SignificantChange("log_bin state changed");
  });
  go.Fire();
  base::Signal never;
  never.Wait();
  base::ExitNow(64);
}

void Run() {
  out = ::dup(1);
  Identity();
  const char* m = std::getenv("FRAMEWORK_PROBE_MODE");
  const std::string mode = m ? m : "metric";
  if (mode == "significant") Significant();
  if (mode == "db") {
    agents::dbagent::ConfigInit(config::Global());
    Say("returned\n");
    return;
  }
  if (mode == "noname") config::Global().Name.clear();
  agents::metricagent::SetExitCallback([](int, agents::signals::ProgressSlot& p) {
    p.Set("probe");
    return true;
  });
  agents::metricagent::ConfigInit();
  Say("ready\n");
  Say(Pinning());
  if (mode == "forever") {
    base::Signal never;
    never.Wait();
  }
  WaitForStdinEnd();
  base::ExitNow(0);
}

}  // namespace

int main() {
  agents::common::InstallExitHandlers();
  try {
    Run();
  } catch (...) {
    agents::common::CatchPanic();
  }
  return 0;
}
