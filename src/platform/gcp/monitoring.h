// Cloud Monitoring v3 over REST: metric descriptors and time series.
//
//   auto client = gcp::MetricClient::New({.credentials_file = path});
//   auto it = (*client)->ListMetricDescriptors(ctx, {"projects/p", "metric.type=starts_with(\"x\")"});
//   while (true) {
//     auto d = it.Next();                 // nullopt at the normal end
//     if (!d.ok()) ...                    // d.error().code(): status.h
//     if (!*d) break;
//   }
//
// Answers are read with nlohmann-json. Listings follow page tokens and end
// when a token repeats an earlier one, so a service that loops cannot keep
// an iterator going. Times are RFC 3339; an `int64Value` comes as decimal
// text. A point whose interval or value cannot be read is given without it.
// Every answer is bounded (kMaxAnswerBytes); a larger one fails the page.
//
// The endpoint is Google's published one; the environment variable
// ZQ_GCP_MONITORING_ENDPOINT replaces it (for tests). Each call carries the
// credentials' bearer token. A client is safe from any thread; an iterator
// belongs to one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/gcp/credentials.h"
#include "platform/gcp/rest.h"

namespace zq::platform::gcp {

inline constexpr char kMonitoringEndpoint[] = "https://monitoring.googleapis.com/v3/";
inline constexpr char kMonitoringEndpointVar[] = "ZQ_GCP_MONITORING_ENDPOINT";
inline constexpr size_t kMaxAnswerBytes = 32 * 1024 * 1024;

struct MetricDescriptor {
  std::string type;
  std::string unit;
  std::string value_type;   // "INT64", "DOUBLE", ...; "" when absent
  std::string metric_kind;  // "GAUGE", "DELTA", "CUMULATIVE"; "" when absent
};

struct TypedValue {
  enum Kind { kBool, kInt64, kDouble, kString, kDistribution, kOther };
  Kind kind = kOther;
  bool bool_value = false;
  int64_t int64_value = 0;
  double double_value = 0;
};

struct TimeInterval {
  std::optional<base::WallTime> start_time;
  std::optional<base::WallTime> end_time;
};

struct Point {
  std::optional<TimeInterval> interval;
  std::optional<TypedValue> value;
};

struct TimeSeries {
  std::vector<Point> points;
};

struct ListMetricDescriptorsRequest {
  std::string name;  // "projects/<id>"
  std::string filter;
  std::string String() const;  // for error texts
};

struct ListTimeSeriesRequest {
  std::string name;
  std::string filter;
  base::WallTime start_time{};  // sent as whole seconds
  base::WallTime end_time{};
};

// Pages through one listing; see the header comment.
template <class T>
class Iterator {
 public:
  using PageFunc = std::function<base::Error(const std::string& token, std::vector<T>* items, std::string* next)>;
  explicit Iterator(PageFunc page) : page_(std::move(page)) {}

  // The next item; nullopt at the normal end; an error ends the iterator.
  base::Result<std::optional<T>> Next() {
    while (pos_ >= items_.size()) {
      if (done_) return std::optional<T>();
      items_.clear();
      pos_ = 0;
      std::string next;
      if (base::Error err = page_(token_, &items_, &next)) {
        done_ = true;
        items_.clear();
        return err;
      }
      if (next.empty() || !seen_.insert(next).second) done_ = true;
      token_ = next;
    }
    return std::optional<T>(std::move(items_[pos_++]));
  }

 private:
  PageFunc page_;
  std::vector<T> items_;
  size_t pos_ = 0;
  std::string token_;
  std::set<std::string> seen_;
  bool done_ = false;
};

struct ClientOptions {
  std::string credentials_file;  // empty: application-default credentials
  Getenv getenv;                 // empty: the process environment
  std::shared_ptr<const http::Transport> transport;  // empty: the default one
  base::Clock* clock = nullptr;  // empty: the default clock
};

class MetricClient {
 public:
  // Finds the credentials (the file when named, else the application
  // default) and the endpoint.
  static base::Result<std::unique_ptr<MetricClient>> New(const ClientOptions& options);
  MetricClient(std::shared_ptr<Rest> rest, std::shared_ptr<Credentials> creds, std::string endpoint);
  MetricClient(const MetricClient&) = delete;
  MetricClient& operator=(const MetricClient&) = delete;

  Iterator<MetricDescriptor> ListMetricDescriptors(const base::Context& ctx, ListMetricDescriptorsRequest req);
  Iterator<TimeSeries> ListTimeSeries(const base::Context& ctx, ListTimeSeriesRequest req);
  // Later calls fail with kCanceled "the client is closed". Idempotent.
  base::Error Close();

  const Credentials& credentials() const { return *creds_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  base::Result<nlohmann::json> Get(const base::Context& ctx, const std::string& path_and_query);

  std::shared_ptr<Rest> rest_;
  std::shared_ptr<Credentials> creds_;
  std::string endpoint_;
  std::atomic<bool> closed_{false};
};

// A point's value as the answer gives it; nullopt when unreadable.
std::optional<TypedValue> ParseTypedValue(const nlohmann::json& v);

}  // namespace zq::platform::gcp
