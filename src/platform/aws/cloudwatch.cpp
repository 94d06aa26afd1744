/*
 * Maps two CloudWatch operations onto the AWS Query protocol and reads their XML replies into
 * plain structs. Each method builds the parameter list, hands it to CallQueryResult with the
 * shared service description, and walks the result element. pugixml yields an empty node or string
 * for a missing child, so absent lists simply produce no entries. The client itself holds only the
 * shared Config.
 */
#include "platform/aws/cloudwatch.h"

#include "base/text.h"
#include "base/time.h"

namespace zq::platform::aws {
namespace {

// The protocol numbers list members from 1, so the first dimension becomes
// Dimensions.member.1.Name and Dimensions.member.1.Value.
void AddDimensions(QueryParams& p, const std::vector<Dimension>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    std::string k = base::Sprintf("Dimensions.member.%d.", i + 1);
    p.emplace_back(k + "Name", dims[i].Name);
    p.emplace_back(k + "Value", dims[i].Value);
  }
}

// Keeps three outcomes apart: a missing element is an empty optional, a readable one holds its
// value, and text that does not parse is an error rather than a silent gap.
base::Result<std::optional<double>> Number(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::optional<double>();
  auto v = base::ParseFloat(base::TrimSpace(n.child_value()));
  if (!v.ok()) return base::Error(std::string(name) + " is not a number");
  return std::optional<double>(*v);
}

}  // namespace

std::string FormatDimensions(const std::vector<Dimension>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{Name: " + dims[i].Name + ", Value: " + dims[i].Value + "}";
  }
  return out + "]";
}

const QueryService& CloudWatchClient::Service() {
  static const QueryService svc{"CloudWatch", "monitoring", "monitoring", "2010-08-01"};
  return svc;
}

CloudWatchClient::CloudWatchClient(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}

base::Result<ListMetricsOutput> CloudWatchClient::ListMetrics(const ListMetricsInput& in) {
  QueryParams p{{"Namespace", in.Namespace}};
  AddDimensions(p, in.Dimensions);
  if (!in.NextToken.empty()) p.emplace_back("NextToken", in.NextToken);
  auto answer = CallQueryResult(*cfg_, Service(), "ListMetrics", p);
  if (!answer.ok()) return answer.error();
  pugi::xml_node r = answer->result;
  ListMetricsOutput out;
  // A reply without this element gives an empty string, which is what ends the caller's paging
  // loop.
  out.NextToken = r.child_value("NextToken");
  for (pugi::xml_node m : r.child("Metrics").children("member")) {
    Metric x{m.child_value("Namespace"), m.child_value("MetricName"), {}};
    for (pugi::xml_node d : m.child("Dimensions").children("member")) {
      x.Dimensions.push_back({d.child_value("Name"), d.child_value("Value")});
    }
    out.Metrics.push_back(std::move(x));
  }
  return out;
}

base::Result<GetMetricStatisticsOutput> CloudWatchClient::GetMetricStatistics(const GetMetricStatisticsInput& in) {
  QueryParams p{{"Namespace", in.Namespace}, {"MetricName", in.MetricName}};
  AddDimensions(p, in.Dimensions);
  p.emplace_back("StartTime", base::FormatRFC3339(in.StartTime));
  p.emplace_back("EndTime", base::FormatRFC3339(in.EndTime));
  p.emplace_back("Period", std::to_string(in.Period));
  AddQueryList(p, "Statistics", in.Statistics);
  auto answer = CallQueryResult(*cfg_, Service(), "GetMetricStatistics", p);
  if (!answer.ok()) return answer.error();
  const std::string what = "CloudWatch GetMetricStatistics";
  pugi::xml_node r = answer->result;
  GetMetricStatisticsOutput out;
  for (pugi::xml_node m : r.child("Datapoints").children("member")) {
    Datapoint d;
    // A missing Timestamp leaves the field empty, but one that is present and unreadable fails the
    // whole call, so no partial list of datapoints is returned.
    if (pugi::xml_node t = m.child("Timestamp")) {
      d.Timestamp = base::ParseRFC3339(base::TrimSpace(t.child_value()));
      if (!d.Timestamp) return base::Error(what + ": Timestamp is not a time");
    }
    // The pairs tie each element name to the address of its field in d, so d must be filled before
    // it is copied into the list below. A new statistic needs its own pair here as well as a
    // field.
    for (auto [name, field] : {std::pair{"SampleCount", &d.SampleCount}, std::pair{"Sum", &d.Sum},
                               std::pair{"Minimum", &d.Minimum}, std::pair{"Maximum", &d.Maximum}}) {
      auto v = Number(m, name);
      if (!v.ok()) return v.error().Wrap(what);
      *field = *v;
    }
    out.Datapoints.push_back(d);
  }
  return out;
}

}  // namespace zq::platform::aws
