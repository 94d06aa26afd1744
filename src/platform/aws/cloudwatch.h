// The Amazon CloudWatch operations the agent uses (API version 2010-08-01),
// over the Query protocol.
//
//   CloudWatchClient cw(cfg);
//   ListMetricsInput in{.Namespace = "AWS/RDS", .Dimensions = {{"DBInstanceIdentifier", "db-1"}}};
//   auto page = cw.ListMetrics(in);              // one page; page->NextToken
//   auto stats = cw.GetMetricStatistics({...});  // stats->Datapoints
//
// One call is one page; paging is the caller's loop. Reply members the
// service may leave out are optional. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "platform/aws/config.h"
#include "platform/aws/query.h"

namespace zq::platform::aws {

struct Dimension {
  std::string Name;
  std::string Value;

  bool operator==(const Dimension&) const = default;
};

struct Metric {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;

  bool operator==(const Metric&) const = default;
};

// "[{Name: DBInstanceIdentifier, Value: db-1}]"
std::string FormatDimensions(const std::vector<Dimension>& dims);

struct ListMetricsInput {
  std::string Namespace;
  std::vector<Dimension> Dimensions;  // filters: name and value
  std::string NextToken;              // empty: not sent
};

struct ListMetricsOutput {
  std::vector<Metric> Metrics;
  std::string NextToken;  // empty on the last page
};

struct GetMetricStatisticsInput {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
  base::WallTime StartTime;
  base::WallTime EndTime;
  int Period = 60;  // seconds
  std::vector<std::string> Statistics;
};

struct Datapoint {
  std::optional<base::WallTime> Timestamp;
  std::optional<double> SampleCount;
  std::optional<double> Sum;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
};

struct GetMetricStatisticsOutput {
  std::vector<Datapoint> Datapoints;
};

class CloudWatchClient {
 public:
  explicit CloudWatchClient(std::shared_ptr<Config> cfg);

  base::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in);
  base::Result<GetMetricStatisticsOutput> GetMetricStatistics(const GetMetricStatisticsInput& in);

  static const QueryService& Service();

 private:
  std::shared_ptr<Config> cfg_;
};

}  // namespace zq::platform::aws
