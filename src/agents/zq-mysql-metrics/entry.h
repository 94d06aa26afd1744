// The entry of the MySQL agent: everything that happens before the agent is
// steady, in one fixed order, on the process's first thread.
//
//   int main() {
//     common::InstallExitHandlers();
//     try { zq_mysql_metrics::Run(); } catch (...) { common::CatchPanic(); }
//   }
//
// It names the agent, prepares the shutdown, runs the option set-up (which
// holds the framework start-up), registers the features, starts the service
// tasks, connects to the database and then starts the checkers, the query
// source and the collectors, and blocks for good. There is no central loop:
// every task runs on its own, and the process ends through the shutdown
// handler or a fatal exit.
#pragma once

#include <functional>

#include "agents/zq-mysql-metrics/runtime.h"
#include "base/sync.h"

namespace zq::agents::zq_mysql_metrics {

// Never returns.
[[noreturn]] void Run();

// What a test program may put in place of parts of the start-up.
struct TestHooks {
  // Replaces the connection attempts; given the cancel signal.
  std::function<Connection(base::Signal& cancel)> connectToDB;
  // Called on the start-up thread once every step ran, before it blocks.
  std::function<void()> steady;
};
// Before Run.
void SetTestHooks(TestHooks hooks);

}  // namespace zq::agents::zq_mysql_metrics
