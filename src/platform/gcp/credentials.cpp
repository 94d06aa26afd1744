/*
 * Finds Google credentials and turns them into OAuth2 access tokens. FindDefaultCredentials tries
 * the file named in the environment, then gcloud's application-default file, then the metadata
 * server; for a file, CredentialsFromJSON picks the fetcher by the "type" field. The resulting
 * TokenSource owns that fetcher and caches its last token under a mutex, so the network is used
 * only when the token is missing or close to its expiry. The two file-based fetchers post a form
 * and the metadata one sends a plain request, but their answers all end in ParseTokenAnswer.
 */
#include "platform/gcp/credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/text.h"
#include "platform/gcp/status.h"

namespace zq::platform::gcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kJWTBearerGrant[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// 1 MiB. ReadFile accepts a file of exactly this size and refuses anything larger.
constexpr size_t kMaxCredentialsFile = 1 << 20;
constexpr size_t kMaxTokenAnswer = 64 * 1024;
constexpr auto kTokenRequestLimit = 30s;

// A missing member and one that is not a string both give an empty string, so callers test for
// empty and cannot tell the two apart.
std::string Field(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Whether a token endpoint may be sent secrets: https anywhere, http only to
// this host.
bool SafeTokenURI(std::string_view uri) {
  if (uri.starts_with("https://")) return true;
  if (!uri.starts_with("http://")) return false;
  std::string_view rest = uri.substr(7);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) && (rest.size() == host.size() || rest[host.size()] == ':' ||
                                   rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The access token of an OAuth2 token answer. Error texts carry the
// endpoint's own "error" and "error_description", never the request.
base::Result<Token> ParseTokenAnswer(const http::Response& r, const std::string& uri, base::Clock& clock) {
  // The false turns exceptions off: a body that is not JSON, such as an HTML error page, becomes a
  // discarded value and the status can still be reported below.
  auto j = json::parse(r.body, nullptr, false);
  if (r.status != 200) {
    std::string why;
    if (!j.is_discarded() && j.is_object()) {
      why = Field(j, "error");
      std::string desc = Field(j, "error_description");
      // An error of invalid_grant with the description Bad Request reads "invalid_grant: Bad
      // Request". The cut at 256 bytes keeps a long description from flooding the message.
      if (!desc.empty()) why += (why.empty() ? "" : ": ") + desc.substr(0, 256);
    }
    // Token endpoints answer 400 to a rejected grant, so 400 counts as an authentication failure
    // just like 401. Other statuses take the general mapping.
    return StatusError(r.status == 401 || r.status == 400 ? kUnauthenticated : CodeFromHTTPStatus(r.status),
                       base::Sprintf("oauth2: cannot fetch token from %s: status %d%s", uri, r.status,
                                     why.empty() ? "" : " (" + why + ")"));
  }
  if (j.is_discarded() || !j.is_object()) {
    return StatusError(kUnauthenticated, base::Sprintf("oauth2: malformed token answer from %s", uri));
  }
  Token t;
  t.access_token = Field(j, "access_token");
  if (t.access_token.empty()) {
    return StatusError(kUnauthenticated, base::Sprintf("oauth2: token answer from %s holds no access_token", uri));
  }
  auto e = j.find("expires_in");
  // Without a positive expires_in the expiry keeps its default value, which TokenSource::Token
  // reads as a token without a known end. Fractions are cut off, so 3599.9 counts as 3599 seconds.
  if (e != j.end() && e->is_number() && e->get<double>() > 0) {
    t.expiry = clock.Now() + std::chrono::seconds(static_cast<int64_t>(e->get<double>()));
  }
  return t;
}

// Shared by both file-based fetchers. The form holds secrets, so it travels only in the body, and
// just the uri is handed on for use in error texts. A transport failure returns before any answer
// is parsed.
base::Result<Token> PostForm(const CredentialsEnv& env, const base::Context& ctx, const std::string& uri,
                             const std::string& form) {
  http::Request req;
  req.method = "POST";
  req.url = uri;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = form;
  req.timeout = kTokenRequestLimit;
  req.max_body_bytes = kMaxTokenAnswer;
  auto r = env.rest->Do(ctx, req);
  if (!r.ok()) return r.error().Wrap("oauth2: cannot fetch token");
  return ParseTokenAnswer(*r, uri, env.rest->clock());
}

class ServiceAccountFetcher final : public TokenFetcher {
 public:
  ServiceAccountFetcher(CredentialsEnv env, std::string email, std::string key, std::string key_id,
                        std::string token_uri)
      : env_(std::move(env)),
        email_(std::move(email)),
        key_(std::move(key)),
        key_id_(std::move(key_id)),
        token_uri_(std::move(token_uri)) {}

  // Signs a new JWT for each fetch, since iat and exp tie it to the current time. With now at
  // 1704164645, exp is 1704168245, one hour later, which is the longest lifetime Google accepts.
  // The audience must be the token endpoint that the form is posted to.
  base::Result<Token> Fetch(const base::Context& ctx) override {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env_.rest->clock().Now().time_since_epoch()).count();
    json claims = {{"iss", email_}, {"scope", kMonitoringReadScope}, {"aud", token_uri_},
                   {"iat", now},    {"exp", now + 3600}};
    auto jwt = SignJWT(key_, key_id_, claims.dump());
    if (!jwt.ok()) return jwt.error();
    return PostForm(env_, ctx, token_uri_,
                    "grant_type=" + base::QueryEscape(kJWTBearerGrant) + "&assertion=" + base::QueryEscape(*jwt));
  }

 private:
  CredentialsEnv env_;
  std::string email_, key_, key_id_, token_uri_;
};

class RefreshTokenFetcher final : public TokenFetcher {
 public:
  RefreshTokenFetcher(CredentialsEnv env, std::string client_id, std::string client_secret, std::string refresh,
                      std::string token_uri)
      : env_(std::move(env)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_(std::move(refresh)),
        token_uri_(std::move(token_uri)) {}

  base::Result<Token> Fetch(const base::Context& ctx) override {
    // Each value is escaped because a plus sign, an ampersand or an equals sign inside a secret
    // would otherwise change how the form is split and decoded.
    return PostForm(env_, ctx, token_uri_,
                    "grant_type=refresh_token&client_id=" + base::QueryEscape(client_id_) +
                        "&client_secret=" + base::QueryEscape(client_secret_) + "&refresh_token=" + base::QueryEscape(refresh_));
  }

 private:
  CredentialsEnv env_;
  std::string client_id_, client_secret_, refresh_, token_uri_;
};

class MetadataFetcher final : public TokenFetcher {
 public:
  explicit MetadataFetcher(const CredentialsEnv& env) : metadata_(env), clock_(env.rest->clock()) {}

  base::Result<Token> Fetch(const base::Context& ctx) override {
    auto body = metadata_.Get(ctx, "instance/service-accounts/default/token");
    if (!body.ok()) return body.error().Wrap("compute: cannot fetch token");
    // Metadata::Get has already turned every status but 200 into an error and returns just the
    // body. The response is rebuilt around it so that ParseTokenAnswer can be reused.
    http::Response r;
    r.status = 200;
    r.body = std::move(*body);
    return ParseTokenAnswer(r, metadata_.base_url() + "instance/service-accounts/default/token", clock_);
  }

 private:
  Metadata metadata_;
  // A reference to the REST client's clock, which therefore has to outlive this fetcher.
  base::Clock& clock_;
};

base::Result<std::string> ReadFile(const std::string& path) {
  // With an error_code, file_size reports a missing file as a value instead of throwing. Asking
  // for the size first avoids loading a huge file into memory.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Error(base::Sprintf("credentials file %q: %s", path, ec.message()));
  if (size > kMaxCredentialsFile) return base::Error(base::Sprintf("credentials file %q: too large", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(base::Sprintf("credentials file %q: cannot be opened", path));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return base::Error(base::Sprintf("credentials file %q: cannot be read", path));
  return s.str();
}

}  // namespace

TokenSource::TokenSource(std::unique_ptr<TokenFetcher> fetcher, base::Clock& clock)
    : fetcher_(std::move(fetcher)), clock_(clock) {}

base::Result<std::string> TokenSource::Token(const base::Context& ctx) {
  // Held across the fetch on purpose: callers that arrive meanwhile wait, then find the new token
  // fresh instead of each starting a request of their own.
  std::lock_guard<std::mutex> lock(mu_);
  // A default expiry means no known end. Otherwise the token is replaced kRenewBefore ahead of
  // time, so that one handed out does not run out on its way; at exactly that margin it already
  // counts as stale.
  bool fresh = !token_.access_token.empty() &&
               (token_.expiry == base::WallTime{} || clock_.Now() + kRenewBefore < token_.expiry);
  if (fresh) return token_.access_token;
  auto t = fetcher_->Fetch(ctx);
  // A failed fetch leaves token_ untouched and is not remembered, so the next call tries again.
  if (!t.ok()) return t.error();
  token_ = std::move(*t);
  return token_.access_token;
}

// JWT parts use the URL alphabet without padding. The bytes FB FF encode to "+/8=" and come out as
// "-_8".
std::string Base64URL(std::string_view data) {
  std::string s = base::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Builds header.claims.signature, each part in Base64URL. The signature covers the exact bytes of
// the first two parts and the dot between them, so neither may be serialized again after signing.
// An empty key_id leaves "kid" out of the header.
base::Result<std::string> SignJWT(std::string_view private_key_pem, std::string_view key_id,
                                  const std::string& claims_json) {
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_id.empty()) header["kid"] = std::string(key_id);
  std::string input = Base64URL(header.dump()) + "." + Base64URL(claims_json);

  // The BIO reads the caller's memory in place, so the key text must stay alive until the parse
  // below is done.
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  if (bio == nullptr) return base::Error("private key: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return base::Error("private key: not a PEM private key");
  std::string sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The header promises RS256, so a key of another type, such as an elliptic curve one, is refused
  // here. The chain stops at the first failure, and a null md never reaches the signing calls.
  bool ok = md != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_RSA &&
            EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1;
  size_t len = 0;
  // With a null output this call only asks how much room the signature may need. The second call
  // signs and sets len to the real size, hence the resize before and after it.
  ok = ok && EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  // Both are released before ok is looked at, so the failure path leaks nothing; freeing a null
  // context is allowed.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return base::Error("private key: cannot sign with it (an RSA key is needed)");
  return input + "." + Base64URL(sig);
}

// The type field decides which other fields are required; path serves only to name the file in
// error texts. Every check runs before a fetcher is built, so a returned object has a token source
// with its required fields filled.
base::Result<std::shared_ptr<Credentials>> CredentialsFromJSON(const CredentialsEnv& env, std::string_view text,
                                                               const std::string& path) {
  // The parser's own messages quote the text, which may hold a key.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Error(base::Sprintf("credentials file %q: not a JSON object", path));
  }
  auto creds = std::make_shared<Credentials>();
  creds->project_id = Field(j, "project_id");
  // User credentials written by gcloud carry quota_project_id in place of project_id. With
  // neither, the project stays empty and that is no error here.
  if (creds->project_id.empty()) creds->project_id = Field(j, "quota_project_id");
  std::string type = Field(j, "type");
  std::string token_uri = Field(j, "token_uri");
  // Reports the first missing name in the order listed. A field of another type counts as missing
  // too, because Field returns it as empty. The empty Error at the end tests false, meaning
  // nothing is wrong.
  auto need = [&](std::initializer_list<const char*> names) -> base::Error {
    for (const char* n : names) {
      if (Field(j, n).empty()) return base::Error(base::Sprintf("credentials file %q: no %s", path, n));
    }
    return {};
  };
  auto check_uri = [&]() -> base::Error {
    if (!SafeTokenURI(token_uri)) {
      return base::Error(base::Sprintf("credentials file %q: token_uri %q is neither https nor local", path,
                                       token_uri));
    }
    return {};
  };
  if (type == "service_account") {
    if (auto err = need({"client_email", "private_key", "token_uri"})) return err;
    if (auto err = check_uri()) return err;
    std::string key = Field(j, "private_key");
    // Refuse a key that cannot sign now rather than at the first call.
    if (auto probe = SignJWT(key, "", "{}"); !probe.ok()) return probe.error().Wrap(base::Sprintf("credentials file %q", path));
    creds->tokens = std::make_shared<TokenSource>(
        std::make_unique<ServiceAccountFetcher>(env, Field(j, "client_email"), std::move(key),
                                                Field(j, "private_key_id"), token_uri),
        env.rest->clock());
    return creds;
  }
  if (type == "authorized_user") {
    if (auto err = need({"client_id", "client_secret", "refresh_token"})) return err;
    // Filled in before check_uri, which sees token_uri by reference, so the default passes through
    // the same check as a written one.
    if (token_uri.empty()) token_uri = kDefaultTokenURI;
    if (auto err = check_uri()) return err;
    creds->tokens = std::make_shared<TokenSource>(
        std::make_unique<RefreshTokenFetcher>(env, Field(j, "client_id"), Field(j, "client_secret"),
                                              Field(j, "refresh_token"), token_uri),
        env.rest->clock());
    return creds;
  }
  if (type.empty()) return base::Error(base::Sprintf("credentials file %q: no type", path));
  return base::Error(base::Sprintf("credentials file %q: unsupported type %q", path, type));
}

base::Result<std::shared_ptr<Credentials>> CredentialsFromFile(const CredentialsEnv& env, const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return CredentialsFromJSON(env, *text, path);
}

// A source that is present but broken ends the search with its error. Going on to the next one
// could quietly run under a different identity than the one configured.
base::Result<std::shared_ptr<Credentials>> FindDefaultCredentials(const CredentialsEnv& env) {
  std::string named = EnvValue(env.getenv, "GOOGLE_APPLICATION_CREDENTIALS");
  if (!named.empty()) {
    auto c = CredentialsFromFile(env, named);
    if (!c.ok()) {
      return c.error().Wrap("google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable");
    }
    return c;
  }
  // CLOUDSDK_CONFIG replaces gcloud's usual directory under HOME. With neither variable set, the
  // file step is skipped.
  std::string dir = EnvValue(env.getenv, "CLOUDSDK_CONFIG");
  if (dir.empty()) {
    std::string home = EnvValue(env.getenv, "HOME");
    if (!home.empty()) dir = home + "/.config/gcloud";
  }
  if (!dir.empty()) {
    std::string well_known = dir + "/application_default_credentials.json";
    std::error_code ec;
    // With an error_code, exists returns false when the path cannot be examined, so the search
    // moves on to the metadata server.
    if (std::filesystem::exists(well_known, ec)) {
      auto c = CredentialsFromFile(env, well_known);
      if (!c.ok()) return c.error().Wrap("google: error getting credentials using well-known file");
      return c;
    }
  }
  Metadata metadata(env);
  // Asking for the project doubles as the test for a metadata server. The 5 second limit keeps a
  // machine outside Google Cloud from waiting long for an answer that will not come.
  auto project = metadata.ProjectID(base::Context().WithTimeout(5s, env.rest->clock()));
  if (!project.ok()) {
    return base::Error(
        "google: could not find default credentials (no GOOGLE_APPLICATION_CREDENTIALS, no gcloud "
        "application-default file, no metadata server: " + project.error().text() + ")");
  }
  auto creds = std::make_shared<Credentials>();
  // Surrounding whitespace, such as a final newline, would otherwise become part of the project
  // ID.
  creds->project_id = std::string(base::TrimSpace(*project));
  creds->tokens = std::make_shared<TokenSource>(std::make_unique<MetadataFetcher>(env), env.rest->clock());
  return creds;
}

Metadata::Metadata(const CredentialsEnv& env) : rest_(env.rest) {
  // The value is pasted between the scheme and the path, so it may carry a port but no scheme. The
  // default is the link-local metadata address.
  std::string host = EnvValue(env.getenv, "GCE_METADATA_HOST");
  if (host.empty()) host = "169.254.169.254";
  // Ends with a slash, so the paths given to Get must not begin with one.
  base_ = "http://" + host + "/computeMetadata/v1/";
}

base::Result<std::string> Metadata::Get(const base::Context& ctx, const std::string& path) {
  http::Request req;
  req.url = base_ + path;
  // The metadata server refuses requests that lack this header.
  req.headers.push_back({"Metadata-Flavor", "Google"});
  req.connect_timeout = 2s;
  req.timeout = 5s;
  req.max_body_bytes = 64 * 1024;
  auto r = rest_->Do(ctx, req);
  if (!r.ok()) return r.error().Wrap("metadata " + path);
  // Anything but 200 becomes an error, which lets MetadataFetcher treat a returned body as a
  // successful answer.
  if (r->status != 200) {
    return StatusError(CodeFromHTTPStatus(r->status), base::Sprintf("metadata %s: status %d", path, r->status));
  }
  return std::move(r->body);
}

}  // namespace zq::platform::gcp
