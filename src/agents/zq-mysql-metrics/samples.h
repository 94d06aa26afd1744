// The query-sample stage between the query sources and the upload: samples
// that may be explained go to one EXPLAIN worker, which attaches the plan or
// the error; all others go straight on.
//
//   handleSamples(theExplainState(), explainDB, querySamplesQueue(), explained, eventsQueue());
//   // returns once the query-samples queue is closed and the worker ended
//
// The worker explains nothing until the EXPLAIN connection arrives on
// `explainDB`; samples routed to it before then pass through unexplained.
// When the connection is gone for good (never opened, or refused with 1044)
// the worker passes every sample on unexplained and the router stops
// offering it work, so no sample is lost in the stage.
//
// Two tasks: the router (the caller's) and the worker (started and joined
// by handleSamples). Puts on `explained` and on the events queue wait for
// room.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agents/zq-mysql-metrics/explain.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "api-client/records.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"

namespace zq::agents::zq_mysql_metrics {

using querySampleQueue = base::Chan<std::shared_ptr<api_client::QuerySample>>;
using explainDBQueue = base::Chan<std::shared_ptr<Pool>>;
// Makes the EXPLAIN connection from the delivered pool (tests replace it).
using explainConnMaker = std::function<std::unique_ptr<explainConn>(std::shared_ptr<Pool>)>;

inline constexpr size_t kExplainWorkCapacity = 5;

// The process's EXPLAIN state, made on first use with `max-sample-slots`.
explainState& theExplainState();

// Runs until `samples` is closed and the worker has ended.
void handleSamples(explainState& st, explainDBQueue& explainDB, querySampleQueue& samples,
                   querySampleQueue& explained, base::Chan<api_client::Event>& events,
                   const explainConnMaker& makeConn = poolExplainConn);

// The EXPLAIN worker over the work queue; fires `stopOffering` when it has
// no connection for good, and `done` when it ends.
void explainSamples(explainState& st, explainDBQueue& explainDB, querySampleQueue& work, querySampleQueue& explained,
                    base::Chan<api_client::Event>& events, base::Signal& stopOffering, base::Signal& done,
                    const explainConnMaker& makeConn);

// The sample sender on "sendQuerySamplesToAPI" (check-in and subscription
// of that name; on-host the "Query Samples" feature mirrors the check-in):
// the upload of `queue` until the ticker or the queue closes, then `close`
// after the unsubscription (the task table's row).
void sampleSender(core::polytick::Ticker& global, querySampleQueue& queue, bool onHost,
                  const std::function<void()>& close = {});

// Whether a statement may carry a password, by the MySQL digest of a copy.
bool mysqlTextMayBeSensitive(std::string_view text);

}  // namespace zq::agents::zq_mysql_metrics
