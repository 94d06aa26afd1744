// zq-mysql-metrics with a stand-in database: every connection attempt gives
// at once a pool that refuses every statement, so that the start-up runs to
// its end and the checkers fail on every tick. From then until the
// global ticker stops, it writes a line to standard output every 200 ms:
// "subscriptions:" and the global ticker's subscriptions, each after a
// blank. Otherwise the program is the agent.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "agents/common/exit.h"
#include "agents/globals/globals.h"
#include "agents/zq-mysql-metrics/entry.h"
#include "base/task.h"

namespace {

using namespace zq;
using agents::zq_mysql_metrics::Connection;
using agents::zq_mysql_metrics::Pool;

void listSubscriptions() {
  core::polytick::Ticker& global = agents::globals::GlobalTicker();
  while (!global.StopCh().WaitFor(std::chrono::milliseconds(200))) {
    std::string out = "subscriptions:";
    for (const auto& [name, dropped] : global.DroppedDetails()) {
      if (name != "ticker") out += " " + name;
    }
    out += "\n";
    ssize_t n = ::write(1, out.data(), out.size());
    (void)n;
  }
}

}  // namespace

int main() {
  agents::common::InstallExitHandlers();
  agents::zq_mysql_metrics::SetTestHooks({
      .connectToDB = [](base::Signal&) {
        return Connection{std::make_shared<Pool>(),
                          {{"host", "127.0.0.1"}, {"gcpProjectID", "project-1"}, {"gcpResourceID", "db-1"}}};
      },
      // Lives until the process ends, like the agent's own tasks.
      .steady = [] { new base::Task(base::Spawn("subscriptions", listSubscriptions)); },
  });
  try {
    agents::zq_mysql_metrics::Run();
  } catch (...) {
    agents::common::CatchPanic();
  }
}
