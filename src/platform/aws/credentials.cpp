/*
 * Finds AWS keys by asking a series of providers, each of which returns either a set of
 * credentials or an error saying why it has none. The environment and shared-file providers work
 * from local data, while the container and instance-role ones send requests and share one JSON
 * decoder. A chain asks its links in order and stops at the first success, and a cache around the
 * chain decides when to ask again. The cached credentials are the only state that changes between
 * calls, and a mutex guards them.
 */
#include "platform/aws/credentials.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time.h"

namespace zq::platform::aws {
namespace {

using namespace std::chrono_literals;

class EnvironmentProvider : public CredentialsProvider {
 public:
  explicit EnvironmentProvider(Getenv env) : env_(std::move(env)) {}
  base::Result<Credentials> Retrieve() override {
    Credentials c;
    c.access_key_id = EnvValue(env_, "AWS_ACCESS_KEY_ID");
    // The id and the secret fall back separately, so an id from AWS_ACCESS_KEY_ID can be paired
    // with a secret from AWS_SECRET_KEY.
    if (c.access_key_id.empty()) c.access_key_id = EnvValue(env_, "AWS_ACCESS_KEY");
    c.secret_access_key = EnvValue(env_, "AWS_SECRET_ACCESS_KEY");
    if (c.secret_access_key.empty()) c.secret_access_key = EnvValue(env_, "AWS_SECRET_KEY");
    c.session_token = EnvValue(env_, "AWS_SESSION_TOKEN");
    c.provider = "environment";
    // Half a pair counts as a failure, which lets ChainProvider move on to its next link.
    if (c.access_key_id.empty()) return base::Error("environment: AWS_ACCESS_KEY_ID not set");
    if (c.secret_access_key.empty()) return base::Error("environment: AWS_SECRET_ACCESS_KEY not set");
    return c;
  }

 private:
  Getenv env_;
};

// Works on its own copy of the parsed files, so edits made on disk after construction are not seen
// by Retrieve.
class SharedFileProvider : public CredentialsProvider {
 public:
  SharedFileProvider(SharedFiles files, std::string profile) : files_(std::move(files)), profile_(std::move(profile)) {}
  base::Result<Credentials> Retrieve() override {
    // The credentials file first, then the config file, each as a whole.
    for (const auto* m : {&files_.credentials, &files_.config}) {
      auto p = m->find(profile_);
      if (p == m->end()) continue;
      auto get = [&](const char* k) {
        auto it = p->second.find(k);
        return it == p->second.end() ? std::string() : it->second;
      };
      Credentials c;
      c.access_key_id = get("aws_access_key_id");
      c.secret_access_key = get("aws_secret_access_key");
      c.session_token = get("aws_session_token");
      c.provider = "shared file";
      // An incomplete entry is passed over, not topped up from the other file: an id in one and a
      // secret in the other are never combined.
      if (c.valid()) return c;
    }
    return base::Error(base::Sprintf("shared files: no keys for profile %q", profile_));
  }

 private:
  SharedFiles files_;
  std::string profile_;
};

// Parses the JSON of the container and instance-role endpoints.
base::Result<Credentials> CredentialsFromJson(std::string_view body, const std::string& provider) {
  // With exceptions turned off, malformed text gives a discarded value, so a bad reply becomes an
  // ordinary error.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error(provider + ": reply is not a JSON object");
  // A member that is missing or not a string reads as empty; calling get<std::string>() on a
  // number or null would throw.
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string code = text("Code");
  // A reply without Code is accepted; only a non-empty value other than "Success" is a refusal.
  if (!code.empty() && code != "Success") return base::Error(base::Sprintf("%s: code %q", provider, code));
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("Token");
  c.provider = provider;
  std::string exp = text("Expiration");
  if (!exp.empty()) {
    c.expires = ParseTimestamp(exp);
    // An unreadable expiry must fail here: left unset, it would make CachedProvider treat the keys
    // as never expiring.
    if (!c.expires) return base::Error(base::Sprintf("%s: bad expiration %q", provider, exp));
  }
  if (!c.valid()) return base::Error(provider + ": reply without keys");
  return c;
}

bool PlainHttpAllowed(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (base::ToLower(h) == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    uint32_t ip = ntohl(a4.s_addr);
    // 127.0.0.0/8, and the container agents' addresses on ECS and EKS.
    return (ip >> 24) == 127 || h == "169.254.170.2" || h == "169.254.170.23";
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    in6_addr eks{};
    inet_pton(AF_INET6, "fd00:ec2::23", &eks);
    return std::memcmp(&a6, &loop, sizeof a6) == 0 || std::memcmp(&a6, &eks, sizeof a6) == 0;
  }
  return false;
}

class ContainerProvider : public CredentialsProvider {
 public:
  ContainerProvider(Getenv env, std::shared_ptr<http::Client> http) : env_(std::move(env)), http_(std::move(http)) {}
  base::Result<Credentials> Retrieve() override {
    const std::string name = "container credentials";
    std::string url;
    std::string relative = EnvValue(env_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    std::string full = EnvValue(env_, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
    // The relative URI wins when both variables are set. With neither set the method returns
    // before any request, so outside a container this link costs no waiting.
    if (!relative.empty()) {
      if (!relative.starts_with("/")) relative = "/" + relative;
      url = "http://169.254.170.2" + relative;
    } else if (!full.empty()) {
      auto parts = SplitUrl(full);
      if (!parts.ok()) return parts.error().Wrap(name);
      // The check comes before the token is read and before anything is sent; an https URL may
      // name any host.
      if (parts->scheme == "http" && !PlainHttpAllowed(parts->host)) {
        return base::Error(name + ": plain http is only allowed to a loopback or container agent address");
      }
      url = full;
    } else {
      return base::Error(name + ": AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI not set");
    }

    http::Request req;
    req.url = url;
    req.connect_timeout = 2s;
    req.timeout = 5s;
    req.max_body_bytes = 64 * 1024;
    std::string auth;
    std::string token_file = EnvValue(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    // The file is read again on every call, so a replaced token is picked up at the next refresh.
    // It takes precedence over the variable, and an unreadable file is an error, not a reason to
    // fall back.
    if (!token_file.empty()) {
      std::ifstream in(token_file, std::ios::binary);
      if (!in) return base::Error(base::Sprintf("%s: cannot read %s: %s", name, token_file, std::strerror(errno)));
      std::ostringstream ss;
      ss << in.rdbuf();
      // Token files often end in a newline, which must not get into a header value.
      auth = std::string(base::TrimSpace(ss.str()));
    } else {
      auth = EnvValue(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto r = http_->Do(req);
    if (!r.ok()) return r.error().Wrap(name);
    if (r->status != 200) return base::Error(base::Sprintf("%s: status %d", name, r->status));
    return CredentialsFromJson(r->body, name);
  }

 private:
  Getenv env_;
  std::shared_ptr<http::Client> http_;
};

// Needs two metadata reads: the first lists the role name, the second fetches that role's keys.
class InstanceRoleProvider : public CredentialsProvider {
 public:
  explicit InstanceRoleProvider(std::shared_ptr<ImdsClient> imds) : imds_(std::move(imds)) {}
  base::Result<Credentials> Retrieve() override {
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    auto roles = imds_->Get(base);
    if (!roles.ok()) return roles.error().Wrap("instance role");
    // Only the first line counts, so a listing of "web\nbatch" selects "web".
    std::string role(base::TrimSpace(base::Split(*roles, "\n").front()));
    if (role.empty()) return base::Error("instance role: no role attached to the instance");
    // The name is appended to the request path, where any of these characters would make it
    // address something else.
    if (role.find_first_of("/?#") != std::string::npos) return base::Error("instance role: bad role name");
    auto body = imds_->Get(base + role);
    if (!body.ok()) return body.error().Wrap("instance role");
    return CredentialsFromJson(*body, "instance role");
  }

 private:
  std::shared_ptr<ImdsClient> imds_;
};

// Links after the first success are not asked, so their order sets both precedence and cost. Each
// failure text is kept, since the final error has to explain every link.
class ChainProvider : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<std::unique_ptr<CredentialsProvider>> links) : links_(std::move(links)) {}
  base::Result<Credentials> Retrieve() override {
    std::vector<std::string> failures;
    for (auto& l : links_) {
      auto c = l->Retrieve();
      if (c.ok()) return c;
      failures.push_back(c.error().text());
    }
    return base::Error("no AWS credentials found: " + base::Join(failures, "; "));
  }

 private:
  std::vector<std::unique_ptr<CredentialsProvider>> links_;
};

class CachedProvider : public CredentialsProvider {
 public:
  CachedProvider(std::unique_ptr<CredentialsProvider> inner, NowFunc now, std::chrono::seconds window)
      : inner_(std::move(inner)), now_(std::move(now)), window_(window) {}
  base::Result<Credentials> Retrieve() override {
    // Held during the refresh as well, so callers arriving together wait for one retrieval and
    // then share its result.
    std::lock_guard<std::mutex> lock(mu_);
    auto now = now_();
    // Credentials without an expiry are kept for the life of this object. For ones expiring at
    // 12:00 with a 5 minute window, calls before 11:55 are answered from the cache and calls from
    // 11:55 on try a refresh.
    if (cached_ && (!cached_->expires || now < *cached_->expires - window_)) return *cached_;
    auto fresh = inner_->Retrieve();
    if (fresh.ok()) {
      cached_ = *fresh;
      return fresh;
    }
    // Reached only after a failed refresh: in the example above, a failure at 11:57 still returns
    // the old keys, and the next call tries again. From 12:00 on they are dropped and the caller
    // gets the error.
    if (cached_ && cached_->expires && now < *cached_->expires) return *cached_;
    cached_.reset();
    return fresh;
  }

 private:
  std::unique_ptr<CredentialsProvider> inner_;
  NowFunc now_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::optional<Credentials> cached_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<CredentialsProvider> EnvironmentCredentials(Getenv env) {
  return std::make_unique<EnvironmentProvider>(std::move(env));
}
std::unique_ptr<CredentialsProvider> SharedFileCredentials(SharedFiles files, std::string profile) {
  return std::make_unique<SharedFileProvider>(std::move(files), std::move(profile));
}
std::unique_ptr<CredentialsProvider> ContainerCredentials(Getenv env, std::shared_ptr<http::Client> http) {
  return std::make_unique<ContainerProvider>(std::move(env), std::move(http));
}
std::unique_ptr<CredentialsProvider> InstanceRoleCredentials(std::shared_ptr<ImdsClient> imds) {
  return std::make_unique<InstanceRoleProvider>(std::move(imds));
}
std::unique_ptr<CredentialsProvider> CredentialsChain(std::vector<std::unique_ptr<CredentialsProvider>> links) {
  return std::make_unique<ChainProvider>(std::move(links));
}
std::shared_ptr<CredentialsProvider> CachedCredentials(std::unique_ptr<CredentialsProvider> inner, NowFunc now,
                                                       std::chrono::seconds window) {
  return std::make_shared<CachedProvider>(std::move(inner), std::move(now), window);
}

// The local sources come first, so the network is used only when they hold no keys. The cache
// wraps the whole chain, so each refresh starts again at the environment and may end at a
// different link. The profile name is settled here, once.
std::shared_ptr<CredentialsProvider> DefaultCredentialsChain(const Getenv& env, const SharedFiles& files,
                                                             std::shared_ptr<http::Client> http,
                                                             std::shared_ptr<ImdsClient> imds, NowFunc now) {
  std::vector<std::unique_ptr<CredentialsProvider>> links;
  links.push_back(EnvironmentCredentials(env));
  links.push_back(SharedFileCredentials(files, ProfileName(env)));
  links.push_back(ContainerCredentials(env, std::move(http)));
  links.push_back(InstanceRoleCredentials(std::move(imds)));
  return CachedCredentials(CredentialsChain(std::move(links)), std::move(now));
}

// Blanks around the text are ignored, and a fraction is cut off, not rounded:
// "2024-01-02T03:04:05.9Z" gives 03:04:05.
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  std::optional<base::WallTime> t = base::ParseRFC3339(base::TrimSpace(text));
  if (!t) return std::nullopt;
  // Expiry times count in whole seconds.
  return std::chrono::time_point_cast<std::chrono::seconds>(*t);
}

}  // namespace zq::platform::aws
