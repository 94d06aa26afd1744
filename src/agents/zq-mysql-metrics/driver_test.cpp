// The connection and the connector against real MariaDB servers: the shared
// one, one serving TLS, one with a single connection slot and one without
// grant checks.
#include "agents/zq-mysql-metrics/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/metricagent/connect.h"
#include "agents/metricagent/options.h"
#include "agents/zq-mysql-metrics/connection.h"
#include "api-client/client.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/pool.h"
#include "tests/fakes/proxy/loopback.h"
#include "tests/fakes/service/service.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;
using testing::HasSubstr;
using testing::Not;

std::string Port(const tests::MariaDb& db) { return std::to_string(db.port()); }

// Sets no "unix" key, so TryConnecting builds its list from host and port variations and not from
// a single socket candidate.
Creds Tcp(const tests::MariaDb& db, const std::string& user, const std::string& pass, const std::string& dbname = "") {
  return {{"host", "127.0.0.1"}, {"port", Port(db)}, {"user", user}, {"pass", pass}, {"db", dbname}};
}

// A TCP port on 127.0.0.1 where nothing listens.
std::string ClosedPort() { return std::to_string(tests::fakes::proxy::FreePort()); }

// No line of the capture shows the secret.
void ExpectHidden(const tests::LogCapture& logs, const std::string& secret) {
  // The secret must not be empty: an empty string is part of every line and would fail the check
  // on each.
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));
}

// Holds one TLS server per test suite next to the shared server. SetupUserTest derives from this
// class, so the suite setup and teardown run for that suite too, and tls_ is made anew each time.
class Servers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = tests::MariaDb::Shared();
    // IF NOT EXISTS is needed on the shared server, where an earlier suite may have made the
    // accounts already. The TLS server below is new on each setup and can do without.
    db.Exec("CREATE USER IF NOT EXISTS plain@'%' IDENTIFIED BY 'plainpw'");
    db.Exec("CREATE USER IF NOT EXISTS appuser@'%' IDENTIFIED BY 'apppw'");
    db.Exec("GRANT ALL ON app.* TO appuser@'%'");
    db.Exec("CREATE USER IF NOT EXISTS limited@'%' IDENTIFIED BY 'limpw' WITH MAX_USER_CONNECTIONS 1");
    tls_ = new tests::MariaDb({.tls = true});
    // REQUIRE SSL makes the server answer a login without TLS with "access denied", even if the
    // password is right. That is the error that starts the upgrade in TryConnecting.
    tls_->Exec("CREATE USER tlsonly@'%' IDENTIFIED BY 'tlspw' REQUIRE SSL");
    tls_->Exec("GRANT ALL ON app.* TO tlsonly@'%'");
  }
  static void TearDownTestSuite() {
    delete tls_;
    // Reset so that the next suite's setup starts from null and no stale pointer stays behind.
    tls_ = nullptr;
  }
  static tests::MariaDb& db() { return tests::MariaDb::Shared(); }
  static tests::MariaDb& tls() { return *tls_; }
  static tests::MariaDb* tls_;
};
tests::MariaDb* Servers::tls_ = nullptr;

// Checks what getDB does besides connecting: it logs the account and its grants with the secrets
// removed, switches extended EXPLAIN on and fixes some session variables.
TEST_F(Servers, GetDBConnectsLogsTheGrantsWithoutSecretsAndSetsExtendedExplain) {
  tests::LogCapture logs(log::kSource);
  // Starts from false, so that the true read after getDB can only come from that call.
  extendedExplain().Set(false);
  Creds c = Tcp(db(), "plain", "plainpw");
  auto pool = getDB(c, false);
  ASSERT_TRUE(pool.ok()) << pool.error().String();
  EXPECT_TRUE(extendedExplain().Get());
  // The first name is the account the server matched, with its host pattern; the nominal one is
  // the user and host that were asked for.
  EXPECT_EQ(logs.Count("as plain@% [nominal: plain@127.0.0.1]"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("; enabling EXPLAIN of subqueries and DELETE/INSERT/UPDATE"), 1u);
  EXPECT_EQ(logs.Count("Grants: GRANT USAGE ON *.* TO `plain`@`%` IDENTIFIED BY PASSWORD '<removed>'"), 1u)
      << logs.Text();
  EXPECT_EQ(logs.Count("trying credentials: map[string]string{"), 1u);
  EXPECT_EQ(logs.Count("\"pass\":\"****\""), 1u);
  ExpectHidden(logs, "plainpw");
  // The stored password hash must stay out of the log as well, since SHOW GRANTS prints it in its
  // IDENTIFIED BY PASSWORD part.
  ExpectHidden(logs, db().QueryValue("SELECT authentication_string FROM mysql.user WHERE user = 'plain'"));
  // The fixed server variables hold on the pool's connections.
  std::string notes, timeout;
  // Scan returns an error that tests true on failure, so ASSERT_FALSE here means that the query
  // succeeded.
  ASSERT_FALSE(pool->QueryRow("SELECT @@session.sql_notes, @@session.wait_timeout").Scan(&notes, &timeout));
  EXPECT_EQ(notes + "/" + timeout, "0/300");
  pool->Close();
}

TEST_F(Servers, AnAnonymousAccountReadsAsEmptyQuotes) {
  // An account with an empty name matches user names that have no account of their own, so
  // "someone" logs in through it.
  db().Exec("CREATE USER IF NOT EXISTS ''@'%' IDENTIFIED BY 'anonpw'");
  tests::LogCapture logs(log::kInfo);
  Creds c = Tcp(db(), "someone", "anonpw");
  auto pool = getDB(c, false);
  // Dropped before the first assertion: ASSERT_TRUE leaves the test on failure, and the account
  // would then stay on the shared server and let unknown names in during other tests.
  db().Exec("DROP USER ''@'%'");
  ASSERT_TRUE(pool.ok()) << pool.error().String();
  EXPECT_EQ(logs.Count("as ''@% [nominal: someone@127.0.0.1]"), 1u) << logs.Text();
  pool->Close();
}

// The plain login fails with "access denied", the driver sets sslEnabled and an empty sslCA on the
// same candidate, and the second login connects. The returned info has to carry both keys, so that
// later connections made from it use TLS at once.
TEST_F(Servers, AccessDeniedIsRetriedOverTLS) {
  tests::LogCapture logs(log::kSource);
  Creds c = Tcp(tls(), "tlsonly", "tlspw");
  auto a = theDriver().TryConnecting(c, "");
  ASSERT_TRUE(a.handle) << a.error.String();
  EXPECT_EQ(logs.Count("authenticated with creds tlsonly:****@127.0.0.1:" + Port(tls()) + "/ (upgraded to TLS)"), 1u)
      << logs.Text();
  EXPECT_EQ(a.info["sslEnabled"], "true");
  // Checked before the lookup below, because operator[] would insert a missing key with an empty
  // value and hide its absence.
  ASSERT_TRUE(a.info.contains("sslCA"));
  EXPECT_EQ(a.info["sslCA"], "");
  // The handle has lost its type, so the cast must name the type TryConnecting put in,
  // mysql::Pool.
  auto pool = std::static_pointer_cast<mysql::Pool>(a.handle);
  std::string name, cipher;
  ASSERT_FALSE(pool->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(&name, &cipher));
  // The server reports an empty cipher for a session without TLS.
  EXPECT_NE(cipher, "");
  pool->Close();
  ExpectHidden(logs, "tlspw");
}

// Runs through both repairs in one attempt. The plain login is denied, the TLS login is then
// refused for the missing database app, and the first fallback name, the empty one, connects. TLS
// has to stay on for that last step, as the account cannot log in without it.
TEST_F(Servers, AMissingDatabaseAfterTheTLSUpgradeKeepsTLS) {
  tests::LogCapture logs(log::kInfo);
  Creds c = Tcp(tls(), "tlsonly", "tlspw", "app");
  auto a = theDriver().TryConnecting(c, "");
  ASSERT_TRUE(a.handle) << a.error.String();
  EXPECT_EQ(a.info["db"], "");
  EXPECT_EQ(a.info["sslEnabled"], "true");
  // Both notes appear in the success line: the database the caller asked for, then the suffix of
  // the upgrade.
  EXPECT_EQ(logs.Count("authenticated with creds tlsonly:****@127.0.0.1:" + Port(tls()) +
                       "/ (original db was app) (upgraded to TLS)"),
            1u)
      << logs.Text();
  // The reported error is that of the first plain login, not the missing database met after the
  // upgrade.
  EXPECT_TRUE(mysql::IsServerError(a.error, mysql::kErrAccessDenied)) << a.error.String();
  std::static_pointer_cast<mysql::Pool>(a.handle)->Close();
}

TEST_F(Servers, AMissingDatabaseIsReplacedByTheFallbackNames) {
  tests::LogCapture logs(log::kInfo);
  // The account has rights on app.* although no such database exists, so the server answers
  // "unknown database". Without the grant it would deny access to the database instead.
  Creds c = Tcp(db(), "appuser", "apppw", "app");
  auto a = theDriver().TryConnecting(c, "");
  ASSERT_TRUE(a.handle) << a.error.String();
  // The empty name is first in the fallback list, so the pool ends up with no default database and
  // "kavrimot", "test" and "mysql" are not tried.
  EXPECT_EQ(a.info["db"], "");
  EXPECT_EQ(logs.Count("authenticated with creds appuser:****@127.0.0.1:" + Port(db()) + "/ (original db was app)"),
            1u)
      << logs.Text();
  // The first candidate's error is the one reported, even though one connected.
  EXPECT_TRUE(mysql::IsServerError(a.error, mysql::kErrBadDb)) << a.error.String();
  std::static_pointer_cast<mysql::Pool>(a.handle)->Close();
}

// Lines that hold every one of the parts.
size_t CountLines(const tests::LogCapture& logs, const std::vector<std::string>& parts) {
  size_t n = 0;
  for (const auto& line : logs.Lines()) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    // Adds 1 for a line that holds all parts, in whatever order they appear. An empty list of
    // parts counts every line.
    n += all;
  }
  return n;
}

// With the account's only connection taken, a login fails whatever the database, so the driver
// must not walk the fallback names. The test needs a server of its own because the limit is set
// for the whole server.
TEST(TooManyUserConnections, NoOtherDatabaseIsTried) {
  tests::MariaDb busy({.options = {"max-user-connections=1"}});
  busy.Exec("CREATE USER limited@'%' IDENTIFIED BY 'limpw'");
  busy.Exec("GRANT ALL ON app.* TO limited@'%'");
  auto hold = mysql::Pool::Open(busy.TcpRecord("limited", "limpw"));
  ASSERT_TRUE(hold.ok());
  // An open transaction keeps its connection, which uses up the one connection the account may
  // have until the rollback at the end.
  auto tx = hold->Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().String();
  tests::LogCapture logs(log::kDebug);
  Creds c = Tcp(busy, "limited", "limpw", "app");
  auto a = theDriver().TryConnecting(c, "");
  EXPECT_TRUE(mysql::IsServerError(a.error, mysql::kErrTooManyUserConnections)) << a.error.String();
  // Counts only tries by the account limited with the first non-empty fallback name; tries by
  // other accounts are not its concern.
  EXPECT_EQ(CountLines(logs, {"trying credentials:", "\"db\":\"kavrimot\"", "\"user\":\"limited\""}), 0u)
      << logs.Text();
  EXPECT_EQ(logs.Count("connection failed for limited:****@127.0.0.1:" + Port(busy) + "/app with mysql.MySQLError: "
                       "Error 1203"),
            1u)
      << logs.Text();
  // A later candidate with another account may still have connected, so a handle is allowed here
  // and only has to be closed.
  if (a.handle) std::static_pointer_cast<mysql::Pool>(a.handle)->Close();
  tx->Rollback();
  hold->Close();
}

// Two addresses are in play: the full server from the credentials and the shared server from the
// binding. The first answers "too many connections", its other candidates are dropped, and the
// binding's candidate must survive and connect.
TEST_F(Servers, TooManyConnectionsDropsTheOtherCandidatesOfThatServerOnly) {
  tests::MariaDb full({.options = {"max-connections=10"}});  // the server's least
  full.Exec("CREATE USER u@'%' IDENTIFIED BY 'upw'");
  // The same name and password on the shared server, so that the candidate with the binding's
  // address can log in.
  db().Exec("CREATE USER IF NOT EXISTS u@'%' IDENTIFIED BY 'upw'");
  // Every slot taken; the one beyond the limit is root's.
  auto hold = mysql::Pool::Open(full.TcpRecord("u", "upw"));
  ASSERT_TRUE(hold.ok());
  std::vector<mysql::Tx> held;
  // Each open transaction pins a connection of its own, so the ten passes, 0 to 9, fill the ten
  // slots of max-connections=10.
  for (int i = 0; i < 10; ++i) {
    auto tx = hold->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().String();
    held.push_back(std::move(*tx));
  }

  tests::LogCapture logs(log::kDebug);
  Creds c = Tcp(full, "u", "upw");
  auto a = theDriver().TryConnecting(c, "127.0.0.1:" + Port(db()));
  ASSERT_TRUE(a.handle) << a.error.String();
  // The port tells the two servers apart, as both are on 127.0.0.1.
  EXPECT_EQ(a.info["port"], Port(db()));
  EXPECT_TRUE(mysql::IsServerError(a.error, mysql::kErrTooManyConnections)) << a.error.String();
  // No other account was tried at the full server's address.
  EXPECT_EQ(logs.Count("\"port\":\"" + Port(full) + "\""), 1u) << logs.Text();
  std::static_pointer_cast<mysql::Pool>(a.handle)->Close();
  // The transactions are given up before the pool whose connections they hold is closed.
  held.clear();
  hold->Close();
}

// Covers failures that come before any server reply. They carry no server error code, so
// TryConnecting takes the branch that prunes endpoints instead of retrying with TLS or other
// databases.
TEST_F(Servers, RefusedAndUnknownHostsFailWithTheFirstCandidatesError) {
  struct Case {
    Creds creds;
    std::string debug;
  };
  std::string closed = ClosedPort();
  // The top-level name .invalid is reserved and does not resolve, which makes the DNS failure
  // repeatable.
  const Case cases[] = {
      {{{"host", "127.0.0.1"}, {"port", closed}, {"user", "u"}, {"pass", "p"}},
       "Connection refused trying to connect to 127.0.0.1:" + closed},
      {{{"host", "nonesuch.invalid"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}},
       "DNS error trying to connect to nonesuch.invalid"},
  };
  for (const auto& c : cases) {
    // A capture per case, so that the counts below start from zero each time.
    tests::LogCapture logs(log::kDebug);
    auto a = theDriver().TryConnecting(c.creds, "");
    EXPECT_FALSE(a.handle);
    EXPECT_EQ(a.error.kind(), base::ErrorKind::kNetwork) << a.error.String();
    EXPECT_EQ(logs.Count(c.debug), 1u) << logs.Text();
    // The later variations of that address were dropped without a try.
    EXPECT_EQ(logs.Count("trying credentials:"), 1u) << logs.Text();
  }
  // A socket is the only candidate.
  tests::LogCapture logs(log::kDebug);
  // Host and port name a live server on purpose: if the driver went on to them after the socket
  // failed, the log would show more than one try.
  auto sock = theDriver().TryConnecting(
      {{"unix", "/nonexistent/m.sock"}, {"host", "127.0.0.1"}, {"port", Port(db())}, {"user", "plain"}}, "");
  EXPECT_FALSE(sock.handle);
  EXPECT_EQ(sock.error.kind(), base::ErrorKind::kNetwork) << sock.error.String();
  EXPECT_EQ(logs.Count("trying credentials:"), 1u) << logs.Text();

  auto none = theDriver().TryConnecting({{"host", "h"}}, "");
  EXPECT_FALSE(none.handle);
  // The loop replaces the initial "EOF" only when it tries candidate 0, so this text shows that
  // there was none to try.
  EXPECT_EQ(none.error.text(), "EOF");
}

// The two failures are of different kinds, which shows which one is reported: "access denied" from
// the binding's server comes first, a refused connection to the closed port second. Were the
// report overwritten on each pass, the refusal would come out.
TEST_F(Servers, TheFirstCandidatesErrorIsReportedWhateverFailedLast) {
  tests::LogCapture logs(log::kDebug);
  // Credentials from a file are tried without other accounts; the binding's
  // address comes first.
  std::string closed = ClosedPort();
  Creds c = {{"host", "127.0.0.1"}, {"port", closed}, {"user", "plain"}, {"pass", "wrongpw"}, {"source", "file"}};
  auto a = theDriver().TryConnecting(c, "127.0.0.1:" + Port(db()));
  EXPECT_FALSE(a.handle);
  EXPECT_TRUE(mysql::IsServerError(a.error, mysql::kErrAccessDenied)) << a.error.String();
  EXPECT_EQ(logs.Count("Connection refused trying to connect to 127.0.0.1:" + closed), 1u) << logs.Text();
  ExpectHidden(logs, "wrongpw");
}

// TryConnecting lets getDB drop TLS only if the candidate came with sslEnabled "true", as it does
// here. The returned info then lacks the key, so it describes the plain connection that was really
// made.
TEST_F(Servers, TLSFallsBackToPlainOnlyWhenTheServerHasNone) {
  tests::LogCapture logs(log::kDebug);
  Creds c = Tcp(db(), "plain", "plainpw");
  c["sslEnabled"] = "true";
  auto a = theDriver().TryConnecting(c, "");
  ASSERT_TRUE(a.handle) << a.error.String();
  EXPECT_FALSE(a.info.contains("sslEnabled"));
  EXPECT_EQ(logs.Count("server does not support TLS, will retry without SSL"), 1u) << logs.Text();
  std::static_pointer_cast<mysql::Pool>(a.handle)->Close();

  // Without a downgrade allowed the failure stands.
  Creds d = Tcp(db(), "plain", "plainpw");
  d["sslEnabled"] = "true";
  // This is how the driver calls getDB for its own upgrade after "access denied"; there, a silent
  // return to plain would only repeat the login that was just refused.
  auto p = getDB(d, false);
  EXPECT_TRUE(mysql::IsNoTls(p.error())) << p.error().String();
}

// A certificate failure drops the given CA and tries once more with the system's roots, which do
// not know the test server's CA either. The second failure is final: although the call allows a
// downgrade, a server that cannot be verified must not receive a plain login.
TEST_F(Servers, AWrongCAIsRetriedWithTheSystemRootsAndNeverPlain) {
  const tests::CertFiles& certs = tls().certs();
  Creds c = {{"host", "localhost"}, {"port", Port(tls())}, {"user", "tlsonly"}, {"pass", "tlspw"},
             {"sslEnabled", "true"}, {"sslCert", certs.client_cert}, {"sslKey", certs.client_key},
             {"sslCA", certs.other_ca_cert}};
  tests::LogCapture logs(log::kDebug);
  auto p = getDB(c, true);
  EXPECT_TRUE(mysql::IsCertificateFailure(p.error())) << p.error().String();
  EXPECT_EQ(logs.Count("will retry with the system's root certificates"), 1u) << logs.Text();
  // One try with the wrong CA and one with the system roots; a third would be the plain login
  // ruled out here.
  EXPECT_EQ(logs.Count("trying credentials:"), 2u) << logs.Text();
  EXPECT_EQ(c["sslEnabled"], "true");
  // getDB works on the caller's map, so the rejected CA is gone from c and has to be set again
  // below.
  EXPECT_FALSE(c.contains("sslCA"));

  // The right CA verifies the server.
  c["sslCA"] = certs.ca_cert;
  auto ok = getDB(c, true);
  ASSERT_TRUE(ok.ok()) << ok.error().String();
  ok->Close();
}

// Such a server checks no accounts and cannot answer SHOW GRANTS, which getDB must not treat as a
// failed connection. Any user name will do for the login.
TEST(SkipGrantTables, AServerWithoutGrantChecksIsAccepted) {
  tests::MariaDb open({.options = {"skip-grant-tables"}});
  tests::LogCapture logs(log::kInfo);
  Creds c = {{"host", "127.0.0.1"}, {"port", std::to_string(open.port())}, {"user", "anyone"}, {"pass", ""}};
  auto p = getDB(c, false);
  ASSERT_TRUE(p.ok()) << p.error().String();
  EXPECT_EQ(logs.Count("--skip-grant-tables enabled, Grants are overridden."), 1u) << logs.Text();
  p->Close();
}

// Gives each test a shared server without the monitoring account, so that SetupUser takes its
// CREATE USER path unless the test makes the account first.
class SetupUserTest : public Servers {
 protected:
  void SetUp() override { db().Exec("DROP USER IF EXISTS kavrimot@'%'"); }
  void TearDown() override {
    // Undoes the global mode set by the quoting test even when an assertion has ended that test
    // early.
    db().Exec("SET GLOBAL sql_mode = DEFAULT");
    db().Exec("DROP USER IF EXISTS kavrimot@'%'");
  }
  // Host and port are there for SetupUser to copy into the new credentials; the "unix" and "root"
  // entries must not turn up in its result.
  Creds Root() { return {{"unix", db().socket()}, {"user", "root"}, {"root", "true"}, {"host", "127.0.0.1"},
                         {"port", Port(db())}}; }
  // The monitoring user logs in with the credentials and sees the grants.
  std::string GrantsOf(const Creds& user) {
    // Opening a pool does not log in yet; the query below does, so a wrong password shows up
    // there.
    auto pool = mysql::Pool::Open(db().TcpRecord(common::CredValue(user, "user"), common::CredValue(user, "pass")));
    EXPECT_TRUE(pool.ok());
    auto rows = pool->Query("SHOW GRANTS");
    EXPECT_TRUE(rows.ok()) << rows.error().String();
    std::string all;
    while (rows.ok() && rows->Next()) all += std::string(rows->Text(0)) + "\n";
    pool->Close();
    return all;
  }
};

// Follows one setup from the server's side, through its general log, and from the caller's side,
// through the returned credentials. A second call then has to be answered from the cache.
TEST_F(SetupUserTest, MakesTheMonitoringUserOnceAndCachesIt) {
  // Writes the general log to a table, so that the statements can be counted with SQL. Emptying it
  // and switching it on just around SetupUser keeps other tests' statements out.
  db().Exec("SET GLOBAL log_output = 'TABLE'");
  db().Exec("TRUNCATE mysql.general_log");
  db().Exec("SET GLOBAL general_log = 1");
  tests::LogCapture logs(log::kSource);
  // A driver of its own, since the cache lives in the object: theDriver() would carry its
  // credentials over into other tests.
  driver d;
  auto u = d.SetupUser(Root(), "");
  db().Exec("SET GLOBAL general_log = 0");
  ASSERT_TRUE(u.ok()) << u.error().String();
  // Both statements carry the marker, so the agent's own sample sources drop them.
  EXPECT_EQ(db().QueryValue("SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE "
                            "'/*zqopts=sampleexplain*/ CREATE USER kavrimot@''\%'' IDENTIFIED BY %' OR argument = "
                            "'/*zqopts=sampleexplain*/ GRANT SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT, SLAVE "
                            "MONITOR ON *.* TO kavrimot@''%'''"),
            "2");
  // The four entries are user, pass, host and port; 16 below is kMonitoringPasswordLength.
  EXPECT_EQ(u->size(), 4u);
  EXPECT_EQ((*u)["user"], "kavrimot");
  EXPECT_EQ((*u)["pass"].size(), 16u);
  EXPECT_EQ((*u)["host"], "127.0.0.1");
  EXPECT_EQ((*u)["port"], Port(db()));
  std::string grants = GrantsOf(*u);
  // REPLICATION CLIENT reads BINLOG MONITOR on MariaDB 10.5 and later.
  EXPECT_THAT(grants, HasSubstr("GRANT SELECT, PROCESS, BINLOG MONITOR, SHOW VIEW, SLAVE MONITOR ON *.* TO `kavrimot`@`%`"));
  ExpectHidden(logs, (*u)["pass"]);

  // Cached: even credentials that cannot connect get the same answer.
  auto again = d.SetupUser({{"unix", "/nonexistent"}, {"user", "root"}}, "");
  ASSERT_TRUE(again.ok()) << again.error().String();
  EXPECT_EQ(*again, *u);
  EXPECT_EQ(logs.Count("SetupUser: Returning cached credentials."), 1u);
  // This line is logged right after the cache check, so a count of one shows that the second call
  // returned before it tried to connect as root.
  EXPECT_EQ(logs.Count("received root credentials, setting up a monitoring user."), 1u);
}

// CREATE USER fails on the account made here, and SetupUser goes on to ALTER USER and the grants
// instead of giving up.
TEST_F(SetupUserTest, AnExistingUserGetsANewPasswordAndTheGrants) {
  db().Exec("CREATE USER kavrimot@'%' IDENTIFIED BY 'oldpassword'");
  tests::LogCapture logs(log::kSource);
  driver d;
  auto u = d.SetupUser(Root(), "");
  ASSERT_TRUE(u.ok()) << u.error().String();
  // Exactly one warning: the one about the existing account, and none about a server that does not
  // know SLAVE MONITOR.
  EXPECT_EQ(logs.Count("[WARN]"), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("kavrimot@'%' exists already"), 1u) << logs.Text();
  EXPECT_THAT(GrantsOf(*u), HasSubstr("SLAVE MONITOR"));
  auto old = mysql::Pool::Open(db().TcpRecord("kavrimot", "oldpassword"));
  ASSERT_TRUE(old.ok());
  // Open has succeeded even with the outdated password; Ping makes the first login and gets the
  // refusal, which proves that the password was replaced.
  EXPECT_TRUE(mysql::IsServerError(old->Ping(), mysql::kErrAccessDenied));
  ExpectHidden(logs, (*u)["pass"]);
}

TEST_F(SetupUserTest, OddPasswordsAreEscapedInEveryQuotingMode) {
  // Holds both quote characters, a backslash, a question mark that must not be taken for a
  // placeholder, and a comment opener.
  const std::string odd = "a'b\\c\"d%_?;-- `x";
  // With NO_BACKSLASH_ESCAPES a backslash is an ordinary character, so a quote escaped as \' would
  // end the string early. DEFAULT is a keyword and stays unquoted, while the mode name is a
  // string.
  for (const char* mode : {"DEFAULT", "'NO_BACKSLASH_ESCAPES'"}) {
    db().Exec("DROP USER IF EXISTS kavrimot@'%'");
    // A global mode applies to sessions opened later, so it has to be set before SetupUser opens
    // its root pool.
    db().Exec(std::string("SET GLOBAL sql_mode = ") + mode);
    tests::LogCapture logs(log::kSource);
    // A new driver for each mode; a reused one would return the first pass's credentials from its
    // cache and skip the statements.
    driver d([&](size_t) { return base::Result<std::string>(odd); });
    auto u = d.SetupUser(Root(), "");
    ASSERT_TRUE(u.ok()) << mode << ": " << u.error().String();
    auto pool = mysql::Pool::Open(db().TcpRecord("kavrimot", odd));
    ASSERT_TRUE(pool.ok());
    // A ping without error means that the server stored exactly the password the source supplied.
    EXPECT_FALSE(pool->Ping()) << mode;
    pool->Close();
    ExpectHidden(logs, odd);
  }
}

// Stops SetupUser at three steps: generating the password, connecting as root and creating the
// account. Each error has to name its step, and none may fill the cache.
TEST_F(SetupUserTest, FailuresNameTheStepAndAreNotCached) {
  tests::LogCapture logs(log::kSource);
  driver failing([](size_t) { return base::Result<std::string>(base::Error("no entropy")); });
  auto u = failing.SetupUser(Root(), "");
  EXPECT_EQ(u.error().text(), "error generating user password in SetupUser: no entropy");
  // Same driver as before: it gets as far as connecting again, so the first failure was not
  // cached. The connection comes before the password, hence this error and not "no entropy".
  auto r = failing.SetupUser({{"host", "127.0.0.1"}, {"port", ClosedPort()}, {"user", "root"}}, "");
  EXPECT_THAT(r.error().text(), HasSubstr("error connecting to DB as root in SetupUser: dial tcp"));

  // Root without the right to create users: the error carries no password.
  driver d([](size_t) { return base::Result<std::string>(std::string("Secret_Pass-1234")); });
  // The account plain has no privileges, so CREATE USER is refused with 1227. That is not the code
  // for an existing user, and SetupUser returns at once through the masking helper.
  Creds weak = Tcp(db(), "plain", "plainpw");
  auto w = d.SetupUser(weak, "");
  EXPECT_THAT(w.error().text(), HasSubstr("error creating user in SetupUser: Error 1227"));
  EXPECT_THAT(w.error().text(), Not(HasSubstr("Secret_Pass")));
  ExpectHidden(logs, "Secret_Pass");
}

// Goes through the framework's connection loop instead of calling the driver directly, with
// credentials read from a file.
TEST_F(Servers, ConnectToDBConnectsWithACredentialsFile) {
  tests::TempDir dir;
  std::string path = dir.path() + "/creds.json";
  {
    // The inner block ends the stream's life, which flushes and closes the file before it is read.
    std::ofstream f(path);
    f << "{\"host\": \"127.0.0.1\", \"port\": \"" << Port(db()) << "\", \"user\": \"plain\", \"pass\": \"plainpw\"}";
  }
  chmod(path.c_str(), 0600);
  metricagent::credentialsFile = path;
  metricagent::fetchConfig = false;
  metricagent::binding = "";
  // The connection loop keeps state within the process, so it is reset before this test and again
  // after it.
  metricagent::ResetConnectForTest();
  tests::LogCapture logs(log::kSource);
  base::Signal cancel;
  DBConnection c = connectToDB(cancel);
  // The globals are put back before the first assertion, which would leave the test on failure and
  // pass the changed values on to later tests.
  metricagent::credentialsFile = "";
  metricagent::fetchConfig = true;
  ASSERT_TRUE(c.pool);
  EXPECT_EQ(c.info["source"], "file");
  EXPECT_EQ(c.info["user"], "plain");
  EXPECT_FALSE(c.pool->Ping());
  c.pool->Close();
  ExpectHidden(logs, "plainpw");
  metricagent::ResetConnectForTest();
}

// The description is replaced only if it looks generated, as "MySQL on h" and "Discovered: by
// scan" do; a user's own words stay. An answer with another id, an empty list or a failed request
// must not lead to a change either.
TEST_F(Servers, TheHostDescriptionShowsTheServerWhenTheServiceMadeIt) {
  struct Case {
    std::string listAnswer;
    int listStatus;
    bool modified;
  };
  const std::string hostname = db().QueryValue("SELECT @@hostname");
  // The address at the end is the binding string passed to updateHostDescription, not the port the
  // test server really listens on.
  const std::string expected = db().QueryValue("SELECT @@version_comment") + " version " +
                               db().QueryValue("SELECT @@version") + " on " + hostname + " listening on 127.0.0.1:3306";
  const Case cases[] = {
      {R"({"data":[{"id":7,"name":"h","description":"MySQL on h"}]})", 200, true},
      {R"({"data":[{"id":7,"name":"h","description":"Discovered: by scan"}]})", 200, true},
      {R"({"data":[{"id":7,"name":"h","description":"my own words"}]})", 200, false},
      {R"({"data":[{"id":8,"name":"h","description":"MySQL on h"}]})", 200, false},
      {R"({"data":[]})", 200, false},
      {"{}", 500, false},
  };
  Creds c = Tcp(db(), "plain", "plainpw");
  auto pool = getDB(c, false);
  ASSERT_TRUE(pool.ok());
  for (const auto& tc : cases) {
    // A new service per case, so that the recorded requests belong to this case alone.
    tests::FakeService svc;
    svc.Answer("GET", "/v2/hosts", {tc.listStatus, tc.listAnswer});
    // Answered in every case, so an unwanted PUT would be recorded and raise the request count.
    svc.Answer("PUT", "/v2/hosts/7", {200, "{}"});
    api_client::SetApiURI(svc.url());
    api_client::Client client("tok");
    tests::LogCapture logs(log::kDebug);
    updateHostDescription(*pool, client, 7, "127.0.0.1:3306");
    std::vector<tests::RecordedRequest> reqs = svc.Requests();
    ASSERT_GE(reqs.size(), 1u) << tc.listAnswer;
    EXPECT_EQ(reqs[0].query, "id=7");
    // Two requests are the lookup and the update, one is the lookup alone. This stops the test
    // before reqs[1] is read from a list that is too short.
    ASSERT_EQ(reqs.size(), tc.modified ? 2u : 1u) << tc.listAnswer;
    if (tc.modified) {
      EXPECT_EQ(reqs[1].body, "{\"Description\":\"" + expected + "\"}");
      EXPECT_EQ(logs.Count("updated host's description with MySQL version information"), 1u);
    }
  }
  // The service address is a global setting; restored here because the last fake service is gone.
  api_client::SetApiURI(std::string(api_client::kDefaultApiURI));
  pool->Close();
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
