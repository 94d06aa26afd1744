// The EC2 instance metadata service, always with a session token (IMDSv2).
//
//   ImdsClient imds(ProcessEnv(), http_client, now);
//   auto region = imds.Get("/latest/meta-data/placement/region");
//
// The endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT, else the IPv4 address
// (or the IPv6 one when AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE is "IPv6");
// AWS_EC2_METADATA_DISABLED=true turns the client off. Requests have short
// time limits so that hosts outside EC2 find out quickly. The session token
// is kept until shortly before it expires and never appears in errors.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "platform/aws/shared_config.h"
#include "platform/http/http.h"

namespace zq::platform::aws {

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

class ImdsClient {
 public:
  ImdsClient(const Getenv& env, std::shared_ptr<http::Client> http, NowFunc now);
  ImdsClient(const ImdsClient&) = delete;
  ImdsClient& operator=(const ImdsClient&) = delete;

  // The body of a GET of the path ("/latest/meta-data/..."); a status other
  // than 200 is an error.
  base::Result<std::string> Get(std::string_view path);

  const std::string& endpoint() const { return endpoint_; }

  // Time limits of each metadata request (default: 1 s to connect, 2 s in
  // all). Set before the client is shared.
  void SetLimits(base::Duration connect, base::Duration total) {
    connect_timeout_ = connect;
    timeout_ = total;
  }

 private:
  http::Request MetadataRequest(std::string method, std::string url) const;

  base::Result<std::string> Token();

  std::shared_ptr<http::Client> http_;
  NowFunc now_;
  std::string endpoint_;
  bool disabled_ = false;
  base::Duration connect_timeout_ = std::chrono::seconds(1);
  base::Duration timeout_ = std::chrono::seconds(2);
  std::mutex mu_;
  std::string token_;                                 // guarded by mu_
  std::chrono::system_clock::time_point token_until_;  // guarded by mu_
};

}  // namespace zq::platform::aws
