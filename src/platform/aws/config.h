// The default AWS configuration: region, credentials, endpoints, and the
// JSON-over-HTTPS request form that services such as Systems Manager speak.
//
//   auto cfg = LoadDefaultConfig();                 // Result<shared_ptr<Config>>
//   JsonService ssm{"SSM", "ssm", "ssm", "AmazonSSM", "1.1"};
//   auto out = CallJson(**cfg, ssm, "GetParametersByPath", {{"Path", "/zq/"}});
//
// Region: AWS_REGION, else AWS_DEFAULT_REGION, else the profile's "region" in
// the shared config file, else (at first use) the instance metadata service.
// Endpoint of a service: AWS_ENDPOINT_URL_<SERVICE ID> (upper case, blanks as
// '_'), else AWS_ENDPOINT_URL, else https://<prefix>.<region>.amazonaws.com.
//
// A call is signed afresh for every attempt; throttling, server errors and
// broken connections are tried again, up to `max_attempts` in all (a client
// may ask for fewer: see CallSigned). The Query protocol (form-encoded
// requests, XML replies) is in query.h.
//
// A Config is shared by the clients made from it and is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/text.h"
#include "platform/aws/credentials.h"
#include "platform/aws/imds.h"
#include "platform/aws/shared_config.h"
#include "platform/http/http.h"

namespace zq::platform::aws {

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string region;  // empty: looked up through `imds` at first use
  std::shared_ptr<CredentialsProvider> credentials;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<ImdsClient> imds;
  Getenv env;
  NowFunc now;                                   // signing time
  std::function<void(base::Duration)> sleep;     // pause between attempts
  int max_attempts = 3;
  base::Duration request_timeout = std::chrono::seconds(30);
  base::Duration connect_timeout = std::chrono::seconds(10);

  // The region, asking the instance metadata once when none is configured.
  base::Result<std::string> Region();

  // The base URL of the service (no trailing '/').
  base::Result<std::string> Endpoint(std::string_view service_id, std::string_view endpoint_prefix);

 private:
  std::mutex mu_;
  bool region_asked_ = false;  // guarded by mu_
};

// Reads the environment and the shared files. Fails when a shared file exists
// but cannot be read, or when AWS_PROFILE names a profile neither file has.
base::Result<std::shared_ptr<Config>> LoadDefaultConfig(const Getenv& env = ProcessEnv());

// A service of the JSON protocol.
struct JsonService {
  std::string id;               // "SSM": error texts and endpoint variables
  std::string signing_name;     // "ssm"
  std::string endpoint_prefix;  // "ssm"
  std::string target_prefix;    // "AmazonSSM": X-Amz-Target is prefix.Operation
  std::string json_version;     // "1.1": Content-Type application/x-amz-json-1.1
};

// Codes of the errors of CallJson besides transport ones.
inline constexpr int kErrService = 2000;  // the service answered with an error

// One operation: POST of the input to the service's endpoint, signed, and the
// decoded JSON reply. A reply with status 200 and no content is the error
// "unexpected EOF". Error texts: "<id> <operation>: <cause>", where a
// service error reads "status 400, AccessDeniedException: message".
base::Result<nlohmann::json> CallJson(Config& cfg, const JsonService& svc, std::string_view operation,
                                      const nlohmann::json& input);

// What a service said when it refused a request.
struct ServiceError {
  std::string type;  // "Throttling", "AccessDeniedException"; namespaces are cut off
  std::string message;
  std::string request_id;  // empty: taken from the X-Amzn-RequestId header
};
using ServiceErrorParser = std::function<ServiceError(const http::Response&)>;

// One signed request of a protocol.
struct SignedCall {
  std::string service_id;       // "SSM", "RDS": error texts and endpoint variables
  std::string signing_name;     // "ssm", "rds"
  std::string endpoint_prefix;  // "ssm", "rds"
  std::string operation;
  http::Headers headers;  // besides those of the signature
  std::string body;
  int max_attempts = 0;  // 0: the Config's
  ServiceErrorParser parse;
};

// The request engine under every protocol: a POST of the body to the
// service's endpoint for the Config's region, signed afresh for every
// attempt and tried again as described above. A status 200 reply is
// returned whatever its body; any other status becomes the error
// "<id> <operation>: status 400, Throttling: Rate exceeded (request id ...)"
// with code kErrService, its service code readable through ServiceErrorCode.
base::Result<http::Response> CallSigned(Config& cfg, const SignedCall& call);

// The service's error code ("Throttling") of an error from CallSigned or a
// protocol on it; empty for any other error.
std::string ServiceErrorCode(const base::Error& err);

// The code of any error of this layer's calls: the service's code, else
// "RequestError" for a request that got no answer (transport failures
// carry libcurl's code); empty for other errors.
std::string ClientErrorCode(const base::Error& err);

}  // namespace zq::platform::aws
