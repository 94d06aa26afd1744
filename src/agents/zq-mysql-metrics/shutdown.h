// The agent's shutdown handler: the exit callback that the standard signal
// handling runs (under its 5.5 s limit) on a hang-up, interrupt, terminate or
// self-interrupt. It ends the producers before it closes the queues they
// write to, and waits for each consumer of a closed queue before going on:
//
//   close the link to the query-capture agent (beside the rest)
//   stop both tickers; cancel the connection attempts
//   wait until both tickers finished (every subscription given up)
//   close the digest queue and the samples queue; wait for the aggregator sender
//   wait for the link; close the query-samples queue; wait for its consumer
//   wait for start-up's connection attempt to return
//
// Before each wait it writes what it waits for into the progress slot, which
// the exit line shows when the limit runs out. It may run while start-up is
// still going: the exit tokens that start-up leaves in place until it starts
// a consumer keep it from waiting for consumers never started.
#pragma once

#include <atomic>

#include "agents/signals/signals.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"

namespace zq::agents::zq_mysql_metrics {

// What start-up makes for the shutdown before any option is read. Lives as
// long as the process.
struct shutdownState {
  SnifferCloser connectToSnifferCloser;
  std::unique_ptr<core::polytick::Ticker> halfSec;
  // The global ticker, once the framework start-up made it.
  std::atomic<core::polytick::Ticker*> global{nullptr};
  base::Signal cancelConnectToDB;
  base::Chan<int> sendToAggrExited{1};
  base::Chan<int> handleSamplesExited{1};
  base::Signal exitedConnectToDB;
};

// The handler over `state`; the two exit-token queues must hold their token
// (start-up puts it there) before the handler can run.
signals::ExitCallback makeShutdownHandler(shutdownState& state);

}  // namespace zq::agents::zq_mysql_metrics
