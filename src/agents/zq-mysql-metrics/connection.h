// The agent's MySQL connection: one candidate credentials map becomes an open
// connection pool, with the agent's fixed client settings, its TLS choice and
// the user's custom attributes, a fall-back when the server offers no TLS or
// the given CA does not verify it, and the account's grants logged with
// their secrets removed.
//
//   DBConnection c = connectToDB(cancelConnectToDB);   // the framework's loop with `driver`
//   if (!c.pool) return;                               // cancelled
//   c.pool->SetMaxOpen(maxDbConns); c.pool->SetMaxIdle(maxDbConns);
//   updateHostDescription(*c.pool);
//
// getDB runs in several tasks at once (the main and the EXPLAIN connection,
// the monitoring-user set-up). The TLS configuration "zqssl" is process-wide:
// the last registration wins. The extended-EXPLAIN flag is written by every
// successful connection and read from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/atomicbool.h"
#include "agents/common/candidates.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "api-client/client.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/mysql/pool.h"
#include "platform/mysql/record.h"

namespace zq::agents::zq_mysql_metrics {

using common::Creds;

// The TLS configuration made from a candidate's client certificate and key.
inline constexpr std::string_view kTlsConfigName = "zqssl";

// True once a server was found that can EXPLAIN subqueries and
// DELETE/INSERT/UPDATE (MySQL 5.6.3, MariaDB 10.0.5 or later); false until
// the first connection.
common::AtomicBool& extendedExplain();

// What a candidate asks for, as a connection record.
struct candidateDSN {
  platform::mysql::ConnectionRecord record;
  bool tlsRequested = false;  // "sslEnabled" is exactly "true"
  base::Error invalid;        // a TCP port that is no number from 1 to 65535
};

// The record for a candidate: a socket when "unix" is present (even empty),
// else TCP to "host" and "port"; the fixed client settings and server
// variables; TLS when asked for ("zqssl" with a client certificate and key,
// which this registers, else "skip-verify"); then the custom attributes.
// The clear-text password method is allowed only where nobody between us and
// the server can read it (socket, loopback, verified TLS) unless a custom
// attribute allows it everywhere. An invalid custom attribute ends the
// process with status 2.
candidateDSN buildDSN(const Creds& c, std::string_view customAttrs);

// Applies `custom-dsn-attributes` ("a=b|c=d") to a record: a client key
// (allowCleartextPasswords, allowOldPasswords, allowNativePasswords,
// parseTime, interpolateParams, tls, timeout, readTimeout, writeTimeout)
// sets its setting; any other key is a server variable set on every new
// connection, valued a number, a bare word or a quoted text ('...' or
// "..."). Returns the first item that is not valid, or nothing.
std::optional<std::string> applyCustomDsnAttributes(platform::mysql::ConnectionRecord& r, std::string_view attrs);

// A row of SHOW GRANTS as it may be logged: the text up to the first
// "IDENTIFIED BY PASSWORD ", "IDENTIFIED BY ", "IDENTIFIED VIA " or
// "IDENTIFIED WITH " past its first character, then "'<removed>'".
std::string removeGrantSecrets(std::string_view grant);

// "" -> "@"; "@h" -> "''@h"; "u@" -> "u@''", so anonymous accounts read ''@host.
std::string normaliseUser(std::string_view user);

// What a server version means for EXPLAIN.
struct explainSupport {
  base::Error parseError;  // the version did not parse: the flag stays as it is
  std::string kind;        // "MySQL" or "MariaDB"
  std::string version;     // the parsed version, "10.3.27"
  bool enable = false;
};
explainSupport explainSupportFor(std::string_view versionText);

// Opens a pool for the record and makes its first connection: logs the
// server version and account, sets the extended-EXPLAIN flag. Every failure
// after the pool was opened closes it.
base::Result<platform::mysql::Pool> dbConnect(const platform::mysql::ConnectionRecord& record);

// Connects with one candidate. With `allowDowngrade` and TLS asked for, a
// server without TLS is retried plain (removing "sslEnabled" from `c`) and a
// certificate that does not verify against "sslCA" is retried once with the
// system's roots (removing "sslCA"); a certificate failure is never retried
// plain or unverified. Then logs the grants; a failing SHOW GRANTS (other
// than under --skip-grant-tables) fails the attempt.
base::Result<platform::mysql::Pool> getDB(Creds& c, bool allowDowngrade);

// A connection made by the framework's loop, or no pool when cancelled.
using DBConnection = Connection;
// The framework's connection loop with the agent's `driver` and no base
// credentials; returns when connected or when `cancel` fires during a wait.
DBConnection connectToDB(base::Signal& cancel);

// Refreshes the service's description of this host ("MySQL on ..." or one
// holding "Discovered:") with the server's version, host name and the
// binding; failures are logged at DEBUG only.
void updateHostDescription(platform::mysql::Pool& pool);
void updateHostDescription(platform::mysql::Pool& pool, api_client::Client& client, uint64_t hostId,
                           std::string_view binding);

}  // namespace zq::agents::zq_mysql_metrics
