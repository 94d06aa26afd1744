/*
 * Finds a usable MySQL pool by trying variations of one credentials map in list order, and turns
 * root credentials into a monitoring account. A failed try steers what follows: the kind and code
 * of its error choose between a TLS retry, other database names and dropping candidates. The
 * candidate maps are edited in place on the way, so a successful attempt hands back the settings
 * that worked. SetupUser holds its mutex through the server calls, so a second caller waits and
 * then finds the cache filled if the first one succeeded.
 */
#include "agents/zq-mysql-metrics/driver.h"

#include <memory>
#include <vector>

#include "agents/common/candidates.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/password/password.h"
#include "agents/zq-mysql-metrics/connection.h"
#include "core/version/version.h"
#include "log/log.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/pool.h"

namespace zq::agents::zq_mysql_metrics {

namespace mysql = platform::mysql;
using common::CredValue;

namespace {

// Database names tried after a server error, in this order.
const std::vector<std::string> kFallbackDatabases = {"", "kavrimot", "test", "mysql"};

using platform::mysql::kErrParse;

constexpr std::string_view kTlsUpgraded = " (upgraded to TLS)";

metricagent::Connector::Attempt Connected(mysql::Pool pool, base::Error report, Creds info) {
  return {std::make_shared<mysql::Pool>(std::move(pool)), std::move(report), std::move(info)};
}

// The error's text with every occurrence of the password masked, for errors
// of the statements that carry it.
base::Error WithoutPassword(const base::Error& err, const std::string& password, std::string_view context) {
  std::string text = err.text();
  // An empty search string matches at every position, so without this check the loop below would
  // insert masks forever.
  if (!password.empty()) {
    // The search resumes past the four asterisks just written, so a password made of asterisks
    // cannot match its own mask. With password "abc", "abcabc" becomes "****abc", the search goes
    // on at 4 and the result is "********".
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 4)) {
      text.replace(at, password.size(), "****");
    }
  }
  return base::Error(std::string(context) + text, err.code());
}

// MariaDB 10.5 took SHOW SLAVE STATUS out of REPLICATION CLIENT into SLAVE MONITOR.
bool NeedsSlaveMonitor(mysql::Pool& pool) {
  std::string version;
  // A failed query counts as no, and SetupUser then grants the shorter list.
  if (pool.QueryRow(metricagent::Marker() + "SELECT @@version").Scan(&version)) return false;
  auto v = core::version::Version::NewGeneric(version);
  // 10.5.0 and 10.11.2 give true; 10.4.9 gives false, and so does a MySQL 8.0 version, being the
  // lower number.
  return v.ok() && !v->LessThan(core::version::Version::Must("10.5.0"));
}

}  // namespace

driver::driver() : driver([](size_t n) { return metricagent::password::Generate(n); }) {}
driver::driver(PasswordSource passwords) : passwords_(std::move(passwords)) {}

std::string driver::HostType() { return "mysql"; }

metricagent::Connector::Attempt driver::TryConnecting(const Creds& c, std::string_view binding) {
  common::Candidates cands;
  if (!CredValue(c, "unix").empty()) {
    cands.emplace_back(c);
  } else {
    cands = common::PrioritizedEndpointVariations(c, binding, {""}, {""});
  }
  const std::string& requestedDb = CredValue(c, "db");
  base::Error report("EOF");

  for (size_t i = 0; i < cands.size(); ++i) {
    if (!cands[i]) continue;
    Creds& cand = *cands[i];
    // A retry without TLS is allowed only where the candidate came with TLS on; one that is
    // upgraded below must not fall back.
    bool downgrade = CredValue(cand, "sslEnabled") == "true";
    auto pool = getDB(cand, downgrade);
    // Only candidate 0 sets the report. If a later one connects, this first error still goes back
    // together with the handle.
    if (i == 0) report = pool.error();
    if (pool.ok()) {
      common::LogConnSuccess(cand, i, requestedDb, "");
      return Connected(std::move(*pool), report, cand);
    }
    const base::Error first = pool.error();

    if (mysql::IsServerError(first)) {
      int e = first.code();
      std::string_view suffix;
      if (e == mysql::kErrAccessDenied && !downgrade) {
        // The account may require TLS.
        cand["sslEnabled"] = "true";
        cand["sslCA"] = "";
        auto up = getDB(cand, false);
        if (up.ok()) {
          common::LogConnSuccess(cand, i, requestedDb, kTlsUpgraded);
          return Connected(std::move(*up), report, cand);
        }
        // These two codes mean that the TLS login passed the account check and only the database
        // was refused. Taking over the code sends the candidate to the fallback names below with
        // TLS left on; after any other failure e stays at access denied, which skips them.
        if (mysql::IsServerError(up.error(), mysql::kErrDbAccessDenied) ||
            mysql::IsServerError(up.error(), mysql::kErrBadDb)) {
          e = up.error().code();
        } else {
          cand.erase("sslEnabled");
        }
        suffix = kTlsUpgraded;
      }
      // Later candidates at the same host and port would meet the same full server, so they are
      // cleared; other addresses stay. Clearing keeps the indexes unchanged, which is why the
      // outer loop skips empty entries.
      if (e == mysql::kErrTooManyConnections) {
        for (size_t j = i + 1; j < cands.size(); ++j) {
          if (cands[j] && CredValue(*cands[j], "host") == CredValue(cand, "host") &&
              CredValue(*cands[j], "port") == CredValue(cand, "port")) {
            cands[j].reset();
          }
        }
      } else if (e != mysql::kErrAccessDenied && e != mysql::kErrTooManyUserConnections) {
        // Another database name cures neither a denied login nor the account's own connection
        // limit, so those two codes do not get here.
        for (Creds& v : common::DatabaseVariations(cand, kFallbackDatabases)) {
          auto p = getDB(v, false);
          if (p.ok()) {
            common::LogConnSuccess(v, i, requestedDb, suffix);
            return Connected(std::move(*p), report, v);
          }
        }
      }
    } else {
      common::PruneEndpoints(cands, i, first);
    }

    if (i > 0) {
      common::LogConnFailure(base::Sprintf("(variation %d) failed for ", i), "", cand, first);
    } else {
      common::LogConnFailure(
          "connection failed for ",
          base::Sprintf("; will try up to %d variations to find usable connection parameters", cands.size() - 1),
          cand, first);
    }
  }
  return {nullptr, report, {}};
}

base::Result<Creds> driver::SetupUser(const Creds& root, std::string_view /*binding*/) {
  std::lock_guard<std::mutex> lock(userMux);
  if (userCreds) {
    log::Debugln("SetupUser: Returning cached credentials.");
    return *userCreds;
  }
  log::Println("received root credentials, setting up a monitoring user.");
  log::Debugln("SetupUser: connecting with root credentials");
  // getDB may change the map it is given, and root is const, so it works on a copy.
  Creds rootCreds = root;
  auto pool = getDB(rootCreds, true);
  if (!pool.ok()) return base::Error(base::Sprintf("error connecting to DB as root in SetupUser: %s", pool.error()));
  // Nothing uses the root pool afterwards.
  struct Closer {
    mysql::Pool& p;
    ~Closer() { p.Close(); }
  } closer{*pool};

  log::Debugln("SetupUser: generating password for monitoring user");
  auto generated = passwords_(kMonitoringPasswordLength);
  if (!generated.ok()) {
    return base::Error(base::Sprintf("error generating user password in SetupUser: %s", generated.error()));
  }
  const std::string& password = *generated;
  const std::string& marker = metricagent::Marker();

  // The password goes in as an argument, escaped by the client library.
  auto created = pool->Exec(marker + "CREATE USER kavrimot@'%' IDENTIFIED BY ?", {password});
  if (!created.ok()) {
    // This code is taken as "the account exists", for instance from an earlier process. Its old
    // password is unknown here, so it gets the new one; any other error ends the setup.
    if (!mysql::IsServerError(created.error(), mysql::kErrCannotUser)) {
      return WithoutPassword(created.error(), password, "error creating user in SetupUser: ");
    }
    log::Warnln("SetupUser: the monitoring user kavrimot@'%' exists already; giving it a new password");
    auto changed = pool->Exec(marker + "ALTER USER kavrimot@'%' IDENTIFIED BY ?", {password});
    // A server that cannot parse ALTER USER is given the older SET PASSWORD form.
    if (!changed.ok() && mysql::IsServerError(changed.error(), kErrParse)) {
      changed = pool->Exec(marker + "SET PASSWORD FOR kavrimot@'%' = PASSWORD(?)", {password});
    }
    if (!changed.ok()) {
      return WithoutPassword(changed.error(), password, "error setting the monitoring user's password in SetupUser: ");
    }
  }

  std::string grant = "GRANT SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT ON *.* TO kavrimot@'%'";
  bool slaveMonitor = NeedsSlaveMonitor(*pool);
  if (slaveMonitor) {
    grant = "GRANT SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT, SLAVE MONITOR ON *.* TO kavrimot@'%'";
  }
  log::Debugln("SetupUser:", grant);
  auto granted = pool->Exec(marker + grant);
  if (!granted.ok() && slaveMonitor && mysql::IsServerError(granted.error(), kErrParse)) {
    // The first 10.5 releases do not know the privilege yet.
    log::Warnln("SetupUser: the server does not know SLAVE MONITOR; replica status may be unreadable");
    grant = "GRANT SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT ON *.* TO kavrimot@'%'";
    log::Debugln("SetupUser:", grant);
    granted = pool->Exec(marker + grant);
  }
  if (!granted.ok()) {
    return WithoutPassword(granted.error(), password, "error granting privileges to monitoring user in SetupUser: ");
  }

  Creds user{{"user", std::string(kMonitoringUser)}, {"pass", password}};
  // A key that root lacks is left out, not added empty. A socket path in root is not carried over.
  for (const char* key : {"host", "port"}) {
    if (auto it = root.find(key); it != root.end()) user[key] = it->second;
  }
  // Reached only once the grant has succeeded. An error return above leaves the cache empty, so
  // the next call starts over and may then find the account already created.
  userCreds = user;
  log::Debugln("SetupUser: user creation complete, returning credentials.");
  return user;
}

driver& theDriver() {
  static driver* d = new driver();  // never destroyed: tasks may use it until the process ends
  return *d;
}

}  // namespace zq::agents::zq_mysql_metrics
