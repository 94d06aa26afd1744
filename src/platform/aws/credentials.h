// Where AWS credentials come from: the default chain and its links.
//
//   auto chain = DefaultCredentialsChain(env, files, http, imds, now);
//   base::Result<Credentials> c = chain->Retrieve();
//
// The default chain tries, in order:
//   1. the environment: AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY),
//      AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY), AWS_SESSION_TOKEN;
//   2. the shared credentials file, then the shared config file, for the
//      profile of AWS_PROFILE (default "default"): aws_access_key_id,
//      aws_secret_access_key, aws_session_token;
//   3. the container credentials endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
//      (on 169.254.170.2) or AWS_CONTAINER_CREDENTIALS_FULL_URI, with the
//      Authorization value of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or
//      AWS_CONTAINER_AUTHORIZATION_TOKEN. A full URI over plain http must name
//      a loopback address or the container agents' own link-local addresses,
//      so the token is never sent in the clear to another host;
//   4. the role credentials of the EC2 instance metadata service.
// The first link that yields keys wins; the chain's result is cached until
// five minutes before the credentials expire.
//
// Errors name the link that failed but never a key, token or secret.
// Providers are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/aws/imds.h"
#include "platform/aws/shared_config.h"
#include "platform/aws/sigv4.h"
#include "platform/http/http.h"

namespace zq::platform::aws {

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual base::Result<Credentials> Retrieve() = 0;
};

std::unique_ptr<CredentialsProvider> EnvironmentCredentials(Getenv env);
std::unique_ptr<CredentialsProvider> SharedFileCredentials(SharedFiles files, std::string profile);
std::unique_ptr<CredentialsProvider> ContainerCredentials(Getenv env, std::shared_ptr<http::Client> http);
std::unique_ptr<CredentialsProvider> InstanceRoleCredentials(std::shared_ptr<ImdsClient> imds);
// The first link that succeeds; when none does, an error listing each link's.
std::unique_ptr<CredentialsProvider> CredentialsChain(std::vector<std::unique_ptr<CredentialsProvider>> links);
// Keeps the credentials until `window` before they expire; when a refresh
// fails while the kept ones still work, the kept ones are returned.
std::shared_ptr<CredentialsProvider> CachedCredentials(std::unique_ptr<CredentialsProvider> inner, NowFunc now,
                                                       std::chrono::seconds window = std::chrono::minutes(5));

// The four links above, cached.
std::shared_ptr<CredentialsProvider> DefaultCredentialsChain(const Getenv& env, const SharedFiles& files,
                                                             std::shared_ptr<http::Client> http,
                                                             std::shared_ptr<ImdsClient> imds, NowFunc now);

// "2024-01-02T03:04:05Z" (fraction and numeric offsets allowed).
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace zq::platform::aws
