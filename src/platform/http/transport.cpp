#include "platform/http/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/text.h"

namespace zq::platform::http {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  if (curl_slist* n = curl_slist_append(list.get(), line.c_str())) {
    list.release();
    list.reset(n);
  }
}

// Scheme, host and port of a URL as curl reads it.
struct Target {
  std::string scheme;
  std::string host;  // IPv6 in brackets
  std::string port;
  std::string address() const { return host + ":" + port; }
  bool literal() const {
    std::string h = host;
    if (h.size() > 1 && h.front() == '[') h = h.substr(1, h.size() - 2);
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
  }
};

std::optional<Target> ParseTarget(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Target> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    Target t{base::ToLower(scheme), host, port};
    if (t.host.find(':') != std::string::npos && t.host.front() != '[') t.host = "[" + t.host + "]";
    out = t;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// curl keeps connections in the handle; one made under another transport's
// policy (another dialer, another proxy) must not be reused under ours.
std::mutex last_user_mu;
std::unordered_map<CURL*, uint64_t>& LastUser() {
  static auto* m = new std::unordered_map<CURL*, uint64_t>();
  return *m;
}

std::atomic<uint64_t> next_id{1};

CURLcode SslCtx(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<const RootSet*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->store());
  return CURLE_OK;
}

// curl 7.88 ignores CURL_SOCKOPT_ALREADY_CONNECTED and calls connect() on
// the socket it is given, which fails on a connected one. So curl gets a
// fresh socket and an address where its connect() stays pending: a loopback
// listener whose accept queue is kept full drops every SYN. Once curl has
// started that connect, the next progress callback puts our connected socket
// in place of curl's (dup2), and curl finds it connected. The placeholder
// connection never leaves the host and never completes.
struct Tarpit {
  sockaddr_in addr{};
  bool ok = false;
};

const Tarpit& TheTarpit() {
  static const Tarpit* t = [] {
    auto* tp = new Tarpit();
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tp->addr.sin_family = AF_INET;
    tp->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof tp->addr;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&tp->addr), len) != 0 || ::listen(ls, 0) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&tp->addr), &len) != 0) {
      return tp;
    }
    // One connection that is never accepted fills the queue of length 0.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tp->ok = filler >= 0 && ::connect(filler, reinterpret_cast<sockaddr*>(&tp->addr), len) == 0;
    return tp;  // both sockets live as long as the process
  }();
  return *t;
}

}  // namespace

// ---- RootSet ----------------------------------------------------------------

base::Result<std::shared_ptr<const RootSet>> RootSet::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = X509_STORE_new();
  size_t count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Other blocks, and certificates that do not parse, are skipped.
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store, cert) == 1) count++;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  if (count == 0) {
    X509_STORE_free(store);
    return base::Error("no certificate found in the PEM text");
  }
  return std::shared_ptr<const RootSet>(new RootSet(store, count));
}

RootSet::~RootSet() { X509_STORE_free(store_); }

// ---- CurlTransport ----------------------------------------------------------

struct CurlTransport::Exchange {
  const CurlTransport* owner = nullptr;
  const Request* request = nullptr;
  base::Clock* clock = nullptr;
  CURL* easy = nullptr;
  base::MonoTime start;
  base::Duration limit{0};
  std::string dial_target;
  bool via_proxy = false;
  bool tls_expected = false;
  curl_off_t upload_size = 0;
  std::shared_ptr<const RootSet> roots;

  std::atomic<bool> canceled{false};
  // The rest only on the exchange's own thread.
  bool limit_hit = false;
  std::optional<base::MonoTime> dialed_at;
  std::optional<base::MonoTime> written_at;
  enum class Fault { kNone, kTLS, kHeader } fault = Fault::kNone;
  std::string dial_error;
  // Our connected socket, waiting to replace curl's placeholder socket.
  int swap_ours = -1;
  int swap_curls = -1;

  void Swap() {
    if (swap_ours < 0) return;
    // Only once curl's connect() is under way: swapping earlier would make
    // that connect() fail on our connected socket.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(swap_curls, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_SYN_SENT) return;
    while (::dup2(swap_ours, swap_curls) < 0 && (errno == EINTR || errno == EBUSY)) {
    }
    ::close(swap_ours);
    // curl made its own socket non-blocking; the file now behind that
    // descriptor is ours and must be too.
    int flags = ::fcntl(swap_curls, F_GETFL);
    if (flags >= 0) ::fcntl(swap_curls, F_SETFL, flags | O_NONBLOCK);
    swap_ours = swap_curls = -1;
  }

  // Cancelled, or over the request's limit, which cancels it.
  bool Interrupted() {
    if (canceled.load()) return true;
    if (limit.count() > 0 && !limit_hit && clock->Monotonic() - start >= limit) {
      limit_hit = true;
      owner->CancelRequest(*request);
      canceled = true;
    }
    return canceled.load();
  }

  static curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN || x->Interrupted() || x->swap_ours >= 0) return CURL_SOCKET_BAD;
    const Tarpit& tarpit = TheTarpit();
    if (!tarpit.ok) {
      x->dial_error = "cannot set up the connection hand-over";
      return CURL_SOCKET_BAD;
    }
    auto fd = x->owner->options_.dial(x->dial_target, [x] { return x->Interrupted(); });
    if (!fd.ok()) {
      x->dial_error = fd.error().text();
      return CURL_SOCKET_BAD;
    }
    x->dialed_at = x->clock->Monotonic();
    int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (placeholder < 0) {
      ::close(*fd);
      x->dial_error = "cannot set up the connection hand-over";
      return CURL_SOCKET_BAD;
    }
    address->family = AF_INET;
    address->socktype = SOCK_STREAM;
    address->protocol = IPPROTO_TCP;
    address->addrlen = sizeof tarpit.addr;
    std::memcpy(&address->addr, &tarpit.addr, sizeof tarpit.addr);
    x->swap_ours = *fd;
    x->swap_curls = placeholder;
    return placeholder;
  }

  static int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(clientp);
    x->Swap();
    if (x->Interrupted()) return 1;
    const TransportOptions& o = x->owner->options_;
    base::MonoTime now = x->clock->Monotonic();
    curl_off_t pre = 0;
    curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre == 0) {
      // Connected by us but not yet ready to send: the TLS handshake (and
      // the tunnel through a proxy) is under way.
      if (o.tls_handshake_timeout.count() > 0 && x->tls_expected && x->dialed_at &&
          now - *x->dialed_at >= o.tls_handshake_timeout) {
        x->fault = Fault::kTLS;
        return 1;
      }
      return 0;
    }
    if (o.response_header_timeout.count() > 0) {
      long code = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      curl_off_t sent = 0;
      curl_easy_getinfo(x->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      if (code == 0 && sent >= x->upload_size) {
        if (!x->written_at) x->written_at = now;
        if (now - *x->written_at >= o.response_header_timeout) {
          x->fault = Fault::kHeader;
          return 1;
        }
      }
    }
    return 0;
  }
};

CurlTransport::CurlTransport(TransportOptions options)
    : options_(std::move(options)), id_(next_id++), tls_(options_.tls) {
  GlobalInit();
}

CurlTransport::~CurlTransport() = default;

std::optional<TLSConfig> CurlTransport::tls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tls_;
}

void CurlTransport::SetTLS(std::optional<TLSConfig> tls) const {
  std::lock_guard<std::mutex> lock(mu_);
  tls_ = std::move(tls);
}

base::Error CurlTransport::Apply(CURL* easy, const Request& request) const {
  if (!options_.dial) return base::Error("transport without a dialer");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The request's limit is kept by the exchange itself (see Perform).
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  if (options_.idle_timeout.count() > 0) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(options_.idle_timeout).count();
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(secs));
  }
  if (options_.max_idle_conns_per_host > 0) curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, options_.max_idle_conns_per_host);
  if (request.method != "HEAD" && !FindHeader(request.headers, "Accept-Encoding")) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  std::optional<TLSConfig> tls = this->tls();
  if (tls && tls->insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (tls && tls->roots) {
    // Our own root set goes in at the handshake; curl loads no bundle.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  return base::Error();
}

CURLcode CurlTransport::Perform(CURL* easy, const Request& request, std::string* error) const {
  Exchange x;
  x.owner = this;
  x.request = &request;
  x.easy = easy;
  x.clock = options_.clock ? options_.clock : &base::DefaultClock();
  x.start = x.clock->Monotonic();
  x.limit = request.timeout;
  if (!(request.method == "GET" && request.body.empty()) && request.method != "HEAD") {
    x.upload_size = static_cast<curl_off_t>(request.body.size());
  }

  std::optional<Target> dest = ParseTarget(request.url);
  if (!dest || (dest->scheme != "http" && dest->scheme != "https")) {
    *error = "unsupported URL";
    return CURLE_URL_MALFORMAT;
  }
  x.tls_expected = dest->scheme == "https";
  x.dial_target = dest->address();
  Slist resolve;
  // curl must not look names up: every name it would resolve is pinned to a
  // placeholder address, and the dial function, given the name, connects.
  auto pin = [&](const Target& t) {
    if (!t.literal()) Append(resolve, t.host + ":" + t.port + ":127.0.0.1");
  };
  pin(*dest);

  // Only the proxy function decides: curl's own exclusion list, which it
  // would read from NO_PROXY / no_proxy, is empty on every request.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  ProxyChoice proxy = options_.proxy ? options_.proxy(request) : ProxyChoice{};
  if (!proxy.error.empty()) {
    *error = proxy.error;
    return CURLE_COULDNT_RESOLVE_PROXY;
  }
  if (!proxy.url.empty()) {
    std::optional<Target> p = ParseTarget(proxy.url);
    if (!p || (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5")) {
      *error = "unsupported proxy scheme";
      return CURLE_UNSUPPORTED_PROTOCOL;
    }
    x.via_proxy = true;
    x.dial_target = p->address();
    x.tls_expected = x.tls_expected || p->scheme == "https";
    pin(*p);
    // A SOCKS proxy is asked to resolve the destination's name itself.
    std::string scheme = p->scheme == "socks5" ? "socks5h" : p->scheme;
    curl_easy_setopt(easy, CURLOPT_PROXY, (scheme + "://" + p->address()).c_str());
    if (!proxy.user.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
      if (scheme != "socks5h") curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  } else {
    // "" also keeps curl from reading proxy variables of its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::Progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
  if (std::optional<TLSConfig> tls = this->tls(); tls && tls->roots) {
    x.roots = tls->roots;
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SslCtx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, x.roots.get());
  }
  {
    std::lock_guard<std::mutex> lock(last_user_mu);
    uint64_t& last = LastUser()[easy];
    if (last != 0 && last != id_) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    last = id_;
  }

  std::multimap<const Request*, Exchange*>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = inflight_.emplace(&request, &x);
  }
  CURLcode rc = curl_easy_perform(easy);
  if (x.swap_ours >= 0) ::close(x.swap_ours);  // the exchange ended before the hand-over
  {
    std::lock_guard<std::mutex> lock(mu_);
    inflight_.erase(entry);
  }

  // Nothing of this frame may stay behind in the handle.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);

  if (rc != CURLE_OK) {
    if (x.canceled.load()) {
      *error = x.limit_hit ? base::Sprintf("request canceled (time limit %v exceeded)", x.limit) : "request canceled";
    } else if (x.fault == Exchange::Fault::kTLS) {
      *error = "TLS handshake timeout";
    } else if (x.fault == Exchange::Fault::kHeader) {
      *error = "timeout awaiting response headers";
    } else if (!x.dial_error.empty()) {
      *error = x.via_proxy ? "proxyconnect tcp: " + x.dial_error : x.dial_error;
    }
  }
  return rc;
}

void CurlTransport::CancelRequest(const Request& request) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto [begin, end] = inflight_.equal_range(&request);
  for (auto it = begin; it != end; ++it) it->second->canceled = true;
}

}  // namespace zq::platform::http
