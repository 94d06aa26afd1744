// The MySQL agent's connector for the framework's connection loop: walks the
// connection candidates of one credentials map, reacting to the server's
// errors (a TLS upgrade after "access denied", other database names, no more
// tries of a server that has too many connections), and turns root
// credentials into the monitoring user kavrimot@'%' once per process.
//
//   metricagent::Connection c = metricagent::ConnectToDB(theDriver(), {}, cancel);
//
// Safe from any thread: TryConnecting keeps no state between calls and
// SetupUser runs under one lock, so the main and the EXPLAIN connection loop
// may call them at once.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/metricagent/connect.h"
#include "base/errors.h"

namespace zq::agents::zq_mysql_metrics {

using common::Creds;

// The monitoring user's account name, without its host part ('%').
inline constexpr std::string_view kMonitoringUser = "kavrimot";
inline constexpr size_t kMonitoringPasswordLength = 16;

class driver final : public metricagent::Connector {
 public:
  // Makes the monitoring user's password; the default is password::Generate.
  using PasswordSource = std::function<base::Result<std::string>(size_t)>;

  driver();
  explicit driver(PasswordSource passwords);
  driver(const driver&) = delete;
  driver& operator=(const driver&) = delete;

  // "mysql".
  std::string HostType() override;
  // Creates kavrimot@'%' with a new password and its grants from root
  // credentials (an existing one gets a new password), once: later calls get
  // the same credentials without asking the server. The root pool is closed
  // afterwards. No log line or error shows the password.
  base::Result<Creds> SetupUser(const Creds& root, std::string_view binding) override;
  // The pool of the first candidate that connects (the handle is a
  // std::shared_ptr<platform::mysql::Pool>) with the candidate's credentials
  // as they connected; else the error of the first candidate.
  Attempt TryConnecting(const Creds& creds, std::string_view binding) override;

 private:
  PasswordSource passwords_;
  std::mutex userMux;
  std::optional<Creds> userCreds;
};

// The package's single driver.
driver& theDriver();

}  // namespace zq::agents::zq_mysql_metrics
