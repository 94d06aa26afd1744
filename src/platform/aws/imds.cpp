/*
 * Reads instance metadata in two steps: a PUT obtains a session token, and GETs then carry it in a
 * header. The token is shared by all callers under a mutex and renewed before it runs out or after
 * a 401.
 */
#include "platform/aws/imds.h"

#include "base/text.h"

namespace zq::platform::aws {
namespace {

using namespace std::chrono_literals;

constexpr int kTokenTtlSeconds = 21600;
constexpr auto kTokenMargin = 60s;

}  // namespace

http::Request ImdsClient::MetadataRequest(std::string method, std::string url) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = connect_timeout_;
  r.timeout = timeout_;
  r.max_body_bytes = 64 * 1024;
  return r;
}

ImdsClient::ImdsClient(const Getenv& env, std::shared_ptr<http::Client> http, NowFunc now)
    : http_(std::move(http)), now_(std::move(now)) {
  endpoint_ = EnvValue(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint_.empty()) {
    endpoint_ = base::ToLower(EnvValue(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")) == "ipv6"
                    ? "http://[fd00:ec2::254]"
                    : "http://169.254.169.254";
  }
  while (endpoint_.ends_with("/")) endpoint_.pop_back();
  disabled_ = base::ToLower(EnvValue(env, "AWS_EC2_METADATA_DISABLED")) == "true";
}

// Holds the lock during the PUT, so simultaneous callers share one new token. A failed request
// leaves the stored token as it was.
base::Result<std::string> ImdsClient::Token() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  // A token taken at 12:00:00 lasts 21600 s, until 18:00:00, and is reused only before 17:59:00;
  // the margin keeps it from lapsing while a request is under way.
  if (!token_.empty() && now + kTokenMargin < token_until_) return token_;
  http::Request req = MetadataRequest("PUT", endpoint_ + "/latest/api/token");
  req.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTtlSeconds)});
  auto r = http_->Do(req);
  if (!r.ok()) return r.error().Wrap("instance metadata token");
  if (r->status != 200) return base::Error(base::Sprintf("instance metadata token: status %d", r->status));
  std::string token(base::TrimSpace(r->body));
  if (token.empty()) return base::Error("instance metadata token: empty reply");
  token_ = token;
  // Counted from the time before the request, so a slow reply cannot make the token seem to last
  // longer than it does.
  token_until_ = now + std::chrono::seconds(kTokenTtlSeconds);
  return token;
}

base::Result<std::string> ImdsClient::Get(std::string_view path) {
  if (disabled_) return base::Error("instance metadata is disabled (AWS_EC2_METADATA_DISABLED)");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = Token();
    if (!token.ok()) return token.error();
    http::Request req = MetadataRequest("GET", endpoint_ + std::string(path));
    req.headers.push_back({"X-aws-ec2-metadata-token", *token});
    auto r = http_->Do(req);
    if (!r.ok()) return r.error().Wrap("instance metadata");
    // Only the first 401 leads to a retry; a second one is reported as a status error below. The
    // lock ends with this block, as it must: Token() takes the same non-recursive mutex on the
    // next round.
    if (r->status == 401 && attempt == 0) {
      // The token was revoked or expired early: take a fresh one once.
      std::lock_guard<std::mutex> lock(mu_);
      token_.clear();
      continue;
    }
    if (r->status != 200) return base::Error(base::Sprintf("instance metadata %s: status %d", path, r->status));
    return std::move(r->body);
  }
  return base::Error(base::Sprintf("instance metadata %s: token refused", path));
}

}  // namespace zq::platform::aws
