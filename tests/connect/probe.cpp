// Runs the connection loop with fetch-config off against a connector that
// always fails, as the agent would at start-up:
//
//   zq_connect_probe connect        the connection attempt fails
//   zq_connect_probe setup-user     root credentials; making the monitoring user fails
//
// Either way the loop ends the process with status 2.
#include <cstdio>
#include <string>

#include "agents/metricagent/connect.h"
#include "agents/metricagent/options.h"
#include "base/sync.h"

namespace {

using namespace zq;
using agents::metricagent::Connector;
using agents::metricagent::Creds;

class FailingConnector final : public Connector {
 public:
  std::string HostType() override { return "mysql"; }
  base::Result<Creds> SetupUser(const Creds&, std::string_view) override {
    return base::Error("error connecting to DB as root in SetupUser: Access denied for user 'root'@'h'");
  }
  Attempt TryConnecting(const Creds&, std::string_view) override {
    return {nullptr, base::Error("dial tcp h:3306: connect: connection refused"), {}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zq_connect_probe connect|setup-user\n");
    return 64;
  }
  const std::string mode = argv[1];
  agents::metricagent::fetchConfig = false;
  agents::metricagent::binding = "127.0.0.1:3306";
  Creds creds = {{"user", "u"}, {"pass", "secretpw"}, {"host", "h"}, {"port", "3306"}};
  if (mode == "setup-user") creds["root"] = "true";
  FailingConnector connector;
  base::Signal cancel;
  agents::metricagent::ConnectToDB(connector, creds, cancel);
  std::fprintf(stderr, "ConnectToDB returned\n");
  return 0;
}
