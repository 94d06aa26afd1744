/*
 * Turns paged JSON answers from Cloud Monitoring into descriptor and time-series structs. New
 * joins a Rest, the credentials and an endpoint into a client; the List calls send nothing
 * themselves but return an iterator whose callback fetches one page through Get whenever Next runs
 * out of items. That callback keeps a plain pointer to the client, so the client must outlive its
 * iterators. A page of the wrong overall shape fails the listing, while an unreadable field inside
 * an item only comes back empty.
 */
#include "platform/gcp/monitoring.h"

#include <cmath>
#include <ctime>

#include "base/text.h"
#include "base/time.h"
#include "platform/gcp/status.h"

namespace zq::platform::gcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Missing, null and non-string fields all give "", so a caller that must tell absent from
// unreadable has to test for the key itself.
std::string StringField(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The items and next-page token of one page; a page that is not an object
// or whose list is not a list is malformed.
base::Error ReadPage(const json& page, const char* list, std::vector<const json*>* items, std::string* next,
                     const std::string& what) {
  // A page without the list is a valid empty page and may still carry a token, in which case
  // Iterator::Next goes on to the following page.
  auto it = page.find(list);
  if (it != page.end()) {
    if (!it->is_array()) return StatusError(kUnknown, "malformed answer to " + what);
    for (const auto& e : *it) {
      if (!e.is_object()) return StatusError(kUnknown, "malformed answer to " + what);
      // These pointers lead into `page`, so the caller must keep the parsed page alive while it
      // uses them.
      items->push_back(&e);
    }
  }
  *next = StringField(page, "nextPageToken");
  return {};
}

}  // namespace

// The first key found in the order below decides the kind, and only that kind's field is filled.
// For example, {"int64Value":"42"} gives kInt64 with int64_value 42.
std::optional<TypedValue> ParseTypedValue(const json& v) {
  if (!v.is_object()) return std::nullopt;
  TypedValue out;
  if (auto it = v.find("boolValue"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.kind = TypedValue::kBool;
    out.bool_value = it->get<bool>();
  } else if (auto it = v.find("int64Value"); it != v.end()) {
    out.kind = TypedValue::kInt64;
    // The text form keeps all 64 bits: 9007199254740993 would lose its last digit in a JSON reader
    // that stores numbers as doubles. A plain JSON integer is accepted as well.
    if (it->is_string()) {
      auto n = base::ParseInt(it->get<std::string>(), 10, 64);
      if (!n.ok()) return std::nullopt;
      out.int64_value = *n;
    } else if (it->is_number_integer()) {
      out.int64_value = it->get<int64_t>();
    } else {
      return std::nullopt;
    }
  } else if (auto it = v.find("doubleValue"); it != v.end()) {
    out.kind = TypedValue::kDouble;
    if (it->is_number()) {
      out.double_value = it->get<double>();
    } else if (it->is_string()) {
      std::string s = it->get<std::string>();
      // JSON has no literal for these three values, so they come as strings. Any other string,
      // even "1.5", makes the value unreadable.
      if (s == "NaN") out.double_value = std::nan("");
      else if (s == "Infinity") out.double_value = INFINITY;
      else if (s == "-Infinity") out.double_value = -INFINITY;
      else return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (v.contains("stringValue")) {
    // Only the kind is recorded for strings and distributions; their content is dropped.
    out.kind = TypedValue::kString;
  } else if (v.contains("distributionValue")) {
    out.kind = TypedValue::kDistribution;
  } else {
    return std::nullopt;
  }
  return out;
}

std::string ListMetricDescriptorsRequest::String() const {
  return base::Sprintf("name:%q filter:%q", name, filter);
}

// The credentials and the client share one Rest, so token requests and listings use the same
// transport. Rest keeps a reference to the clock, so a clock given in the options must outlive the
// client.
base::Result<std::unique_ptr<MetricClient>> MetricClient::New(const ClientOptions& options) {
  base::Clock& clock = options.clock ? *options.clock : base::DefaultClock();
  auto rest = std::make_shared<Rest>(options.transport, clock);
  CredentialsEnv env{options.getenv ? options.getenv : ProcessEnv(), rest};
  auto creds = options.credentials_file.empty() ? FindDefaultCredentials(env)
                                                : CredentialsFromFile(env, options.credentials_file);
  if (!creds.ok()) return creds.error();
  std::string endpoint = EnvValue(env.getenv, kMonitoringEndpointVar);
  if (endpoint.empty()) endpoint = kMonitoringEndpoint;
  // Get appends the path directly; without the slash, ".../v3" and "projects/p" would join as
  // ".../v3projects/p".
  if (!endpoint.ends_with("/")) endpoint += "/";
  return std::make_unique<MetricClient>(rest, *creds, endpoint);
}

MetricClient::MetricClient(std::shared_ptr<Rest> rest, std::shared_ptr<Credentials> creds, std::string endpoint)
    : rest_(std::move(rest)), creds_(std::move(creds)), endpoint_(std::move(endpoint)) {}

// Only raises a flag. A request already under way runs on, and an iterator still hands out the
// items it holds before its next page fetch fails.
base::Error MetricClient::Close() {
  closed_ = true;
  return {};
}

base::Result<json> MetricClient::Get(const base::Context& ctx, const std::string& path_and_query) {
  // Tested before the token is asked for, so a closed client never triggers a renewal.
  if (closed_) return StatusError(kCanceled, "the client is closed");
  // Asked for on every page, so a listing that outlasts one token continues with the renewed one.
  auto token = creds_->tokens->Token(ctx);
  if (!token.ok()) return token.error();
  http::Request req;
  req.url = endpoint_ + path_and_query;
  req.headers.push_back({"Authorization", "Bearer " + *token});
  req.headers.push_back({"Accept", "application/json"});
  // An upper limit: Rest::Do lowers it when the context has less time left.
  req.timeout = 60s;
  req.max_body_bytes = kMaxAnswerBytes;
  return rest_->DoJSON(ctx, req);
}

Iterator<MetricDescriptor> MetricClient::ListMetricDescriptors(const base::Context& ctx,
                                                               ListMetricDescriptorsRequest req) {
  // The context and request are captured by value because the callback runs after this method has
  // returned.
  return Iterator<MetricDescriptor>(
      [this, ctx, req](const std::string& token, std::vector<MetricDescriptor>* items, std::string* next) {
        // The name goes in unescaped since its slashes are part of the path, while the filter's
        // quotes and equals signs would break the query if left raw.
        std::string q = req.name + "/metricDescriptors?filter=" + base::QueryEscape(req.filter);
        if (!token.empty()) q += "&pageToken=" + base::QueryEscape(token);
        auto page = Get(ctx, q);
        if (!page.ok()) return page.error();
        std::vector<const json*> list;
        if (auto err = ReadPage(*page, "metricDescriptors", &list, next, "ListMetricDescriptors")) return err;
        for (const json* d : list) {
          // All four fields are strings, so their order must follow the declaration of
          // MetricDescriptor; a swap would still compile.
          items->push_back({StringField(*d, "type"), StringField(*d, "unit"), StringField(*d, "valueType"),
                            StringField(*d, "metricKind")});
        }
        return base::Error();
      });
}

Iterator<TimeSeries> MetricClient::ListTimeSeries(const base::Context& ctx, ListTimeSeriesRequest req) {
  return Iterator<TimeSeries>([this, ctx, req](const std::string& token, std::vector<TimeSeries>* items,
                                               std::string* next) {
    // Each page repeats the same filter and interval, and later pages differ only by the added
    // page token.
    std::string q = req.name + "/timeSeries?filter=" + base::QueryEscape(req.filter) +
                    "&interval.startTime=" + base::QueryEscape(base::FormatRFC3339(req.start_time)) +
                    "&interval.endTime=" + base::QueryEscape(base::FormatRFC3339(req.end_time));
    if (!token.empty()) q += "&pageToken=" + base::QueryEscape(token);
    auto page = Get(ctx, q);
    if (!page.ok()) return page.error();
    std::vector<const json*> list;
    if (auto err = ReadPage(*page, "timeSeries", &list, next, "ListTimeSeries")) return err;
    for (const json* s : list) {
      TimeSeries series;
      auto pts = s->find("points");
      // A series whose points are missing or not an array is still delivered, with no points.
      if (pts != s->end() && pts->is_array()) {
        for (const auto& p : *pts) {
          Point point;
          // An unreadable entry becomes an empty Point, so the count and positions of the points
          // match the answer.
          if (!p.is_object()) {
            series.points.push_back(point);
            continue;
          }
          // With only an endTime of 12:00, both ends become 12:00. The rule tests for the key, so
          // a startTime that is present but unreadable is not replaced by the end.
          if (auto iv = p.find("interval"); iv != p.end() && iv->is_object()) {
            TimeInterval interval;
            interval.start_time = base::ParseRFC3339(StringField(*iv, "startTime"));
            interval.end_time = base::ParseRFC3339(StringField(*iv, "endTime"));
            // An absent start is the end: a gauge reading.
            if (!iv->contains("startTime")) interval.start_time = interval.end_time;
            point.interval = interval;
          }
          // An unreadable value leaves `value` unset, but the point keeps its interval.
          if (auto v = p.find("value"); v != p.end()) point.value = ParseTypedValue(*v);
          series.points.push_back(std::move(point));
        }
      }
      items->push_back(std::move(series));
    }
    return base::Error();
  });
}

}  // namespace zq::platform::gcp
