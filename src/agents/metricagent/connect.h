// The database-independent connection loop: gathers credentials from the
// credentials file, the service and the caller, turns root credentials into a
// monitoring user, and asks the database's `Connector` to try them, cycle
// after cycle, until a connection is made or the caller cancels.
//
//   base::Signal cancel;                          // fired by the shutdown
//   metricagent::Connection c = metricagent::ConnectToDB(mysqlConnector, {}, cancel);
//   if (!c.handle) return;                        // cancelled
//   auto pool = std::static_pointer_cast<Pool>(c.handle);
//
// Progress shows as the check-in "connectToDB", the feature "DB Connection"
// and asserts "agent.db.connection" sent to the service. Waits between
// credential requests back off 5, 10, 30 and then 61 s; cancellation is seen
// only during those waits. Two loops may run at once (each call has its own
// state); the connector must allow that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/common/candidates.h"
#include "agents/features/features.h"
#include "agents/metricagent/creds.h"
#include "api-client/client.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"

namespace zq::agents::metricagent {

// How a database agent connects; implemented once per database kind.
class Connector {
 public:
  // The connection made, opaque to the loop: absent means failure.
  using Handle = std::shared_ptr<void>;
  struct Attempt {
    Handle handle;
    base::Error error;
    // The credentials the connection was made with.
    Creds info;
  };

  virtual ~Connector() = default;
  // The host type the service keeps the credentials under ("mysql").
  virtual std::string HostType() = 0;
  // Credentials for a monitoring user made (or reused) from root credentials.
  virtual base::Result<Creds> SetupUser(const Creds& root, std::string_view binding) = 0;
  // One attempt to connect with the credentials and their variations.
  virtual Attempt TryConnecting(const Creds& creds, std::string_view binding) = 0;
};

// What ConnectToDB returns: the handle and the credentials it was made with,
// or neither when the loop was cancelled.
struct Connection {
  Connector::Handle handle;
  Creds info;
};

// What the loop reads from the process; ConnectToDB(connector, base, cancel)
// takes it from the framework's options and globals.
struct ConnectEnv {
  std::string binding;
  std::string credentialsFile;
  bool fetchConfig = true;
  api_client::Client* client = nullptr;  // null: every service call fails
  uint64_t hostId = 0;
  std::shared_ptr<features::Feature> feature;  // "DB Connection"; may be null
  base::Clock* clock = nullptr;                // the default clock when null
  std::function<uint32_t()> uptime;            // seconds; the process uptime when empty
};

// Waits before the second, third, ... credentials request.
inline constexpr base::Duration kCredsBackoff[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                   std::chrono::seconds(30), std::chrono::seconds(61)};

// Returns the connection, or nothing once `cancel` fires during a wait. With
// `fetch-config` off a failed cycle ends the process with status 2.
Connection ConnectToDB(Connector& connector, const Creds& baseCreds, base::Signal& cancel);
Connection ConnectToDB(Connector& connector, const Creds& baseCreds, base::Signal& cancel, const ConnectEnv& env);

// For tests: the next call counts as the first again; waits for the check-in
// report sent after the last successful first call.
void ResetConnectForTest();

}  // namespace zq::agents::metricagent
