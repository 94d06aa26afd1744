/*
 * Turns one map of credentials into an open MySQL pool. The map is first translated into a
 * connection record, then a probe query proves that the record works, and the account's grants are
 * logged before the pool is handed out. A failed TLS attempt may start the whole path again with
 * one key erased from the caller's map. Two things outlive a call and are shared by concurrent
 * callers: the process-wide TLS registrations and the extended-EXPLAIN flag, which each connection
 * with a readable server version overwrites. A separate step copies the server's version and host
 * name into the API's host description.
 */
#include "agents/zq-mysql-metrics/connection.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "agents/common/exit.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/connect.h"
#include "agents/metricagent/creds.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "agents/zq-mysql-metrics/driver.h"
#include "agents/zq-mysql-metrics/options.h"
#include "core/version/version.h"
#include "log/log.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/tls.h"

namespace zq::agents::zq_mysql_metrics {

namespace mysql = platform::mysql;
using common::CredValue;
using core::version::Version;

namespace {

// The agent's dialer: connect within 60 s, keep-alive probes every 45 s,
// reads and writes limited to 80 s, and a closed TCP socket lingers as long.
const mysql::SocketSettings kAgentSocket{
    .connect_timeout = std::chrono::seconds(60),
    .read_timeout = std::chrono::seconds(80),
    .write_timeout = std::chrono::seconds(80),
    .keep_alive = std::chrono::seconds(45),
    .linger = std::chrono::seconds(80),
};

// The configuration behind the custom attribute tls=true: the server's
// certificate checked against the system's roots.
constexpr std::string_view kTlsSystemRoots = "true";

// Lists the whitespace characters itself, so the answer does not depend on the locale and a
// negative char needs no cast.
bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}
// Empty text counts as trimmed; "x=" and "=1" pass here and are turned down later by the value and
// name checks.
bool Trimmed(std::string_view s) { return s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back())); }

// Takes a std::string because inet_pton needs a terminated text. The 16 bytes hold an IPv6
// address, the larger of the two results. A host name such as "db" matches neither family.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The truth values the connection-string syntax accepts.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// The name must start with a letter or underscore, and dots may follow, so "a.b" passes and "1x"
// does not. The casts matter: isalpha and isalnum are undefined for negative char values.
bool IsVariableName(std::string_view n) {
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (char ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '.') return false;
  }
  return true;
}
// A number or a bare word: written into SET as it is.
bool IsBareValue(std::string_view v) {
  if (v.empty()) return false;
  // "-1.5e3" and "TRADITIONAL" pass. Quotes, blanks, ';' and '@' do not, so a bare value cannot
  // close the SET statement and begin another.
  for (char ch : v) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '.' && ch != '-' && ch != '+') return false;
  }
  return true;
}

// Sets one client setting; false when the key is a client key with a value
// it does not take. `known` tells whether the key was a client key.
bool ApplyClientKey(mysql::ConnectionRecord& r, std::string_view key, std::string_view value, bool* known) {
  *known = true;
  // Both helpers write their target only after the value parsed, so a refused value leaves the
  // record's setting as it was.
  auto flag = [&](bool* out) {
    auto b = ParseBool(value);
    if (b) *out = *b;
    return b.has_value();
  };
  auto duration = [&](base::Duration* out) {
    auto d = base::ParseDuration(value);
    // Zero and negative durations are refused along with text that does not parse: "5s" is taken,
    // "-1s" is not.
    if (!d.ok() || *d <= base::Duration::zero()) return false;
    *out = *d;
    return true;
  };
  if (key == "allowCleartextPasswords") {
    // An explicit yes from the user allows it on any transport.
    auto b = ParseBool(value);
    // An explicit no also overrides the secure-transport setting that buildDSN gives to sockets,
    // loopback hosts and TLS.
    if (b) r.cleartext = *b ? mysql::Cleartext::kAlways : mysql::Cleartext::kRefused;
    return b.has_value();
  }
  if (key == "allowOldPasswords") return flag(&r.allow_old_passwords);
  if (key == "allowNativePasswords") return flag(&r.allow_native_passwords);
  if (key == "parseTime") return flag(&r.parse_time);
  if (key == "interpolateParams") {
    // Arguments are always interpolated on the client with the library's
    // escaping; the key is accepted for compatibility.
    return ParseBool(value).has_value();
  }
  if (key == "timeout") return duration(&r.socket.connect_timeout);
  if (key == "readTimeout") return duration(&r.socket.read_timeout);
  if (key == "writeTimeout") return duration(&r.socket.write_timeout);
  if (key == "tls") {
    auto b = ParseBool(value);
    // A false value switches TLS off even when the candidate asked for it, because custom
    // attributes are applied after the candidate's own TLS choice.
    if (b && !*b) {
      r.tls.clear();
    } else if (b) {
      static std::once_flag once;
      // Records are built in several tasks at once; call_once lets one of them register the
      // configuration while the others wait until it is there.
      std::call_once(once, [] { mysql::RegisterTls(std::string(kTlsSystemRoots), mysql::TlsConfig{}); });
      r.tls = std::string(kTlsSystemRoots);
    } else if (value == mysql::kSkipVerify || (!value.empty() && mysql::TlsRegistered(value))) {
      r.tls = std::string(value);
    } else {
      // An empty or unregistered name is refused here, while the attribute is parsed, and not at
      // the first connect.
      return false;
    }
    return true;
  }
  *known = false;
  // An unknown key is no error: true together with known == false tells the caller to treat it as
  // a server variable.
  return true;
}

}  // namespace

// The flag is a function-local static, so it is constructed on first use, and C++ makes that
// construction thread-safe.
common::AtomicBool& extendedExplain() {
  static common::atomicBool flag(false);
  return flag;
}

// Items take effect from left to right, and those before an invalid one stay applied to the
// record. The split at '|' comes before quotes are looked at, so a quoted value cannot contain a
// bar: "a='b|c'" fails at the item "a='b".
std::optional<std::string> applyCustomDsnAttributes(mysql::ConnectionRecord& r, std::string_view attrs) {
  size_t start = 0;
  while (start <= attrs.size()) {
    size_t bar = attrs.find('|', start);
    if (bar == std::string_view::npos) bar = attrs.size();
    std::string_view item = attrs.substr(start, bar - start);
    // Moves past the bar before any continue. For the last item this makes start one more than the
    // size, which ends the loop; "a=1|" still gives a final empty item, which is skipped.
    start = bar + 1;
    if (item.empty()) continue;
    // The first '=' separates key and value, so "a='b=c'" has the key a and the quoted value b=c.
    size_t eq = item.find('=');
    if (!Trimmed(item) || eq == std::string_view::npos) return std::string(item);
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (!Trimmed(key) || !Trimmed(value)) return std::string(item);
    bool known = false;
    if (!ApplyClientKey(r, key, value, &known)) return std::string(item);
    if (known) continue;
    if (!IsVariableName(key)) return std::string(item);
    // The length check keeps a lone quote from serving as both the opening and the closing one.
    // The text between the quotes is passed on unchanged, marked as quoted by the last argument.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
      r.SetVariable(std::string(key), std::string(value.substr(1, value.size() - 2)), true);
    } else if (IsBareValue(value)) {
      r.SetVariable(std::string(key), std::string(value));
    } else {
      return std::string(item);
    }
  }
  return std::nullopt;
}

// The order of the steps carries meaning: transport and fixed settings first, then TLS, then the
// fixed server variables, and the custom attributes last so that they can replace any of these. A
// bad port is only noted in the result, so callers must look at `invalid` before they connect.
candidateDSN buildDSN(const Creds& c, std::string_view customAttrs) {
  candidateDSN d;
  mysql::ConnectionRecord& r = d.record;
  r.user = CredValue(c, "user");
  r.password = CredValue(c, "pass");
  r.database = CredValue(c, "db");
  const std::string& host = CredValue(c, "host");
  // Presence decides, not content: a "unix" key wins over host and port even when its value is
  // empty.
  if (c.contains("unix")) {
    r.unix_socket = CredValue(c, "unix");
    r.cleartext = mysql::Cleartext::kSecureTransport;
  } else {
    r.host = host;
    const std::string& port = CredValue(c, "port");
    unsigned p = 0;
    auto res = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text has to be digits: "33o6" stops at the 'o', so the end pointer differs. An
    // empty port gives an error code, and 0 and 70000 fall outside the range.
    if (res.ec != std::errc() || res.ptr != port.data() + port.size() || p == 0 || p > 65535) {
      d.invalid = base::Error(base::Sprintf("invalid port %q for host %q", port, host));
    } else {
      r.port = static_cast<uint16_t>(p);
    }
    if (common::LoopbackHosts().contains(host)) r.cleartext = mysql::Cleartext::kSecureTransport;
  }
  r.socket = kAgentSocket;
  r.allow_old_passwords = true;
  r.allow_native_passwords = true;
  r.parse_time = true;

  if (CredValue(c, "sslEnabled") == "true") {
    d.tlsRequested = true;
    const std::string& cert = CredValue(c, "sslCert");
    const std::string& key = CredValue(c, "sslKey");
    // A certificate without its key, or the reverse, cannot identify the client, so such a
    // candidate falls to the unverified configuration below.
    if (!cert.empty() && !key.empty()) {
      mysql::TlsConfig cfg;
      cfg.cert_file = cert;
      cfg.key_file = key;
      cfg.ca_file = CredValue(c, "sslCA");
      // Certificates rarely name the addresses they serve.
      cfg.verify = !IsIPAddress(host);
      // Load problems are only logged. The record names this configuration regardless, so a bad
      // file shows up as a warning here and not as an error from buildDSN.
      mysql::TlsLoadReport rep = mysql::RegisterTls(std::string(kTlsConfigName), cfg);
      if (rep.client_cert) log::Warnln("Failed to load client cert & key", cert, key, ":", rep.client_cert);
      if (rep.ca_read) log::Warnln("Failed to read root cert", cfg.ca_file, ":", rep.ca_read);
      if (rep.ca_no_certificates) log::Warnln("Failed to append PEM.");
      r.tls = std::string(kTlsConfigName);
    } else {
      r.tls = std::string(mysql::kSkipVerify);
    }
    // Over TLS the password may go in the clear only when the server's
    // certificate was verified; the pool checks that.
    r.cleartext = mysql::Cleartext::kSecureTransport;
  }

  // Set before the custom attributes: SetVariable replaces a variable of the same name, so
  // "wait_timeout=600" wins over the 300 given here.
  r.SetVariable("sql_notes", "0");
  r.SetVariable("autocommit", "1");
  r.SetVariable("wait_timeout", "300");

  if (auto bad = applyCustomDsnAttributes(r, customAttrs)) {
    common::Fatalf(common::kExitNoDatabase, "invalid custom DSN attr [%s]", *bad);
  }
  return d;
}

std::string removeGrantSecrets(std::string_view grant) {
  // Longer phrases first, so that at one position the longest one wins.
  static constexpr std::array<std::string_view, 4> kPhrases = {
      "IDENTIFIED BY PASSWORD ", "IDENTIFIED WITH ", "IDENTIFIED VIA ", "IDENTIFIED BY "};
  size_t best = std::string_view::npos, bestLen = 0;
  for (std::string_view p : kPhrases) {
    // The search starts at index 1, so a phrase at the very beginning is not matched. The strict
    // comparison keeps the earlier array entry on a tie, which makes "IDENTIFIED BY PASSWORD " win
    // over "IDENTIFIED BY ".
    size_t at = grant.find(p, 1);
    if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
      best = at;
      bestLen = p.size();
    }
  }
  if (best == std::string_view::npos) return std::string(grant);
  return std::string(grant.substr(0, best + bestLen)) + "'<removed>'";
}

std::string normaliseUser(std::string_view user) {
  if (user.empty()) return "@";
  std::string u(user);
  // Both checks can apply to one input: "@" becomes "''@" and then "''@''".
  if (u.front() == '@') u.insert(0, "''");
  if (u.back() == '@') u += "''";
  return u;
}

explainSupport explainSupportFor(std::string_view versionText) {
  explainSupport s;
  auto v = Version::NewGeneric(versionText);
  if (!v.ok()) {
    s.parseError = v.error();
    return s;
  }
  // The major version alone tells the products apart: 10.0.0 and above counts as MariaDB, anything
  // lower as MySQL. "10.0.4-MariaDB" is therefore measured against 10.0.5 and stays disabled,
  // while "8.0.23" is measured against 5.6.3 and is enabled.
  bool mariadb = Version::Compare(*v, Version::Must("10.0.0")) >= 0;
  s.kind = mariadb ? "MariaDB" : "MySQL";
  s.version = v->String();
  s.enable = Version::Compare(*v, Version::Must(mariadb ? "10.0.5" : "5.6.3")) >= 0;
  return s;
}

// An opened pool is not yet proof of a usable account; the version query is what tests the
// credentials. A version that does not parse is no failure: the pool is returned and the flag
// keeps its earlier value.
base::Result<mysql::Pool> dbConnect(const mysql::ConnectionRecord& record) {
  // The network namespace of the database, when start-up joined one, is
  // entered by the pool's connect hook around every physical connect.
  auto pool = mysql::Pool::Open(record);
  if (!pool.ok()) {
    log::Debugln("can't open:", pool.error());
    return pool.error();
  }
  std::string version, current, nominal;
  base::Error err =
      pool->QueryRow(metricagent::Marker() + "SELECT @@version, current_user(), user()").Scan(&version, &current, &nominal);
  if (err) {
    log::Debugf("can't connect: %s %s", err.TypeName(), err);
    pool->Close();
    return err;
  }
  // current_user() is the account the server matched for privileges, user() the name the client
  // presented. They differ when, for example, a wildcard host matched, and then both are logged.
  current = normaliseUser(current);
  nominal = normaliseUser(nominal);
  if (current == nominal) {
    log::Printf("connected to MySQL server version '%s' as %s", version, current);
  } else {
    log::Printf("connected to MySQL server version '%s' as %s [nominal: %s]", version, current, nominal);
  }
  explainSupport s = explainSupportFor(version);
  if (s.parseError) {
    log::Warnf("Error parsing version string (%s): %v", version, s.parseError);
    return pool;
  }
  log::Printf("detected %s version %s; %s EXPLAIN of subqueries and DELETE/INSERT/UPDATE", s.kind, s.version,
              s.enable ? "enabling" : "disabling");
  extendedExplain().Set(s.enable);
  return pool;
}

namespace {

// Logs the account's grants; a failure other than --skip-grant-tables fails
// the attempt.
base::Error LogGrants(mysql::Pool& pool) {
  auto rows = pool.Query(metricagent::Marker() + "SHOW GRANTS");
  if (!rows.ok()) {
    // A server running without grant tables refuses SHOW GRANTS with this error; the connection
    // itself is usable, so the attempt succeeds.
    if (mysql::IsServerError(rows.error(), mysql::kErrOptionPreventsStatement)) {
      log::Printf("--skip-grant-tables enabled, Grants are overridden.");
      return base::Error();
    }
    log::Debugln("can't SHOW GRANTS:", rows.error());
    return rows.error();
  }
  while (rows->Next()) {
    std::string grant;
    if (base::Error err = rows->Scan(&grant)) {
      log::Debugln("can't scan grants:", err);
      return err;
    }
    log::Println("Grants:", removeGrantSecrets(grant));
  }
  // Next() returning false does not tell the end of the rows from a broken read, so the error is
  // asked for separately.
  if (base::Error err = rows->Err()) {
    log::Debugln("can't scan grants:", err);
    return err;
  }
  return base::Error();
}

}  // namespace

// Retries by calling itself. Each retry first erases the key that its own condition depends on, so
// there are at most two of them, and the caller's map ends up holding what was really used.
base::Result<mysql::Pool> getDB(Creds& c, bool allowDowngrade) {
  log::Debugf("trying credentials: %s allowSslDowngrade=%t", metricagent::LiteralForm(common::MaskPass(c)),
              allowDowngrade);
  candidateDSN dsn = buildDSN(c, customDsnAttributes);
  if (dsn.invalid) return dsn.invalid;
  auto pool = dbConnect(dsn.record);
  if (!pool.ok()) {
    const base::Error& err = pool.error();
    if (!dsn.tlsRequested || !allowDowngrade) return err;
    if (mysql::IsNoTls(err)) {
      log::Debugln("server does not support TLS, will retry without SSL");
      c.erase("sslEnabled");
      return getDB(c, allowDowngrade);
    }
    // After a certificate failure only another verified attempt is made:
    // never plain, never unverified.
    if (mysql::IsCertificateFailure(err) && dsn.record.tls == kTlsConfigName && !CredValue(c, "sslCA").empty()) {
      log::Debugln("SSL error:", err, ", will retry with the system's root certificates");
      c.erase("sslCA");
      return getDB(c, allowDowngrade);
    }
    return err;
  }
  if (base::Error err = LogGrants(*pool)) {
    // The caller receives only the error, so the pool has to be closed here.
    pool->Close();
    return err;
  }
  return pool;
}

DBConnection connectToDB(base::Signal& cancel) {
  metricagent::Connection c = metricagent::ConnectToDB(theDriver(), Creds{}, cancel);
  if (!c.handle) return {};
  // The cast is unchecked: it relies on theDriver() having stored a mysql::Pool in the handle.
  return {std::static_pointer_cast<mysql::Pool>(c.handle), std::move(c.info)};
}

void updateHostDescription(mysql::Pool& pool) {
  api_client::Client* client = globals::ApiClient();
  if (client == nullptr) return;
  updateHostDescription(pool, *client, globals::HostId(), metricagent::binding);
}

void updateHostDescription(mysql::Pool& pool, api_client::Client& client, uint64_t hostId, std::string_view binding) {
  std::vector<api_client::Host> hosts;
  api_client::Reply r = client.Hosts.List({{{"id", std::to_string(hostId)}}}, &hosts);
  if (!r.ok()) {
    log::Debugf("can't get host %d from API: %v", hostId, r.error);
    return;
  }
  if (r.response && r.status() != 200) {
    log::Debugf("can't get host %d from API: %d", hostId, r.status());
    return;
  }
  // The reply is used only if its first host is the one asked for, so another host's description
  // is never overwritten.
  if (hosts.empty() || hosts.front().ID != hostId) return;
  const api_client::Host& host = hosts.front();
  // "MySQL on " must open the text, while "Discovered:" may stand anywhere in it. Any other
  // description is left untouched.
  if (host.Description.find("Discovered:") == std::string::npos && !host.Description.starts_with("MySQL on ")) return;

  std::string comment, version, hostname;
  base::Error err = pool.QueryRow("SELECT @@version_comment, @@version, @@hostname").Scan(&comment, &version, &hostname);
  if (err) {
    // When the query with @@hostname fails, the name known to the API stands in and only the two
    // version variables are asked for again.
    hostname = host.Name;
    err = pool.QueryRow("SELECT @@version_comment, @@version").Scan(&comment, &version);
    if (err) {
      log::Debugln("can't get MySQL version & comment:", err);
      return;
    }
  }
  std::string description = comment + " version " + version + " on " + hostname + " listening on " + std::string(binding);
  api_client::Reply m = client.Hosts.ModifyProperties(hostId, {{"Description", description}});
  if (!m.ok()) {
    log::Debugln("can't update host description:", m.error);
  } else if (m.status() != 200) {
    log::Debugln("can't update host description: http status code", m.status());
  } else {
    log::Println("updated host's description with MySQL version information");
  }
}

}  // namespace zq::agents::zq_mysql_metrics
