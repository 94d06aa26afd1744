// A small program that ends the way the agent ends, for the exit-status
// tests: each mode runs one exit path of the log and of agents/common.
//
//   zq_probe log-fatal LEVEL                     log::Fatalf, status 1
//   zq_probe writer-fatalln                      the line writer's Fatalln, status 1
//   zq_probe fatalf STATUS LEVEL FORMAT ARG      common::Fatalf
//   zq_probe fatalln STATUS LEVEL A B            common::Fatalln
//   zq_probe fatal-twice                         common::Fatalln(7) on a task, then (31) two seconds later
//   zq_probe catch-panic | catch-nothing         common::CatchPanic on the start-up thread
//   zq_probe crash segv|bus|fpe|ill|abort        a crash signal
//   zq_probe thread-throw                        a failure escaping a plain thread
//   zq_probe task-throw                          a failure escaping a spawned task
//   zq_probe lock DIR NAME                       the start-up's single-instance lock;
//                                                "ready" on stdout, then holds it until stdin ends
//   zq_probe log-lines N                         N lines on standard error, then "alive" on stdout
//   zq_probe stderr-closed DIR                   as log-lines after a lock in DIR, with fd 2 closed
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agents/common/exit.h"
#include "agents/options/supervisor.h"
#include "agents/sys/locking/locking.h"
#include "base/errors.h"
#include "base/task.h"
#include "log/log.h"

namespace {

using namespace zq;

int Usage() {
  std::fprintf(stderr, "usage: zq_probe MODE ARGS... (see probe.cpp)\n");
  return 64;
}

int Int(const char* s) { return std::atoi(s); }

void Say(const char* s) {
  ssize_t n = ::write(1, s, std::strlen(s));
  (void)n;
}

// The start-up's use of the lock, as the agent does it.
void TakeLock(const std::string& dir, const std::string& name) {
  if (agents::options::IsSupervisorChild()) return;
  if (base::Error err = agents::sys::locking::LockProcess(dir, name)) {
    const char msg[] = "another instance appears to be running\n";
    ssize_t n = ::write(2, msg, sizeof msg - 1);
    (void)n;
    ::_exit(agents::common::kExitLocked);
  }
}

void WaitForStdinEnd() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int Crash(const std::string& how) {
  if (how == "segv") ::raise(SIGSEGV);
  if (how == "bus") ::raise(SIGBUS);
  if (how == "fpe") ::raise(SIGFPE);
  if (how == "ill") ::raise(SIGILL);
  if (how == "abort") std::abort();
  return Usage();
}

void LogLines(int n) {
  for (int i = 0; i < n; ++i) log::Printf("line %d of %d %s", i, n, std::string(200, 'x'));
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "log-fatal" && argc == 3) {
    log::SetLevel(Int(argv[2]));
    log::Fatalf("fatal %s", "line");
  }
  if (mode == "writer-fatalln") {
    core::log::Logger& writer = log::Writer();
    writer.Fatalln("No valid aggregator URIs");
  }
  if (mode == "fatalf" && argc == 6) {
    log::SetLevel(Int(argv[3]));
    agents::common::Fatalf(Int(argv[2]), argv[4], argv[5]);
  }
  if (mode == "fatalln" && argc == 6) {
    log::SetLevel(Int(argv[3]));
    agents::common::Fatalln(Int(argv[2]), argv[4], argv[5]);
  }
  if (mode == "fatal-twice") {
    base::Task first = base::Spawn("probeFatal", [] { agents::common::Fatalln(7, "first", "exit"); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    agents::common::Fatalln(31, "second", "exit");
  }
  if (mode == "catch-panic") base::Fail("startup broke");
  if (mode == "catch-nothing") {
    agents::common::CatchPanic();
    return 0;
  }
  if (mode == "crash" && argc == 3) return Crash(argv[2]);
  if (mode == "thread-throw") {
    std::thread t([] { base::Fail("task broke"); });
    t.join();
    return 0;
  }
  if (mode == "task-throw") {
    base::Task t = base::Spawn("probeTask", [] { base::Fail("task broke"); });
    t.Join();
    return 0;
  }
  if (mode == "lock" && argc == 4) {
    TakeLock(argv[2], argv[3]);
    Say("ready\n");
    WaitForStdinEnd();
    return 0;
  }
  if (mode == "log-lines" && argc == 3) {
    LogLines(Int(argv[2]));
    Say("alive\n");
    return 0;
  }
  if (mode == "stderr-closed" && argc == 3) {
    TakeLock(argv[2], "probe");
    LogLines(10);
    Say("alive\n");
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  agents::common::InstallExitHandlers();
  try {
    return Run(argc, argv);
  } catch (...) {
    agents::common::CatchPanic();
  }
}
