// The MySQL agent's feature entries: the capabilities whose state the
// service shows for the host. initFeatures registers them once, right after
// the option set-up, each in a first state that follows from the options and
// the query-metrics method; the parts of the agent that learn what the
// server offers move them later through the handles below.
//
//   initFeatures(&globals::GlobalTicker());
//   queryMetricsFeature()->SetStateExtra(features::kSetupRequired, 3, "...");
//
// initFeatures runs on the start-up thread before any task that moves an
// entry starts; the handles are then read-only (the features themselves are
// safe from any thread).
#pragma once

#include <memory>

#include "agents/features/features.h"
#include "core/polytick/ticker.h"

namespace zq::agents::zq_mysql_metrics {

// Lets the framework register "DB Connection" and "Query Samples" (and start
// the feature sender on `ticker`, when given), then registers the six entries
// of this agent in their first states.
void initFeatures(core::polytick::Ticker* ticker);

// Null before initFeatures.
const std::shared_ptr<features::Feature>& queryMetricsFeature();
const std::shared_ptr<features::Feature>& explainQuerySamplesFeature();
const std::shared_ptr<features::Feature>& dbProcesslistFeature();
const std::shared_ptr<features::Feature>& socketDetailsFeature();
const std::shared_ptr<features::Feature>& cloudWatchMetricsFeature();
const std::shared_ptr<features::Feature>& gcpMetricsFeature();

}  // namespace zq::agents::zq_mysql_metrics
