// The parts of Monitor, for its own files and its tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/gcp/gcp.h"
#include "base/clock.h"
#include "core/polytick/ticker.h"
#include "platform/gcp/monitoring.h"

namespace zq::agents::gcp {

namespace pgcp = platform::gcp;

// ---- Discovery and naming ----

struct PlainMetricDescriptor {
  std::string Type;
  std::string Unit;
  std::string ValueType;
  std::string MetricKind;
};

// Google's API domain, in the metric-type prefixes and the name test.
inline constexpr char kGoogleAPIDomain[] = "googleapis.com";

// The metric-type prefixes of a resource type, in listing order; empty for
// an unknown type.
const std::vector<std::string>& metricPrefixes(MonitoredResourceType t);

base::Result<std::vector<PlainMetricDescriptor>> getMetricList(const base::Context& ctx, pgcp::MetricClient& client,
                                                               const std::string& projectID,
                                                               MonitoredResourceType resourceType);
std::string convertGCMetricNameToQVX(const std::string& metricType, const std::string& unit);
base::Result<std::string> normalizeUnit(const std::string& unit);
double getUnitFactor(const std::string& unit);

using ValueAdaptor = double (*)(const pgcp::TypedValue& v);
// nullptr: no adaptor for that value type.
ValueAdaptor getTypeAdaptor(const std::string& valueType);

// Monitor with the client's options given (the tests' environment).
base::Error monitorWith(const base::Context& ctx, const pgcp::ClientOptions& options, uint64_t host,
                        std::string projectID, MonitoredResourceType resourceType, std::string resourceID,
                        base::Chan<core::telemetry::Sample>& samples, std::shared_ptr<checkin::State> state);

// ---- Polling ----

using metricKind = int64_t;
inline constexpr metricKind kCumulative = 1;
inline constexpr metricKind kDelta = 2;
inline constexpr metricKind kGauge = 4;

struct metricState {
  double value = 0;
  base::WallTime startTime{};
  metricKind kind = 0;
};

// Under the package lock: a fresh state for the name, replacing any earlier
// one; false for a kind other than CUMULATIVE, DELTA and GAUGE.
bool registerMetric(const std::string& name, const std::string& kindName);

struct addResult {
  bool accepted = false;
  base::Error err;
};
addResult addPoint(const std::string& name, double factor, double raw, base::WallTime start, base::WallTime end);

// The value per second of a raw value; records it and the start in the state.
double derive(metricState& state, double raw, base::WallTime start);

// The poller of one metric; returns when the context ends or it removes its
// metric.
void monitorMetric(const base::Context& ctx, pgcp::MetricClient& client, const ResourceDescriptor& rd,
                   const std::string& metricType, const std::string& name, double factor, ValueAdaptor adaptor);

// The ListTimeSeries filter of a poller.
std::string timeSeriesFilter(const ResourceDescriptor& rd, const std::string& metricType);

void metricSender(const base::Context& ctx, uint64_t host, base::Chan<core::telemetry::Sample>& samples,
                  checkin::State& state);

// A minute ticker at the second (0-59), stopped when the context ends, with
// one subscription of the name. Destroying it stops the ticker.
class MinuteTicks {
 public:
  MinuteTicks(const base::Context& ctx, const std::string& name, int second);
  ~MinuteTicks();
  MinuteTicks(const MinuteTicks&) = delete;
  MinuteTicks& operator=(const MinuteTicks&) = delete;

  base::Chan<base::WallTime>& C() { return sub_->C(); }
  void Unsubscribe() { sub_->Unsubscribe(); }

 private:
  std::unique_ptr<core::polytick::Ticker> ticker_;
  std::shared_ptr<core::polytick::Subscriber> sub_;
};
std::unique_ptr<MinuteTicks> getTickerMinuteOffset(const base::Context& ctx, const std::string& name, int second);

// True when `d` ran out before the group's count came back to 0.
bool waitTimeout(base::WaitGroup& wg, base::Duration d);

// For tests: the package state.
std::map<base::WallTime, std::map<std::string, double>> bucketsForTest();
std::shared_ptr<metricState> stateForTest(const std::string& name);
void resetForTest();

}  // namespace zq::agents::gcp
