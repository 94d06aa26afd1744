// Connecting to a real server: the errors callers react to, TLS, the
// password as it is, what every new connection gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "platform/mysql/connect_hook.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/pool.h"
#include "platform/mysql/tls.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq::platform::mysql {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

tests::MariaDb& Db() { return tests::MariaDb::Shared(); }

// Returns the error of opening the pool or, if that worked, of the first ping, so a case need not
// say at which of the two a bad record fails. An empty error means it connected.
base::Error PingWith(const ConnectionRecord& r) {
  auto pool = Pool::Open(r);
  if (!pool.ok()) return pool.error();
  return pool->Ping();
}

TEST(Connect, FailuresHaveTheirKinds) {
  // The account gets a password but no grants, so it can log in and is then refused private_db:
  // 1044 for the database, not 1045 for the login.
  Db().Exec("CREATE USER IF NOT EXISTS nodb@'%' IDENTIFIED BY 'pw'");
  Db().Exec("CREATE DATABASE IF NOT EXISTS private_db");
  struct Case {
    const char* name;
    ConnectionRecord r;
    base::ErrorKind kind;
    int code;
    const char* starts;
    const char* ends;
    bool resolution = false;
  };
  ConnectionRecord bad_db = Db().TcpRecord("root", "");
  bad_db.database = "no_such_db";
  ConnectionRecord denied_db = Db().TcpRecord("nodb", "pw");
  denied_db.database = "private_db";
  ConnectionRecord refused = Db().TcpRecord("root", "");
  refused.port = 1;
  ConnectionRecord unknown = Db().TcpRecord("root", "");
  // The top-level domain .invalid is reserved and never resolves, so the look-up itself fails and
  // code() holds a resolver number, EAI_NONAME, instead of an errno.
  unknown.host = "no-such-host.invalid";
  ConnectionRecord no_socket = Db().RootRecord();
  no_socket.unix_socket = Db().dir() + "/missing.sock";
  ConnectionRecord empty_socket = Db().RootRecord();
  // An empty path still means a Unix socket: the expected text has nothing between "dial unix "
  // and the colon, and no TCP connect takes its place.
  empty_socket.unix_socket = "";
  const Case cases[] = {
      {"wrong password", Db().TcpRecord("root", "wrong"), base::ErrorKind::kServer, 1045,
       "Error 1045 (28000): Access denied for user 'root'@'127.0.0.1'", "(using password: YES)"},
      {"unknown database", bad_db, base::ErrorKind::kServer, 1049, "Error 1049 (42000): Unknown database", "'no_such_db'"},
      {"database denied", denied_db, base::ErrorKind::kServer, 1044, "Error 1044 (42000): Access denied for user", "'private_db'"},
      {"refused port", refused, base::ErrorKind::kNetwork, ECONNREFUSED, "dial tcp 127.0.0.1:1: ", "connection refused"},
      {"unknown host", unknown, base::ErrorKind::kNetwork, EAI_NONAME, "dial tcp: lookup no-such-host.invalid", "no such host",
       true},
      {"missing socket", no_socket, base::ErrorKind::kNetwork, ENOENT, "dial unix ", "no such file or directory"},
      {"empty socket path", empty_socket, base::ErrorKind::kNetwork, ENOENT, "dial unix : connect: ",
       "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = PingWith(c.r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.kind) << err.text();
    EXPECT_EQ(err.code(), c.code) << err.text();
    EXPECT_THAT(err.text(), StartsWith(c.starts));
    EXPECT_THAT(err.text(), EndsWith(c.ends));
    EXPECT_EQ(err.IsNameResolution(), c.resolution);
    EXPECT_EQ(err.TypeName(), c.kind == base::ErrorKind::kServer ? kServerErrorType : "xnet.OpError");
    if (c.kind == base::ErrorKind::kNetwork) {
      EXPECT_THAT(err.cause(), EndsWith(c.ends));
    }
  }
}

// Twelve accounts, each allowed one connection, against a server that takes ten. u0 meets its own
// limit with a second connect while held keeps the first; then the others fill the server. u0 and
// u1 to u9 make ten, so u10 is refused at the latest.
TEST(Connect, ConnectionLimitsAreServerErrors) {
  // The server takes no fewer than 10.
  tests::MariaDb db({.options = {"max-connections=10", "max-user-connections=1"}});
  for (int i = 0; i < 12; ++i) db.Exec(base::Sprintf("CREATE USER u%d@'%%' IDENTIFIED BY 'p%d'", i, i));
  auto user = [&](int i) { return db.TcpRecord(base::Sprintf("u%d", i), base::Sprintf("p%d", i)); };
  auto first = Pool::Open(user(0));
  auto held = first->Begin();
  ASSERT_TRUE(held.ok()) << held.error().text();
  // The account's own limit: 1203.
  base::Error mine = first->Ping();
  EXPECT_TRUE(IsServerError(mine, kErrTooManyUserConnections)) << mine.text();
  // The server's: 1040, once its connections are all taken.
  std::vector<Tx> more;
  base::Error all;
  for (int i = 1; i < 12 && !all; ++i) {
    // The Pool is a temporary that ends with this statement; the Tx kept in more is what has to
    // hold the connection open. An empty tx.error() lets the loop go on, the first real one ends
    // it.
    auto tx = Pool::Open(user(i))->Begin();
    all = tx.error();
    if (tx.ok()) more.push_back(std::move(*tx));
  }
  EXPECT_TRUE(IsServerError(all, kErrTooManyConnections)) << all.text();
  EXPECT_THAT(all.text(), StartsWith("Error 1040 "));
}

TEST(Connect, GrantChecksOffGive1290) {
  tests::MariaDb db({.options = {"skip-grant-tables"}});
  auto pool = Pool::Open(db.RootRecord());
  auto rows = pool->Query("SHOW GRANTS");
  EXPECT_TRUE(IsServerError(rows.error(), kErrOptionPreventsStatement)) << rows.error().text();
}

TEST(Connect, OddPasswordsReachTheServerAsTheyAre) {
  auto root = Pool::Open(Db().RootRecord());
  const std::string passwords[] = {
      "it's", "back\\slash\\", "\"double\"", "ünïcødé ✓", "semi; -- colon /*", "%_?", " lead and trail ", "@:/?#[]"};
  int n = 0;
  for (const auto& pw : passwords) {
    SCOPED_TRACE(pw);
    std::string user = "odd" + std::to_string(n++);
    // Placeholders carry the password, so its quotes and backslashes need no escaping here. There
    // is no IF NOT EXISTS: each name, odd0 to odd7, has to be new on the shared server.
    auto made = root->Exec("CREATE USER ?@'%' IDENTIFIED BY ?", {user, pw});
    ASSERT_TRUE(made.ok()) << made.error().text();
    std::string who;
    base::Error err = Pool::Open(Db().TcpRecord(user, pw))->QueryRow("SELECT current_user()").Scan(&who);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(who, user + "@%");
    // The wrong password starts with the right one, so the search for pw in the text also catches
    // the attempted password being quoted in the error.
    base::Error wrong = PingWith(Db().TcpRecord(user, pw + "x"));
    EXPECT_TRUE(IsServerError(wrong, kErrAccessDenied));
    EXPECT_THAT(wrong.text(), Not(HasSubstr(pw)));
  }
}

// Each case picks one of two servers, with TLS or without, and names a config. On the plain server
// even skip-verify, which checks no certificate, has to end in IsNoTls and not in an unencrypted
// session.
TEST(Connect, TlsAsConfiguredAndNeverSilentlyPlain) {
  tests::MariaDb tls_db({.tls = true});
  RegisterTls("connect-test-ca", {.ca_file = tls_db.certs().ca_cert});
  RegisterTls("connect-test-wrong-ca", {.ca_file = tls_db.certs().other_ca_cert});
  RegisterTls("connect-test-client", {.ca_file = tls_db.certs().ca_cert,
                                      .cert_file = tls_db.certs().client_cert,
                                      .key_file = tls_db.certs().client_key});
  enum Want { kTls, kNoTls, kCertificate, kDenied };
  struct Case {
    const char* name;
    bool tls_server;
    std::string tls;
    std::string host;
    std::string password;
    Want want;
  };
  const Case cases[] = {
      {"skip-verify", true, "skip-verify", "127.0.0.1", "", kTls},
      {"verified by name", true, "connect-test-ca", "localhost", "", kTls},
      {"verified by address", true, "connect-test-ca", "127.0.0.1", "", kTls},
      {"client certificate", true, "connect-test-client", "localhost", "", kTls},
      {"wrong CA", true, "connect-test-wrong-ca", "localhost", "", kCertificate},
      {"access denied over TLS", true, "skip-verify", "127.0.0.1", "wrong", kDenied},
      {"plain server, unverified", false, "skip-verify", "127.0.0.1", "", kNoTls},
      {"plain server, verified", false, "connect-test-ca", "localhost", "", kNoTls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRecord r = (c.tls_server ? tls_db : Db()).TcpRecord("root", c.password);
    r.host = c.host;
    r.tls = c.tls;
    std::string name, cipher;
    // Ssl_cipher comes back as a row of name and value, and the value is empty on an unencrypted
    // session, so a non-empty cipher proves that TLS is in use.
    base::Error err = Pool::Open(r)->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(&name, &cipher);
    switch (c.want) {
      case kTls:
        EXPECT_FALSE(err) << err.text();
        EXPECT_NE(cipher, "");
        break;
      case kNoTls:
        EXPECT_TRUE(IsNoTls(err)) << err.text();
        EXPECT_EQ(err.text(), kNoTlsText);
        break;
      case kCertificate:
        EXPECT_TRUE(IsCertificateFailure(err)) << err.text();
        EXPECT_THAT(err.text(), HasSubstr("x509"));
        break;
      case kDenied:
        EXPECT_TRUE(IsServerError(err, kErrAccessDenied)) << err.text();
        break;
    }
  }
  for (auto n : {"connect-test-ca", "connect-test-wrong-ca", "connect-test-client"}) DeregisterTls(n);
}

TEST(Connect, RegistrationReportsFilesThatDoNotLoad) {
  tests::TempDir dir;
  tests::CertFiles certs = tests::MakeCertFiles(dir.path());
  std::string empty = dir.Write("empty.pem", "no certificates here\n");
  TlsLoadReport ok = RegisterTls("reg-test", {.ca_file = certs.ca_cert,
                                              .cert_file = certs.client_cert,
                                              .key_file = certs.client_key});
  EXPECT_FALSE(ok.client_cert);
  EXPECT_FALSE(ok.ca_read);
  EXPECT_FALSE(ok.ca_no_certificates);

  // Each file is good by itself, but the key belongs to the server's certificate, so the failure
  // shows only when the two are paired.
  TlsLoadReport mismatch = RegisterTls("reg-test", {.cert_file = certs.client_cert, .key_file = certs.server_key});
  EXPECT_THAT(mismatch.client_cert.text(), HasSubstr("private key does not match"));
  TlsLoadReport missing = RegisterTls("reg-test", {.ca_file = dir.Join("nope.pem")});
  EXPECT_THAT(missing.ca_read.text(), HasSubstr("no such file"));
  TlsLoadReport no_certs = RegisterTls("reg-test", {.ca_file = empty});
  EXPECT_TRUE(no_certs.ca_no_certificates);
  // Registered even so: verification has no root left and fails as a
  // certificate failure, without falling back to anything.
  ConnectionRecord r = Db().TcpRecord("root", "");
  r.tls = "reg-test";
  // Db() is the server that gives IsNoTls in the TLS cases above, so the empty root set must be
  // reported before the server's missing TLS is.
  EXPECT_TRUE(IsCertificateFailure(PingWith(r)));
  DeregisterTls("reg-test");
  EXPECT_FALSE(TlsRegistered("reg-test"));
  EXPECT_THAT(Pool::Open(r).error().text(), HasSubstr("unknown config name: reg-test"));
}

// The values are read back from the server's session, so they prove what took effect there. A
// stock server has sql_notes 1 and wait_timeout 28800, so 0 and 300 do not come from its defaults.
TEST(Connect, EveryNewConnectionGetsTheServerVariables) {
  ConnectionRecord r = Db().RootRecord();
  r.variables = {{"sql_notes", "0"},
                 {"autocommit", "1"},
                 {"wait_timeout", "300"},
                 {"sql_mode", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES", true},
                 {"time_zone", "+03:00", true}};
  auto pool = Pool::Open(r);
  pool->SetMaxIdle(0);  // every statement on a new connection
  for (int i = 0; i < 2; ++i) {
    int64_t notes, autocommit, wait;
    std::string mode, tz;
    base::Error err = pool->QueryRow("SELECT @@sql_notes, @@autocommit, @@wait_timeout, @@sql_mode, @@time_zone")
                          .Scan(&notes, &autocommit, &wait, &mode, &tz);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(notes, 0);
    EXPECT_EQ(autocommit, 1);
    EXPECT_EQ(wait, 300);
    EXPECT_EQ(mode, "ANSI_QUOTES,NO_BACKSLASH_ESCAPES");
    EXPECT_EQ(tz, "+03:00");
  }
  // Two rounds with no idle connection kept make two connects. A count of 1 would mean the second
  // round reused the first connection and showed nothing new.
  EXPECT_EQ(pool->Stats().connects, 2u);

  ConnectionRecord bad = Db().RootRecord();
  bad.variables = {{"no_such_variable", "1"}};
  base::Error err = PingWith(bad);
  EXPECT_TRUE(IsServerError(err, 1193)) << err.text();  // unknown system variable
}

// Our sockets connected to the port.
std::vector<int> SocketsTo(int port) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  // Each entry is one open descriptor of this process, with the number as its name. The entries .
  // and .. become 0 in atoi and drop out at fd > 2, together with the standard streams.
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails on files and on sockets that are not connected, and the family check
    // leaves out Unix sockets. sin_port is in network byte order, hence ntohs.
    if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      out.push_back(fd);
    }
  }
  ::closedir(d);
  return out;
}

TEST(Connect, TcpConnectionsGetTheSocketSettings) {
  struct Case {
    const char* name;
    SocketSettings settings;
    int keep_alive;  // seconds, 0 off
    int linger;      // seconds, -1 off
  };
  const Case cases[] = {
      {"defaults", {}, 45, -1},
      {"linger, no keep-alive", {.keep_alive = base::Duration(0), .linger = std::chrono::seconds(3)}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRecord r = Db().TcpRecord("root", "");
    r.socket = c.settings;
    auto pool = Pool::Open(r);
    ASSERT_FALSE(pool->Ping());  // the connection stays, idle
    auto fds = SocketsTo(Db().port());
    // Exactly one, or fds[0] could be another connection. The pool of the previous case is gone by
    // now, since it is local to the loop body.
    ASSERT_EQ(fds.size(), 1u);
    int on = 0, idle = 0, interval = 0;
    linger l{};
    socklen_t len = sizeof on;
    ::getsockopt(fds[0], SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on != 0, c.keep_alive > 0);
    if (c.keep_alive > 0) {
      len = sizeof idle;
      ::getsockopt(fds[0], IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
      ::getsockopt(fds[0], IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
      EXPECT_EQ(idle, c.keep_alive);
      EXPECT_EQ(interval, c.keep_alive);
    }
    // getsockopt takes the buffer size in len and writes the used size back, so len is set again
    // when the value changes from an int to a linger.
    len = sizeof l;
    ::getsockopt(fds[0], SOL_SOCKET, SO_LINGER, &l, &len);
    // l_linger counts only while l_onoff is set, so off is mapped to -1: the defaults give -1,
    // three seconds gives 3.
    EXPECT_EQ(l.l_onoff ? l.l_linger : -1, c.linger);
  }
}

TEST(Connect, LocalInfileIsRefused) {
  tests::TempDir dir;
  std::string file = dir.Write("secret.txt", "secret\n");
  auto pool = Pool::Open(Db().RootRecord());
  auto made = pool->Exec("CREATE DATABASE IF NOT EXISTS infile_test");
  ASSERT_FALSE(made.error()) << made.error().text();
  ASSERT_FALSE(pool->Exec("CREATE TABLE IF NOT EXISTS infile_test.t (a TEXT)").error());
  auto load = pool->Exec("LOAD DATA LOCAL INFILE ? INTO TABLE infile_test.t", {file});
  EXPECT_TRUE(IsServerError(load.error())) << load.error().text();
  int64_t n = -1;
  ASSERT_FALSE(pool->QueryRow("SELECT COUNT(*) FROM infile_test.t").Scan(&n));
  EXPECT_EQ(n, 0);
}

TEST(Connect, MultipleStatementsAreRefused) {
  auto pool = Pool::Open(Db().RootRecord());
  auto r = pool->Exec("SELECT 1; SELECT 2");
  EXPECT_TRUE(IsServerError(r.error(), 1064)) << r.error().text();
}

TEST(Connect, TheHookRunsAroundEveryPhysicalConnect) {
  struct Counts {
    std::atomic<int> hooks{0}, undos{0}, other_thread{0};
  };
  // The hook and each undo hold a copy of the pointer, so the counters live as long as either
  // does. They are atomic because a connect below runs on another thread.
  auto counts = std::make_shared<Counts>();
  // The former hook is kept and put back at the end, as the hook is process-wide and would act on
  // later tests' connects.
  ConnectHook previous = SetConnectHook([counts]() -> base::Result<ConnectUndo> {
    ++counts->hooks;
    std::thread::id id = std::this_thread::get_id();
    return ConnectUndo([counts, id] {
      ++counts->undos;
      if (std::this_thread::get_id() != id) ++counts->other_thread;
    });
  });
  auto pool = Pool::Open(Db().RootRecord());
  pool->SetMaxIdle(1);
  // Two at once: the first connect, a second one for the transaction.
  auto tx = pool->Begin();
  ASSERT_TRUE(tx.ok());
  int64_t id = 0;
  ASSERT_FALSE(pool->QueryRow("SELECT CONNECTION_ID()").Scan(&id));
  // The query's connection already fills the one idle place, so the transaction's is not kept on
  // its return. That leaves the connection with this id as the only idle one, and killing it
  // forces a new connect, the third.
  ASSERT_FALSE(tx->Rollback());
  // The idle one dies and is replaced.
  Db().Exec("KILL " + std::to_string(id));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Pinging from a second thread makes the replacement connect run there, and its undo has to
  // follow on that same thread. join() ends it before the counters are read.
  std::thread([&] { EXPECT_FALSE(pool->Ping()); }).join();
  EXPECT_EQ(pool->Stats().connects, 3u);
  EXPECT_EQ(counts->hooks, 3);
  EXPECT_EQ(counts->undos, 3);
  EXPECT_EQ(counts->other_thread, 0);

  // A failing hook fails the connect with its error, before any dial.
  SetConnectHook([]() -> base::Result<ConnectUndo> { return base::Error("setns: operation not permitted"); });
  EXPECT_EQ(PingWith(Db().RootRecord()).text(), "setns: operation not permitted");
  SetConnectHook(previous);
}

}  // namespace
}  // namespace zq::platform::mysql
