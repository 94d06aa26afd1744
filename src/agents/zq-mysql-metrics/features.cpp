/*
 * Keeps the agent's six feature entries in file-local shared pointers and picks the state each one
 * starts in. initFeatures lets the framework register its entries, then fills the pointers through
 * registerIn; the accessors below hand them to the rest of the agent. The options and the
 * query-metrics method are read once, at that moment, so both must be settled before the call, and
 * a later change to them moves no entry.
 */
#include "agents/zq-mysql-metrics/features.h"

#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/options.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

std::shared_ptr<features::Feature> queryMetrics;
std::shared_ptr<features::Feature> explainQuerySamples;
std::shared_ptr<features::Feature> dbProcesslist;
std::shared_ptr<features::Feature> socketDetails;
std::shared_ptr<features::Feature> cloudWatchMetrics;
std::shared_ptr<features::Feature> gcpMetrics;

std::shared_ptr<features::Feature> registerIn(const char* name, const char* description,
                                              features::ServiceState first) {
  std::shared_ptr<features::Feature> f = features::Register(name, description);
  f->SetState(first);
  return f;
}

}  // namespace

// The on-host method starts Socket Details and disables Query Metrics; any other method does the
// reverse.
void initFeatures(core::polytick::Ticker* ticker) {
  metricagent::InitFeatures(ticker);
  const bool onHost = queryMetricsMethod == queryMetricsMethodType::onHost;
  using features::kDisabled;
  using features::kInitializing;
  using features::kUnsupported;
  queryMetrics = registerIn("Query Metrics", "Off-host query metrics", onHost ? kDisabled : kInitializing);
  explainQuerySamples =
      registerIn("Explain Query Samples", "Explain query samples", enableExplains ? kInitializing : kDisabled);
  dbProcesslist = registerIn("DB Processlist", "Processlist", processlistQuery.Is("disable") ? kDisabled : kInitializing);
  socketDetails =
      registerIn("Socket Details", "Socket details: query agent helper", onHost ? kInitializing : kDisabled);
  // The option is tested before the method: "false" gives Disabled even on-host, while any other
  // value on-host gives Unsupported.
  cloudWatchMetrics = registerIn("CloudWatch Metrics", "CloudWatch metrics",
                                 enableCloudwatch.Is("false") ? kDisabled : onHost ? kUnsupported : kInitializing);
  gcpMetrics = registerIn("GCP Metrics", "GCP metrics",
                          enableGcp.Is("false") ? kDisabled : onHost ? kUnsupported : kInitializing);
}

// The accessors return references to the variables themselves, so a reference taken before
// initFeatures sees the entry later, while a copied pointer stays null.
const std::shared_ptr<features::Feature>& queryMetricsFeature() { return queryMetrics; }
const std::shared_ptr<features::Feature>& explainQuerySamplesFeature() { return explainQuerySamples; }
const std::shared_ptr<features::Feature>& dbProcesslistFeature() { return dbProcesslist; }
const std::shared_ptr<features::Feature>& socketDetailsFeature() { return socketDetails; }
const std::shared_ptr<features::Feature>& cloudWatchMetricsFeature() { return cloudWatchMetrics; }
const std::shared_ptr<features::Feature>& gcpMetricsFeature() { return gcpMetrics; }

}  // namespace zq::agents::zq_mysql_metrics
