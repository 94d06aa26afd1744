// Google credentials: where the access token of every call comes from, and
// the project the credentials belong to.
//
//   gcp::CredentialsEnv env{gcp::ProcessEnv(), rest};
//   auto creds = gcp::FindDefaultCredentials(env);    // or CredentialsFromFile
//   auto token = (*creds)->tokens->Token(ctx);        // shared, renewed when due
//
// A credentials file is JSON of one of two types:
//   "service_account": a JWT signed RS256 with `private_key` (issuer
//     `client_email`, key id `private_key_id`, audience `token_uri`, the
//     read-only Monitoring scope, valid for one hour) is exchanged at
//     `token_uri` for an access token;
//   "authorized_user": the refresh token is exchanged at `token_uri`
//     (default Google's) for an access token.
// Its project is `project_id`, else `quota_project_id`. A `token_uri` must be
// https, or http to a loopback address: the assertion and the refresh token
// never travel in the clear.
//
// Application-default order: the file named by GOOGLE_APPLICATION_CREDENTIALS;
// the gcloud file application_default_credentials.json in $CLOUDSDK_CONFIG,
// else in $HOME/.config/gcloud; the Compute Engine metadata server (header
// "Metadata-Flavor: Google", host GCE_METADATA_HOST, else 169.254.169.254),
// which gives the token and the project.
//
// Private keys, assertions, access and refresh tokens never appear in an
// error or a log; errors about a file name its path, never its content.
// Everything here is safe from any thread; a token source renews one token
// at a time and shares it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/gcp/rest.h"

namespace zq::platform::gcp {

// The scope asked for: the agent only reads Monitoring.
inline constexpr char kMonitoringReadScope[] = "https://www.googleapis.com/auth/monitoring.read";
inline constexpr char kDefaultTokenURI[] = "https://oauth2.googleapis.com/token";

struct Token {
  std::string access_token;
  base::WallTime expiry{};  // the epoch: no known expiry
};

// Fetches a fresh token each time it is asked.
class TokenFetcher {
 public:
  virtual ~TokenFetcher() = default;
  virtual base::Result<Token> Fetch(const base::Context& ctx) = 0;
};

// One token shared by every caller, fetched again once it is within
// `kRenewBefore` of its expiry; while one caller renews, the others wait.
class TokenSource {
 public:
  static constexpr base::Duration kRenewBefore = std::chrono::seconds(60);

  TokenSource(std::unique_ptr<TokenFetcher> fetcher, base::Clock& clock);
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  base::Result<std::string> Token(const base::Context& ctx);

 private:
  std::unique_ptr<TokenFetcher> fetcher_;
  base::Clock& clock_;
  std::mutex mu_;
  gcp::Token token_;  // guarded by mu_
};

struct Credentials {
  std::shared_ptr<TokenSource> tokens;
  std::string project_id;  // may be empty
};

// What the lookups read: the environment and the way out.
struct CredentialsEnv {
  Getenv getenv;
  std::shared_ptr<Rest> rest;
};

// Parses a credentials file's text; `path` only names it in errors.
base::Result<std::shared_ptr<Credentials>> CredentialsFromJSON(const CredentialsEnv& env, std::string_view json,
                                                               const std::string& path);
base::Result<std::shared_ptr<Credentials>> CredentialsFromFile(const CredentialsEnv& env, const std::string& path);

// The application-default order above. An error when none is found.
base::Result<std::shared_ptr<Credentials>> FindDefaultCredentials(const CredentialsEnv& env);

// The Compute Engine metadata server.
class Metadata {
 public:
  explicit Metadata(const CredentialsEnv& env);
  // "http://<host>/computeMetadata/v1/"
  const std::string& base_url() const { return base_; }
  // The body of a GET of the path below the base; a status other than 200
  // is an error. Short time limits, so that hosts outside Google find out
  // quickly.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& path);
  base::Result<std::string> ProjectID(const base::Context& ctx) { return Get(ctx, "project/project-id"); }
  base::Result<std::string> InstanceName(const base::Context& ctx) { return Get(ctx, "instance/name"); }

 private:
  std::shared_ptr<Rest> rest_;
  std::string base_;
};

// A signed RS256 JWT of the claims (a JSON object) with the key id; for the
// service-account grant and its tests. Errors never quote the key.
base::Result<std::string> SignJWT(std::string_view private_key_pem, std::string_view key_id,
                                  const std::string& claims_json);
// Unpadded base64url.
std::string Base64URL(std::string_view data);

}  // namespace zq::platform::gcp
