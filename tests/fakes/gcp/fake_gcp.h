// A fake Google on loopback for tests: the OAuth2 token endpoint, the
// Compute Engine metadata server and Cloud Monitoring v3 (metric descriptors
// and time series), on one plain HTTP server.
//
//   auto key = GenerateRSAKey();
//   FakeGoogle g([&] { return unix_now; });
//   g.AcceptServiceAccount("sa@p.iam.gserviceaccount.com", key.public_pem, "kid1");
//   g.AddDescriptor({"cloudsql.googleapis.com/database/up", "1", "INT64", "GAUGE"});
//   setenv("ZQ_GCP_MONITORING_ENDPOINT", g.MonitoringUrl().c_str(), 1);
//
// The token endpoint checks a JWT grant completely (header, issuer, audience,
// scope, times) and verifies its RS256 signature against the accepted public
// key; it also serves the refresh-token grant. The metadata server refuses
// requests without "Metadata-Flavor: Google". Monitoring checks the bearer
// token on every request. Handlers run on the server's threads; every method
// is safe from any thread.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/transport.h"

namespace zq::tests::fakes::gcp {

struct RSAKey {
  std::string private_pem;  // PKCS#8
  std::string public_pem;
};
// A fresh 2048-bit RSA key pair.
RSAKey GenerateRSAKey();

// A transport with plain TCP connections and real-time limits, so that the
// clients under test have the cancel hook they get in the agent.
std::shared_ptr<const platform::http::CurlTransport> LoopbackTransport();

struct Descriptor {
  std::string type, unit, value_type, metric_kind;
};

struct FakePoint {
  std::string start, end;  // RFC 3339; an empty start is left out
  nlohmann::json value;    // {"int64Value": "3"}, {"doubleValue": 1.5}, ...
};

struct SeriesCall {
  std::string filter;
  std::string start, end;
  std::string page_token;
  bool bearer_ok = false;
};

class FakeGoogle {
 public:
  // `now` gives the Unix seconds the JWT times are checked against.
  explicit FakeGoogle(std::function<int64_t()> now);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"
  std::string TokenUrl() const { return Url() + "/token"; }
  std::string MonitoringUrl() const { return Url() + "/v3/"; }
  std::string MetadataHost() const;  // "127.0.0.1:<port>" for GCE_METADATA_HOST

  // ---- Token endpoint ----
  void AcceptServiceAccount(std::string email, std::string public_pem, std::string key_id);
  void AcceptRefresh(std::string client_id, std::string client_secret, std::string refresh_token);
  // The access token handed out and its lifetime.
  void SetAccessToken(std::string token, int expires_in);
  int TokenRequests() const;
  // Why each refused grant was refused.
  std::vector<std::string> TokenRefusals() const;

  // ---- Metadata ----
  void SetMetadata(std::string project, std::string instance);
  int MetadataRequests() const;
  int MetadataWithoutHeader() const;

  // ---- Monitoring ----
  void AddDescriptor(Descriptor d);
  void SetDescriptorPageSize(size_t n);
  // Every descriptor page names the same next token.
  void RepeatDescriptorToken(bool on);
  // Series of the metric type, returned for any filter naming it, each
  // limited to the points whose end lies in the interval.
  void AddSeries(const std::string& metric_type, std::vector<FakePoint> points);
  void SetSeriesPageSize(size_t n);
  // The next `times` monitoring requests (of `kind`, "metricDescriptors" or
  // "timeSeries"; empty: either) answer with the status and error body (or,
  // with an empty status name, the raw `body`).
  void FailNext(int http_status, std::string status_name, std::string message, int times = 1, std::string body = "",
                std::string kind = "");
  // While on, time-series requests are recorded and then held unanswered
  // until it is turned off (or the fake goes).
  void HoldSeries(bool on);
  std::vector<SeriesCall> SeriesCalls() const;
  int DescriptorRequests() const;
  int BadBearer() const;

 private:
  void HandleToken(const httplib::Request& req, httplib::Response& res);
  void HandleMetadata(const httplib::Request& req, httplib::Response& res);
  void HandleMonitoring(const httplib::Request& req, httplib::Response& res);
  bool CheckJWT(const std::string& jwt, std::string& why);
  void GiveToken(httplib::Response& res);

  std::function<int64_t()> now_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;
  std::string sa_email_, sa_public_, sa_kid_;
  std::string client_id_, client_secret_, refresh_;
  std::string access_token_ = "ya29.fake";
  int expires_in_ = 3600;
  int token_requests_ = 0;
  std::vector<std::string> refusals_;
  std::string project_, instance_;
  int metadata_requests_ = 0;
  int metadata_without_header_ = 0;
  std::vector<Descriptor> descriptors_;
  size_t descriptor_page_ = 100;
  bool repeat_token_ = false;
  std::map<std::string, std::vector<std::vector<FakePoint>>> series_;
  size_t series_page_ = 100;
  struct Failure {
    int status;
    std::string name, message, body, kind;
  };
  std::vector<Failure> failures_;
  std::vector<SeriesCall> series_calls_;
  int descriptor_requests_ = 0;
  int bad_bearer_ = 0;
};

}  // namespace zq::tests::fakes::gcp
