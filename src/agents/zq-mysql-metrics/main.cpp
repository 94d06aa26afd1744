// zq-mysql-metrics: the MySQL monitoring agent.
#include "agents/common/exit.h"
#include "agents/zq-mysql-metrics/entry.h"

// Runs the agent with exit handlers installed first and hands any escaping exception to
// CatchPanic.
int main() {
  zq::agents::common::InstallExitHandlers();
  try {
    zq::agents::zq_mysql_metrics::Run();
  } catch (...) {
    zq::agents::common::CatchPanic();
  }
}
