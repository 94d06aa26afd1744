/*
 * Runs a local HTTP server that stands in for three Google services: the OAuth token endpoint, the
 * instance metadata server and the Cloud Monitoring v3 API. Tests script it through the setters
 * and read back counters and recorded calls, while handlers run on the server's own threads, so
 * both sides take mu_ around the shared state. A token is handed out for a valid signed JWT, a
 * matching refresh grant or a metadata request, and monitoring requests must then present it as
 * bearer. The file also supplies a transport that dials plain sockets and a generator for RSA test
 * keys.
 */
#include "tests/fakes/gcp/fake_gcp.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "base/time.h"

namespace zq::tests::fakes::gcp {
namespace {

using nlohmann::json;

// Maps the URL alphabet to the standard one and restores the padding that JWTs leave off, because
// EVP_DecodeBlock accepts only whole groups of four. Invalid input gives an empty string.
std::string Base64URLDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out((s.size() / 4) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes, so these are cut off again. "TQ" becomes "TQ==",
  // decodes to 3 bytes and, less 2 for padding, leaves the single byte "M".
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The pointer leads into the BIO's own buffer, so the text is copied and the BIO may be freed
// afterwards.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Seconds of an RFC 3339 text (fraction kept), or -1.
double Seconds(const std::string& t) {
  // Callers must test for a negative result before comparing, since -1 would otherwise pass for a
  // very early time.
  std::optional<base::WallTime> w = base::ParseRFC3339(t);
  return w ? static_cast<double>(base::UnixNano(*w)) / 1e9 : -1;
}

// The HTTP status is repeated as the code inside the body, next to the status name, in the shape
// of Google's JSON errors.
void Status(httplib::Response& res, int http, const std::string& name, const std::string& message) {
  res.status = http;
  res.set_content(json{{"error", {{"code", http}, {"message", message}, {"status", name}}}}.dump(),
                  "application/json");
}

// The quoted text after `key` in a filter.
std::string Quoted(const std::string& filter, const std::string& key) {
  // The key has to include the opening quote: with key metric.type=" the filter metric.type="a/b"
  // gives a/b. A missing key and a missing closing quote both give an empty string.
  size_t p = filter.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = filter.find('"', p);
  return e == std::string::npos ? "" : filter.substr(p, e - p);
}

}  // namespace

std::shared_ptr<const platform::http::CurlTransport> LoopbackTransport() {
  platform::http::TransportOptions o;
  o.clock = &base::RealClock();
  // The callback argument is ignored, so a dial in progress cannot be cancelled through it. On
  // success the caller receives the open descriptor and has to close it.
  o.dial = [](const std::string& address, const std::function<bool()>&) -> base::Result<int> {
    // Splitting at the last colon keeps any earlier colons in the host part.
    size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return base::Error("cannot resolve " + host);
    // Only the first address found is tried.
    int fd = socket(res->ai_family, SOCK_STREAM, 0);
    int rc = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
    // Freed only after connect, which still reads the address out of this list.
    freeaddrinfo(res);
    if (rc != 0) {
      if (fd >= 0) close(fd);
      // One text covers every failure of socket or connect, whatever the actual cause.
      return base::Error("dial tcp " + address + ": connection refused");
    }
    return fd;
  };
  return std::make_shared<platform::http::CurlTransport>(std::move(o));
}

RSAKey GenerateRSAKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so the private key comes out as unencrypted PEM.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  RSAKey out{BioText(priv), BioText(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return out;
}

FakeGoogle::FakeGoogle(std::function<int64_t()> now) : now_(std::move(now)) {
  // Routes are registered before the server thread starts, so no request can arrive ahead of its
  // handler. The captured groups in the patterns are what the handlers read through req.matches.
  server_.Post("/token", [this](const httplib::Request& q, httplib::Response& r) { HandleToken(q, r); });
  server_.Get(R"(/computeMetadata/v1/(.*))",
              [this](const httplib::Request& q, httplib::Response& r) { HandleMetadata(q, r); });
  server_.Get(R"(/v3/projects/([^/]*)/(metricDescriptors|timeSeries))",
              [this](const httplib::Request& q, httplib::Response& r) { HandleMonitoring(q, r); });
  // Binding happens here and not on the thread, so the port is known, and Url() is valid, as soon
  // as the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the fake Google");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would not end it: wait until it runs.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGoogle::~FakeGoogle() {
  // Must come first: a handler still waiting in HandleMonitoring would keep the server from
  // finishing, and join would then never return.
  HoldSeries(false);
  server_.stop();
  thread_.join();
}

std::string FakeGoogle::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
// Without a scheme, unlike Url(), for settings that take a bare host and port.
std::string FakeGoogle::MetadataHost() const { return "127.0.0.1:" + std::to_string(port_); }

// Until an email is set here, every JWT grant is refused. The key must be public PEM text, and it
// is parsed anew for each token request.
void FakeGoogle::AcceptServiceAccount(std::string email, std::string public_pem, std::string key_id) {
  std::lock_guard<std::mutex> l(mu_);
  sa_email_ = std::move(email);
  sa_public_ = std::move(public_pem);
  sa_kid_ = std::move(key_id);
}

// An empty refresh token keeps the refresh grant switched off.
void FakeGoogle::AcceptRefresh(std::string client_id, std::string client_secret, std::string refresh_token) {
  std::lock_guard<std::mutex> l(mu_);
  client_id_ = std::move(client_id);
  client_secret_ = std::move(client_secret);
  refresh_ = std::move(refresh_token);
}

// The same value is handed out and demanded as bearer, so changing it makes a token given out
// earlier fail with 401 from then on.
void FakeGoogle::SetAccessToken(std::string token, int expires_in) {
  std::lock_guard<std::mutex> l(mu_);
  access_token_ = std::move(token);
  expires_in_ = expires_in;
}

int FakeGoogle::TokenRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return token_requests_;
}

std::vector<std::string> FakeGoogle::TokenRefusals() const {
  std::lock_guard<std::mutex> l(mu_);
  return refusals_;
}

void FakeGoogle::SetMetadata(std::string project, std::string instance) {
  std::lock_guard<std::mutex> l(mu_);
  project_ = std::move(project);
  instance_ = std::move(instance);
}

int FakeGoogle::MetadataRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return metadata_requests_;
}

int FakeGoogle::MetadataWithoutHeader() const {
  std::lock_guard<std::mutex> l(mu_);
  return metadata_without_header_;
}

void FakeGoogle::AddDescriptor(Descriptor d) {
  std::lock_guard<std::mutex> l(mu_);
  descriptors_.push_back(std::move(d));
}

void FakeGoogle::SetDescriptorPageSize(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  descriptor_page_ = n;
}

void FakeGoogle::RepeatDescriptorToken(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  repeat_token_ = on;
}

// Each call adds one more series under the type, so a type may hold several, and they are answered
// in the order added.
void FakeGoogle::AddSeries(const std::string& metric_type, std::vector<FakePoint> points) {
  std::lock_guard<std::mutex> l(mu_);
  series_[metric_type].push_back(std::move(points));
}

void FakeGoogle::SetSeriesPageSize(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  series_page_ = n;
}

// Queues the same failure the given number of times. An empty kind matches both monitoring paths,
// and an empty status name sends the body as it stands instead of a built error.
void FakeGoogle::FailNext(int http_status, std::string status_name, std::string message, int times,
                          std::string body, std::string kind) {
  std::lock_guard<std::mutex> l(mu_);
  for (int i = 0; i < times; ++i) failures_.push_back({http_status, status_name, message, body, kind});
}

void FakeGoogle::HoldSeries(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  // Waiting handlers check this flag again on waking, so switching the hold on also notifies
  // without harm.
  hold_ = on;
  released_.notify_all();
}

std::vector<SeriesCall> FakeGoogle::SeriesCalls() const {
  std::lock_guard<std::mutex> l(mu_);
  return series_calls_;
}

int FakeGoogle::DescriptorRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  return descriptor_requests_;
}

int FakeGoogle::BadBearer() const {
  std::lock_guard<std::mutex> l(mu_);
  return bad_bearer_;
}

// The caller must already hold mu_. Locking here as well would deadlock, since the mutex is not
// recursive.
void FakeGoogle::GiveToken(httplib::Response& res) {
  res.set_content(json{{"access_token", access_token_}, {"expires_in", expires_in_}, {"token_type", "Bearer"}}.dump(),
                  "application/json");
}

// Called with mu_ held. Each refusal uses the comma operator to store the reason in why and return
// false in one statement. Claims are checked before the signature, so a token with several faults
// reports the first one in this order.
bool FakeGoogle::CheckJWT(const std::string& jwt, std::string& why) {
  size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  if (d1 == std::string::npos || d1 == d2) return why = "not three parts", false;
  // With exceptions turned off, parse returns a discarded value for bad JSON. An undecodable part
  // arrives as an empty string and ends up the same way.
  auto header = json::parse(Base64URLDecode(jwt.substr(0, d1)), nullptr, false);
  auto claims = json::parse(Base64URLDecode(jwt.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
  if (header.is_discarded() || claims.is_discarded()) return why = "undecodable", false;
  if (header.value("alg", "") != "RS256" || header.value("typ", "") != "JWT") return why = "header", false;
  if (header.value("kid", "") != sa_kid_) return why = "kid", false;
  if (claims.value("iss", "") != sa_email_) return why = "issuer", false;
  if (claims.value("aud", "") != TokenUrl()) return why = "audience", false;
  if (claims.value("scope", "").find("https://www.googleapis.com/auth/monitoring") == std::string::npos) {
    return why = "scope", false;
  }
  int64_t iat = claims.value("iat", int64_t{0}), exp = claims.value("exp", int64_t{0}), now = now_();
  // The lifetime must be exactly an hour, and the issue time may lie up to 300 seconds behind or
  // 60 ahead of the test's clock. At now = 1000, values from 700 to 1060 pass.
  if (exp - iat != 3600 || iat > now + 60 || iat < now - 300) return why = "times", false;

  std::string sig = Base64URLDecode(jwt.substr(d2 + 1));
  // The signature covers the first two parts exactly as sent, still encoded and with the dot
  // between them, so the decoded JSON cannot be used here.
  std::string input = jwt.substr(0, d2);
  // The BIO reads the PEM text in place, so sa_public_ must not change meanwhile, which the
  // caller's lock ensures.
  BIO* bio = BIO_new_mem_buf(sa_public_.data(), static_cast<int>(sa_public_.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return why = "no public key", false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) why = "signature";
  return ok;
}

void FakeGoogle::HandleToken(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> l(mu_);
  ++token_requests_;
  std::string grant = req.get_param_value("grant_type");
  std::string why;
  if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    if (!sa_email_.empty() && CheckJWT(req.get_param_value("assertion"), why)) return GiveToken(res);
  } else if (grant == "refresh_token") {
    if (!refresh_.empty() && req.get_param_value("client_id") == client_id_ &&
        req.get_param_value("client_secret") == client_secret_ &&
        req.get_param_value("refresh_token") == refresh_) {
      return GiveToken(res);
    }
    why = "refresh grant";
  } else {
    why = "grant type " + grant;
  }
  // The reason is kept for TokenRefusals as well as sent to the client. It stays empty when no
  // service account was set, because CheckJWT is then never run.
  refusals_.push_back(why);
  res.status = 400;
  res.set_content(json{{"error", "invalid_grant"}, {"error_description", "refused: " + why}}.dump(),
                  "application/json");
}

void FakeGoogle::HandleMetadata(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> l(mu_);
  ++metadata_requests_;
  // The metadata service demands this header, so a request without it is refused and counted
  // separately, on top of the total.
  if (req.get_header_value("Metadata-Flavor") != "Google") {
    ++metadata_without_header_;
    res.status = 403;
    return;
  }
  std::string path = req.matches[1];
  // A name that is not set falls through to 404, as on a host that cannot supply it. The token
  // path has no such condition.
  if (path == "project/project-id" && !project_.empty()) return res.set_content(project_, "application/text");
  if (path == "instance/name" && !instance_.empty()) return res.set_content(instance_, "application/text");
  if (path == "instance/service-accounts/default/token") return GiveToken(res);
  res.status = 404;
}

void FakeGoogle::HandleMonitoring(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock<std::mutex> l(mu_);
  // Judged on arrival, before any hold, so a token changed during the wait does not affect this
  // request.
  bool bearer_ok = req.get_header_value("Authorization") == "Bearer " + access_token_;
  std::string kind = req.matches[2];
  std::string filter = req.get_param_value("filter");
  std::string token = req.get_param_value("pageToken");
  if (kind == "timeSeries") {
    // Recorded before the wait, so a test can see that the request arrived while it is still being
    // held.
    series_calls_.push_back({filter, req.get_param_value("interval.startTime"),
                             req.get_param_value("interval.endTime"), token, bearer_ok});
    // Waiting releases mu_, which lets the test call HoldSeries(false) and lets other requests
    // proceed.
    released_.wait(l, [&] { return !hold_; });
  } else {
    ++descriptor_requests_;
  }
  // Comes before the scripted failures, so a request with a bad token does not use one up.
  if (!bearer_ok) {
    ++bad_bearer_;
    return Status(res, 401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");
  }
  // Takes the oldest failure that fits this path and leaves those meant for the other path in the
  // queue.
  auto failure = std::find_if(failures_.begin(), failures_.end(),
                              [&](const Failure& f) { return f.kind.empty() || f.kind == kind; });
  if (failure != failures_.end()) {
    // Copied first, because erase invalidates the iterator.
    Failure f = *failure;
    failures_.erase(failure);
    if (f.name.empty()) {
      res.status = f.status;
      res.set_content(f.body, "application/json");
      return;
    }
    return Status(res, f.status, f.name, f.message);
  }
  // Page tokens are plain decimal offsets into the list. With 5 matches and a page size of 2, the
  // replies carry "2", then "4", then no token.
  size_t from = token.empty() ? 0 : std::stoul(token);
  json page = json::object();
  if (kind == "metricDescriptors") {
    // A filter without starts_with gives an empty prefix, which matches every descriptor.
    std::string prefix = Quoted(filter, "starts_with(\"");
    std::vector<Descriptor> match;
    for (const auto& d : descriptors_) {
      if (d.type.rfind(prefix, 0) == 0) match.push_back(d);
    }
    json list = json::array();
    for (size_t i = from; i < match.size() && i < from + descriptor_page_; ++i) {
      json d = {{"type", match[i].type}, {"unit", match[i].unit}};
      if (!match[i].value_type.empty()) d["valueType"] = match[i].value_type;
      if (!match[i].metric_kind.empty()) d["metricKind"] = match[i].metric_kind;
      list.push_back(d);
    }
    if (!list.empty()) page["metricDescriptors"] = list;
    // Sends the client back to the start each time, for testing how it copes with a token that
    // never ends.
    if (repeat_token_) {
      page["nextPageToken"] = "0";
    } else if (from + descriptor_page_ < match.size()) {
      page["nextPageToken"] = std::to_string(from + descriptor_page_);
    }
  } else {
    double lo = Seconds(req.get_param_value("interval.startTime"));
    double hi = Seconds(req.get_param_value("interval.endTime"));
    auto it = series_.find(Quoted(filter, "metric.type=\""));
    json list = json::array();
    // An unknown metric type counts as zero series, so the loop below never touches the end
    // iterator.
    size_t n = it == series_.end() ? 0 : it->second.size();
    // The offset counts scripted series before the interval is applied. A page can therefore come
    // out short, or without any series, and still carry a token for the next one.
    for (size_t i = from; i < n && i < from + series_page_; ++i) {
      json pts = json::array();
      for (const auto& p : it->second[i]) {
        double end = Seconds(p.end);
        // Both ends of the interval are inclusive. A point whose end time cannot be parsed skips
        // this test and is sent as written, which lets tests script malformed times.
        if (end >= 0 && (end < lo || end > hi)) continue;
        json interval = {{"endTime", p.end}};
        if (!p.start.empty()) interval["startTime"] = p.start;
        pts.push_back({{"interval", interval}, {"value", p.value}});
      }
      // As the service does, a series with nothing in the interval is left
      // out; one scripted without points is answered as such.
      if (pts.empty() && !it->second[i].empty()) continue;
      json s = {{"metric", {{"type", it->first}}}};
      if (!pts.empty()) s["points"] = pts;
      list.push_back(s);
    }
    if (!list.empty()) page["timeSeries"] = list;
    if (from + series_page_ < n) page["nextPageToken"] = std::to_string(from + series_page_);
  }
  res.set_content(page.dump(), "application/json");
}

}  // namespace zq::tests::fakes::gcp
