// One physical connection: the connect with its checks, the statements.
#include <arpa/inet.h>
#include <errmsg.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/text.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/internal.h"
#include "platform/mysql/testing.h"

namespace zq::platform::mysql {
namespace {

using detail::ErrnoText;

// Read in ConnectDirect and set through TreatLoopbackAsRemoteForTest. While true, a loopback
// address no longer counts as a secure transport for cleartext passwords.
std::atomic<bool> loopback_is_remote{false};

// ---- errors ------------------------------------------------------------------

bool IsClientCode(unsigned code) { return (code >= 2000 && code < 3000) || (code >= CER_MIN_ERROR && code < 6000); }

// Errors built here carry kind kOther, so Conn::Fail treats the connection as broken when it sees
// one.
base::Error ClientError(int code, std::string text) {
  return base::Error(std::move(text), code).WithKind(base::ErrorKind::kOther, kClientErrorType);
}

// Kind kServer tells callers that the server answered and the session survives. The text has the
// form "Error 1045 (28000): Access denied ...".
base::Error ServerError(unsigned code, const char* state, const char* message) {
  return base::Error(base::Sprintf("Error %d (%s): %s", code, state, message), static_cast<int>(code))
      .WithKind(base::ErrorKind::kServer, kServerErrorType);
}

// The cause appears in the text and is also stored apart from it. The kind kNetwork is what lets
// ConnectDirect go on to the next address; resolution is true only for name lookup failures.
base::Error NetError(const std::string& what, const std::string& cause, int code, bool resolution = false) {
  return base::Error(what + ": " + cause, code).WithKind(base::ErrorKind::kNetwork, {}, cause, resolution);
}

base::Error CertError(const std::string& detail) {
  return base::Error("x509: " + detail).WithKind(base::ErrorKind::kOther, kCertificateType);
}

base::Error NoTlsError() { return base::Error(std::string(kNoTlsText)).WithKind(base::ErrorKind::kOther, kNoTlsType); }

// ---- addresses ------------------------------------------------------------------

struct Address {
  // Holds the port as well as the address, so a probe can connect to it directly.
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1", "::1"
  bool loopback = false;
};

std::string HostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// On success the list has at least one entry, which ConnectDirect relies on when it takes front().
// The order of getaddrinfo is kept, and families other than IPv4 and IPv6 are dropped.
base::Result<std::vector<Address>> Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type getaddrinfo would list each address once per type, and every
  // duplicate would be tried again.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  std::string what = "dial tcp: lookup " + host;
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return NetError(what, "no such host", rc, true);
  // For EAI_SYSTEM the real reason is in errno; gai_strerror would only say that a system error
  // happened.
  if (rc != 0) return NetError(what, rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc), rc, true);
  std::vector<Address> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    Address ad;
    std::memcpy(&ad.ss, a->ai_addr, a->ai_addrlen);
    ad.len = a->ai_addrlen;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      ad.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      ad.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
                    (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
    } else {
      continue;
    }
    ad.text = buf;
    out.push_back(std::move(ad));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return NetError(what, "no suitable address found", 0, true);
  return out;
}

// Why a connect failed, found by connecting once more ourselves: the client
// library reports a refused port with a stale errno. Empty when the probe
// connects.
std::pair<std::string, int> ProbeTcp(const Address& a, base::Duration limit) {
  // Non-blocking, so that the wait is bounded by the poll below and not by the kernel's own
  // connect timeout.
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {"socket: " + ErrnoText(errno), errno};
  int e = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    e = errno;
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      int n = ::poll(&p, 1, ms);
      // No answer within the limit; SO_ERROR would still read 0 at this point, so the timeout has
      // to be reported here.
      if (n == 0) {
        ::close(fd);
        return {"i/o timeout", ETIMEDOUT};
      }
      // A finished non-blocking connect leaves its outcome in SO_ERROR. Reading it replaces
      // EINPROGRESS in e, with 0 if the connect succeeded.
      socklen_t len = sizeof e;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
    }
  }
  ::close(fd);
  if (e == 0) return {"", 0};
  return {"connect: " + ErrnoText(e), e};
}

// The counterpart of ProbeTcp for a socket path, with the same result: a cause and its errno, or
// an empty cause when the connect succeeds.
std::pair<std::string, int> ProbeUnix(const std::string& path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which comes from the zeroed structure. With
  // the 108 bytes Linux gives sun_path, 107 characters is the longest that fits.
  if (path.size() >= sizeof sun.sun_path) return {"connect: " + ErrnoText(ENAMETOOLONG), ENAMETOOLONG};
  std::memcpy(sun.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"socket: " + ErrnoText(errno), errno};
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun);
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  if (e == 0) return {"", 0};
  return {"connect: " + ErrnoText(e), e};
}

// ---- connecting ------------------------------------------------------------------

// Where one attempt goes.
struct Target {
  // The pointers in this struct are borrowed from the connection record or from the resolved
  // address list, which must outlive the attempt.
  const char* host = nullptr;  // for the library: a name, a numeric address, or "localhost" for a socket
  const char* socket = nullptr;
  const Address* address = nullptr;  // the address probed on a network failure
  std::string what;                  // "dial tcp 10.0.0.5:3306", "dial unix /x.sock"
  // Adds mysql_clear_password to the allowed methods, which sends the password unhashed;
  // ConnectDirect decides it for each target.
  bool cleartext_ok = false;
};

// Rounds up and keeps at least one second, since the library reads a timeout of 0 as no limit: 0
// gives 1, and 1500 ms gives 2. The upper bound of one year keeps the value within unsigned.
unsigned Seconds(base::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(std::clamp<int64_t>(s, 1, 365LL * 24 * 3600));
}

// The same list is given to the library as the restriction and quoted in the error text, so the
// message shows what was really allowed. With only native passwords enabled it is
// "sha256_password,caching_sha2_password,mysql_native_password".
std::string AuthMethods(const ConnectionRecord& r, bool cleartext_ok) {
  std::string list = "sha256_password,caching_sha2_password";
  if (r.allow_native_passwords) list += ",mysql_native_password";
  if (r.allow_old_passwords) list += ",mysql_old_password";
  if (cleartext_ok) list += ",mysql_clear_password";
  return list;
}

// Must run before mysql_close, because the code, state and message are read from the handle.
base::Error ConnectFailure(MYSQL* h, const Target& t, const ConnectionRecord& r, const detail::TlsEntry* tls) {
  unsigned code = mysql_errno(h);
  std::string msg = mysql_error(h);
  if (!IsClientCode(code)) return ServerError(code, mysql_sqlstate(h), msg.c_str());
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST: {
      // The extra connect is capped at three seconds so that it adds little to a failure: a
      // connect timeout of 10 s probes for 3 s, one of 1 s for 1 s.
      auto [cause, e] = t.address ? ProbeTcp(*t.address, std::min<base::Duration>(r.socket.connect_timeout,
                                                                                    std::chrono::seconds(3)))
                                  : ProbeUnix(t.socket ? t.socket : "");
      // The probe got through although the library did not, so the library's own text is the best
      // cause left; the code is then 0.
      if (cause.empty()) cause = msg;
      return NetError(t.what, cause, e);
    }
    case CR_SSL_CONNECTION_ERROR:
      // One library code covers a server without TLS, a rejected certificate and other handshake
      // failures, so the message text has to tell them apart.
      if (msg.find("does not support") != std::string::npos) return NoTlsError();
      // The fragments leave out the first letter so that both "Certificate" and "certificate"
      // match. Without verification a certificate cannot be the reason for refusal, so such texts
      // stay ordinary client errors.
      if (tls && tls->config.verify &&
          (msg.find("erif") != std::string::npos || msg.find("ertificate") != std::string::npos ||
           msg.find("alidation") != std::string::npos)) {
        return CertError(msg);
      }
      return ClientError(static_cast<int>(code), msg);
    case CR_PLUGIN_NOT_ALLOWED:
      // The library's own text names the method with a garbled pointer.
      return ClientError(static_cast<int>(code), "mysql: the server asks for a password method not allowed on this "
                                                 "connection (allowed: " + AuthMethods(r, t.cleartext_ok) + ")");
    default:
      return ClientError(static_cast<int>(code), msg);
  }
}

// Called after the connect, since the socket does not exist before it and the library's own
// keep-alive setting has to be overridden.
void SetSocketOptions(int fd, const SocketSettings& s) {
  // The library turns keep-alive on by itself; the record decides.
  int on = s.keep_alive.count() > 0 ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (on) {
    // Linux rejects keep-alive times above 32767 seconds, so longer settings are cut to that.
    int secs = static_cast<int>(std::min<unsigned>(Seconds(s.keep_alive), 32767));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  // Without a value the system default stays. Fractions are cut off, so 500 ms becomes 0, and a
  // linger of 0 makes close reset the connection and discard unsent data.
  if (s.linger) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(*s.linger).count());
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

// Needs a connected handle, because the escaping depends on its character set and on whether the
// server's SQL mode allows backslash escapes. The result includes the surrounding quotes.
std::string Escaped(MYSQL* h, std::string_view s) {
  // Escaping can double each byte, and the library also writes a terminating NUL; the rest is for
  // the two quotes. For a'b the buffer is 9 bytes, the escaped text a\'b takes 4, and the result
  // is cut to 6.
  std::string out(s.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(h, out.data() + 1, s.data(), static_cast<unsigned long>(s.size()));
  // Overwrites the NUL the library wrote after the escaped text.
  out[n + 1] = '\'';
  out.resize(n + 2);
  return out;
}

}  // namespace

void TreatLoopbackAsRemoteForTest(bool on) { loopback_is_remote = on; }

namespace detail {

// Lowers the first letter so the text reads well after a prefix: "Connection refused" becomes
// "connection refused". A second capital marks an acronym, which is left as it is.
std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Sorts the handle's last error into server or client by its code range. It never yields kNetwork;
// only the connect path does that.
base::Error HandleError(MYSQL* h) {
  unsigned code = mysql_errno(h);
  if (code == 0) return ClientError(0, "mysql: unknown error");
  if (!IsClientCode(code)) return ServerError(code, mysql_sqlstate(h), mysql_error(h));
  return ClientError(static_cast<int>(code), mysql_error(h));
}

namespace {

// Keeps a reference to the record and a pointer to the TLS entry, so both must outlive it. Each
// Attempt uses a new handle, so nothing carries over from a failed address to the next.
class Connector {
 public:
  Connector(const ConnectionRecord& r, const TlsEntry* tls) : r_(r), tls_(tls) {}

  // On success the caller owns the handle and must close it; each failure after mysql_init closes
  // it here.
  base::Result<MYSQL*> Attempt(const Target& t) {
    MYSQL* h = mysql_init(nullptr);
    if (!h) return ClientError(CR_OUT_OF_MEMORY, "mysql: out of memory");
    unsigned connect = Seconds(r_.socket.connect_timeout), read = Seconds(r_.socket.read_timeout),
             write = Seconds(r_.socket.write_timeout), off = 0;
    my_bool no = 0, yes = 1;
    unsigned protocol = t.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    std::string methods = AuthMethods(r_, t.cleartext_ok);
    mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &read);
    mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &write);
    // A hostile server could otherwise ask for any file we can read.
    mysql_optionsv(h, MYSQL_OPT_LOCAL_INFILE, &off);
    // A silent reconnect would give a new session without the variables set below and without the
    // check that TLS is in use.
    mysql_optionsv(h, MYSQL_OPT_RECONNECT, &no);
    mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(h, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
    if (tls_) {
      mysql_optionsv(h, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, tls_->config.verify ? &yes : &no);
      if (!tls_->config.ca_file.empty()) mysql_optionsv(h, MYSQL_OPT_SSL_CA, tls_->config.ca_file.c_str());
      if (!tls_->config.cert_file.empty()) {
        mysql_optionsv(h, MYSQL_OPT_SSL_CERT, tls_->config.cert_file.c_str());
        mysql_optionsv(h, MYSQL_OPT_SSL_KEY, tls_->config.key_file.c_str());
      }
    }
    // A null name connects without selecting a default database.
    const char* db = r_.database.empty() ? nullptr : r_.database.c_str();
    unsigned port = t.socket ? 0 : r_.port;
    if (!mysql_real_connect(h, t.host, r_.user.c_str(), r_.password.c_str(), db, port, t.socket, 0)) {
      // The error is built first, since closing the handle frees the text it comes from.
      base::Error err = ConnectFailure(h, t, r_, tls_);
      mysql_close(h);
      return err;
    }
    // The library goes plain when the server offers no TLS and nothing
    // asked it to verify the certificate.
    if (tls_ && mysql_get_ssl_cipher(h) == nullptr) {
      mysql_close(h);
      return NoTlsError();
    }
    // Keep-alive and linger matter only for TCP, so a Unix socket is left alone.
    if (!t.socket) SetSocketOptions(static_cast<int>(mysql_get_socket(h)), r_.socket);
    if (auto err = SetVariables(h)) {
      mysql_close(h);
      return err;
    }
    return h;
  }

 private:
  // Sends all variables in one SET, which costs a single round trip and takes effect as a whole or
  // not at all. Two entries give, for example, "SET a=1, b='x'".
  base::Error SetVariables(MYSQL* h) {
    if (r_.variables.empty()) return base::Error();
    std::string sql = "SET ";
    for (size_t i = 0; i < r_.variables.size(); ++i) {
      const auto& v = r_.variables[i];
      if (i > 0) sql += ", ";
      // A value not marked as quoted goes in as written, so numbers and SQL expressions keep their
      // meaning.
      sql += v.name + "=" + (v.quoted ? Escaped(h, v.value) : v.value);
    }
    // SET returns no rows, so there is no result to fetch before the handle is used again.
    if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return HandleError(h);
    return base::Error();
  }

  const ConnectionRecord& r_;
  const TlsEntry* tls_;
};

base::Result<MYSQL*> ConnectDirect(const ConnectionRecord& r) {
  // A local copy, because the Connector below keeps a pointer into it for all attempts.
  std::optional<TlsEntry> tls;
  if (!r.tls.empty()) {
    tls = FindTls(r.tls);
    if (!tls) return base::Error(base::Sprintf("mysql: invalid value / unknown config name: %s", r.tls));
    // Caught before dialing, so the message can name the CA file instead of reporting a failed
    // handshake.
    if (tls->config.verify && tls->no_roots) {
      return CertError("certificate signed by unknown authority (no usable root certificate in " +
                       tls->config.ca_file + ")");
    }
  }
  // TLS without verification does not count as secure for cleartext passwords, since the server's
  // identity is unknown.
  bool verified = tls && tls->config.verify;
  bool cleartext_always = r.cleartext == Cleartext::kAlways;
  bool cleartext_secure = r.cleartext == Cleartext::kSecureTransport;
  Connector c(r, tls ? &*tls : nullptr);
  if (r.unix_socket) {
    Target t;
    t.host = "localhost";
    t.socket = r.unix_socket->c_str();
    t.what = "dial unix " + *r.unix_socket;
    // A Unix socket never leaves the host, so it satisfies kSecureTransport without TLS.
    t.cleartext_ok = cleartext_always || cleartext_secure;
    if (r.unix_socket->empty()) return NetError(t.what, "connect: " + ErrnoText(ENOENT), ENOENT);
    return c.Attempt(t);
  }
  auto addrs = Resolve(r.host, r.port);
  if (!addrs.ok()) return addrs.error();
  if (verified) {
    // The library checks the certificate against the name, so it gets the name.
    Target t;
    t.host = r.host.c_str();
    // The library resolves the name itself here; the first address serves only the error text and
    // the probe after a failure.
    t.address = &addrs->front();
    t.what = "dial tcp " + HostPort(addrs->front().text, r.port);
    t.cleartext_ok = cleartext_always || cleartext_secure;
    return c.Attempt(t);
  }
  // Each address in turn, so the loopback check holds for the address used.
  base::Error first;
  for (const auto& a : *addrs) {
    Target t;
    t.host = a.text.c_str();
    t.address = &a;
    t.what = "dial tcp " + HostPort(a.text, r.port);
    t.cleartext_ok = cleartext_always || (cleartext_secure && a.loopback && !loopback_is_remote);
    auto h = c.Attempt(t);
    if (h.ok()) return h;
    // When every address fails, the error of the first one is reported.
    if (!first) first = h.error();
    // A failure that is not a network error ends the loop, so credentials the server rejected are
    // not sent on to further addresses.
    if (h.error().kind() != base::ErrorKind::kNetwork) return first;
  }
  return first;
}

}  // namespace

// If the hook fails, no connection is tried and there is nothing to undo. Otherwise its undo runs
// as soon as the attempt ends.
base::Result<std::unique_ptr<Conn>> Conn::Open(const ConnectionRecord& record) {
  static std::once_flag init;
  // mysql_library_init is not thread-safe, and without this call mysql_init would run it
  // implicitly, perhaps from several threads at once.
  std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
  ConnectUndo undo;
  if (ConnectHook hook = CurrentConnectHook()) {
    auto u = hook();
    if (!u.ok()) return u.error();
    undo = std::move(*u);
  }
  auto h = ConnectDirect(record);
  // Comes before the result is checked, so that it runs after a failed connect too.
  if (undo) undo();
  if (!h.ok()) return h.error();
  return std::unique_ptr<Conn>(new Conn(*h));
}

Conn::~Conn() {
  // The open stream still reads through h_, so it has to end before the handle is closed.
  if (active) active->Close();
  mysql_close(h_);
}

// A server error is a complete reply and leaves the session usable. After a client error the state
// of the protocol is unknown, so later calls to Send refuse to run.
base::Error Conn::Fail() {
  base::Error err = HandleError(h_);
  if (err.kind() != base::ErrorKind::kServer) broken_ = true;
  return err;
}

base::Error Conn::Send(std::string_view sql, const Args& args) {
  // The protocol allows no new statement while rows of the previous one are unread, so an
  // unfinished stream is ended first.
  if (active) active->Close();
  if (broken_) return ClientError(CR_SERVER_LOST, "mysql: the connection is broken");
  std::string text;
  if (!args.empty()) {
    auto q = Interpolate(h_, sql, args);
    // The arguments did not fit the statement; nothing was sent, so the connection stays usable.
    if (!q.ok()) return q.error();
    text = std::move(*q);
    // The view now points into the local text, which lives until the query call has returned.
    sql = text;
  }
  if (mysql_real_query(h_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return Fail();
  return base::Error();
}

// Three outcomes: a stream when there are rows, an empty pointer when the statement produces none,
// or an error. Rows are not buffered, so they must be read or closed before the next statement.
base::Result<std::unique_ptr<Stream>> Conn::StartRows(bool parse_time) {
  MYSQL_RES* res = mysql_use_result(h_);
  if (!res) {
    // A null result is ambiguous: with columns announced it means that fetching failed, with none
    // that the statement simply has no rows.
    if (mysql_field_count(h_) != 0) return Fail();
    auto s = std::make_unique<Stream>(this, nullptr, parse_time);
    s->Close();
    if (s->err) return s->err;
    return std::unique_ptr<Stream>();
  }
  return std::make_unique<Stream>(this, res, parse_time);
}

// For a statement run for its effect. If it does return rows they are discarded, and the counts
// keep their initial values.
base::Result<ExecResult> Conn::FinishExec() {
  ExecResult out;
  if (mysql_field_count(h_) != 0) {
    auto s = StartRows(false);
    if (!s.ok()) return s.error();
    if (*s) (*s)->Close();
    if (*s && (*s)->err) return (*s)->err;
    return out;
  }
  // Both values describe the current result and are overwritten when the handle moves to another,
  // so they are read before the stream is closed.
  out.rows_affected = mysql_affected_rows(h_);
  out.last_insert_id = mysql_insert_id(h_);
  Stream rest(this, nullptr, false);
  rest.Close();
  if (rest.err) return rest.err;
  return out;
}

// Meant for an idle connection: while rows are pending the socket is readable and this returns
// false. It sends nothing, so a peer that vanished silently is not noticed.
bool Conn::LooksAlive() const {
  if (broken_) return false;
  pollfd p{static_cast<int>(mysql_get_socket(h_)), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  // Between statements the server has nothing to say, so readable data, a hang-up or an error all
  // mean the connection should not be reused. Only a poll with no event counts as alive.
  return n == 0;
}

// ---- arguments ------------------------------------------------------------------

namespace {

// The end of the quoted text starting at i (one past the closing quote).
size_t SkipQuoted(std::string_view sql, size_t i, bool backslash_escapes) {
  char q = sql[i];
  for (size_t j = i + 1; j < sql.size(); ++j) {
    // A backslash hides the next character, so \' does not end the text. It has no such role
    // inside backticks or under NO_BACKSLASH_ESCAPES.
    if (sql[j] == '\\' && backslash_escapes && q != '`') {
      ++j;
    } else if (sql[j] == q) {
      // A doubled quote stands for the quote itself: in 'it''s' the scan goes on past the pair and
      // stops after the last quote.
      if (j + 1 < sql.size() && sql[j + 1] == q) {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  // Unterminated text runs to the end, so question marks in it are not taken for placeholders.
  return sql.size();
}

size_t SkipComment(std::string_view sql, size_t i) {
  if (sql[i] == '#' || sql[i] == '-') {
    // Returns the position of the newline, not past it; the caller steps over it as ordinary text.
    size_t e = sql.find('\n', i);
    return e == std::string_view::npos ? sql.size() : e;
  }
  size_t e = sql.find("*/", i + 2);
  return e == std::string_view::npos ? sql.size() : e + 2;
}

bool CommentStart(std::string_view sql, size_t i) {
  if (sql[i] == '#') return true;
  if (sql[i] == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
    // MySQL starts a comment at two dashes only if a space, a control character or the end
    // follows: "5-- 3" has a comment, "5--3" is a subtraction.
    return i + 2 == sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' ';
  }
  return sql[i] == '/' && i + 1 < sql.size() && sql[i + 1] == '*';
}

// Writes the argument as an SQL literal. Strings and times are quoted; numbers are not.
base::Error AppendArg(MYSQL* h, std::string& out, const Arg& a) {
  const auto& v = a.value();
  if (std::holds_alternative<std::monostate>(v)) {
    out += "NULL";
  } else if (auto* s = std::get_if<std::string>(&v)) {
    out += Escaped(h, *s);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&v)) {
    // SQL has no literal for infinity or NaN.
    if (!std::isfinite(*d)) return base::Error("mysql: an argument is not a finite number");
    out += base::FormatFloat(*d, 'g', -1);
  } else if (auto* t = std::get_if<base::WallTime>(&v)) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count();
    // Division rounds toward zero, so times before 1970 need one second less to keep the fraction
    // positive: -1 microsecond gives secs -1 and frac 999999, printed as 1969-12-31
    // 23:59:59.999999.
    std::time_t secs = static_cast<std::time_t>(us / 1'000'000 - (us % 1'000'000 < 0 ? 1 : 0));
    int64_t frac = us - static_cast<int64_t>(secs) * 1'000'000;
    std::tm tm{};
    // The time is written in UTC; the literal carries no zone of its own.
    gmtime_r(&secs, &tm);
    char buf[48];
    size_t n = std::strftime(buf, sizeof buf, "'%Y-%m-%d %H:%M:%S", &tm);
    out.append(buf, n);
    if (frac != 0) out += base::Sprintf(".%06d", frac);
    out += '\'';
  }
  return base::Error();
}

}  // namespace

// Puts the arguments in place of the question marks that stand outside quotes and comments: "a=?
// AND b='?'" with the argument 5 becomes "a=5 AND b='?'". Inserted text is never scanned again, so
// a question mark inside an argument is harmless.
base::Result<std::string> Interpolate(MYSQL* h, std::string_view sql, const Args& args) {
  unsigned status = 0;
  mariadb_get_infov(h, MARIADB_CONNECTION_SERVER_STATUS, &status);
  // The server reports its SQL mode in the status flags. The scan must read quotes as the server
  // will, or it could mistake where a string ends.
  bool backslash_escapes = (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
  std::string out;
  out.reserve(sql.size() + args.size() * 16);
  size_t next = 0, i = 0, copied = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(sql, i, backslash_escapes);
    } else if (CommentStart(sql, i)) {
      i = SkipComment(sql, i);
    } else if (c == '?') {
      // Stops on the first placeholder without an argument, so that the counting loop below starts
      // with it.
      if (next >= args.size()) break;
      out.append(sql.substr(copied, i - copied));
      if (auto err = AppendArg(h, out, args[next++])) return err;
      // Everything before this position is already in out; the increment skips the question mark
      // itself.
      copied = ++i;
    } else {
      ++i;
    }
  }
  size_t wanted = next;
  for (size_t j = i; j < sql.size(); ++j) {
    // Count the placeholders past the arguments for the message.
    if (sql[j] == '\'' || sql[j] == '"' || sql[j] == '`') {
      // One less, because the loop's own increment follows.
      j = SkipQuoted(sql, j, backslash_escapes) - 1;
    } else if (CommentStart(sql, j)) {
      j = SkipComment(sql, j) - 1;
    } else if (sql[j] == '?') {
      ++wanted;
    }
  }
  // "?,?,?" with one argument stops at the second mark and counts two more, giving "expected 3
  // arguments, got 1". With too many arguments the scan reaches the end and next stays below their
  // number.
  if (wanted != args.size() || next != args.size()) {
    return base::Error(base::Sprintf("sql: expected %d arguments, got %d", wanted, args.size()));
  }
  out.append(sql.substr(copied));
  return out;
}

}  // namespace detail
}  // namespace zq::platform::mysql
