// The framework for database agents: the common start-up, crash-restarted
// tasks, the marker comment on every statement, the connection loop and
// the features every database agent reports.
//
//   metricagent::SetExitCallback(shutdownHandler);  // before ConfigInit
//   metricagent::ConfigInit();                      // options, logging, lock, signals, ticker
//   metricagent::GoRobust("sendEvents", [] { ... });
//   std::string sql = metricagent::Marker() + "SHOW GRANTS";
//
// ConfigInit runs once on the start-up thread; everything it sets is
// read-only afterwards, except the dynamic sample-text switch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/common/atomicbool.h"
#include "agents/features/features.h"
#include "agents/signals/signals.h"
#include "base/errors.h"
#include "core/polytick/ticker.h"

namespace zq::agents::metricagent {

// The shutdown handler that the standard signal handling runs; set by the
// agent's entry before ConfigInit.
void SetExitCallback(signals::ExitCallback callback);

// The framework start-up: registers the framework's options, lets the
// query side register its own and read every option source, then sets up
// the process services. Returns only when the process is to go on.
void ConfigInit();

// Starts `f` on a task of its own that runs it again after each crash,
// under the crash-rate limits `robust-rate` and `robust-timeout`. Returns
// at once. The task lives until `f` returns normally.
void GoRobust(std::string name, std::function<void()> f);

// "/*zqopts" + the first tag delimiter + "sampleexplain*/ "; built by
// ConfigInit ("/*zqopts=sampleexplain*/ " before).
const std::string& Marker();

// The dynamic sample-text switch: off at start, turned on and off by
// signals 51 and 50 when `dyn-sample-text` is on.
common::AtomicBool& DynSampleText();

// The metric-name component of a database object name.
std::string ObjectNameToMetricComponent(std::string_view name);
// A query ID written in an option: 16 hexadecimal digits, else decimal,
// else hexadecimal.
base::Result<uint64_t> parseQueryID(std::string_view text);

// The features every database agent reports; null before InitFeatures.
std::shared_ptr<features::Feature> DBConnectionFeature();
std::shared_ptr<features::Feature> QuerySamplesFeature();

}  // namespace zq::agents::metricagent
