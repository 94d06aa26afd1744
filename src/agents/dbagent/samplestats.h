// Sample capture of an off-host query source: for every query event,
// registers its digest with the digest queue, asks the sample filter chain
// whether to sample it and, for a chosen statement, offers a query sample
// with its text cut to the configured length to the query-samples queue,
// never waiting.
//
//   base::Chan<query::EventRef> events(1024);
//   auto task = base::Spawn("SampleStats", [&] {
//     dbagent::SampleStats(events, digestQueue, querySamples, /*sourceReportsTruncation=*/false);
//   });
//   ... the source sends events, then closes the queue; the task returns ...
//
// A statement that may carry a password (by its own verb and digest) is
// sampled without its text: TextEmptyReason "sensitive-data". No log line
// carries a statement or digest text.
//
// One task per source; the chain and its state are that task's alone. The
// options are read when the capture is made (the chain) and per event
// (dry-run, query-log, host-id, the two length limits), all fixed after
// start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/queries/digestqueue.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/query/query.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/sync.h"

namespace zq::agents::dbagent {

using SampleQueue = base::Chan<std::shared_ptr<api_client::QuerySample>>;

// An optional extension of a query event: a ready execution plan, copied
// into the sample when it is not empty.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string Plan() const = 0;
};

// The chain of sample capture, from the options read now: eligible, long
// running (sample-min-family-time > 0), probability (sample-interval >= 1 and
// max-sample-slots > 0), error, limit (sample-rate-limit >= 1), drop
// unsampled, drop the agent's own statements.
queryagent::filter::FilterChain NewSampleChain();
// The same filters in their order, switched-off ones as null entries, for a
// source that adds its own after them.
std::vector<std::shared_ptr<queryagent::filter::Filter>> SampleChainFilters();

// The per-event step of SampleStats, apart for tests and benchmarks.
class SampleCapture {
 public:
  // digests may be null. The chain is built from the options now; times
  // come from clock.
  SampleCapture(queries::DigestQueue* digests, SampleQueue& samples, bool sourceReportsTruncation,
                base::Clock& clock = base::DefaultClock());

  void Handle(const queryagent::query::QueryEvent& event);

 private:
  void offerSample(const queryagent::query::QueryEvent& event, queryagent::filter::Result r);

  queries::DigestQueue* const digests_;
  SampleQueue& samples_;
  const bool sourceReportsTruncation_;
  base::Clock& clock_;
  const queryagent::filter::FilterChain chain_;
};

// Runs until events is closed and drained.
void SampleStats(base::Chan<queryagent::query::EventRef>& events, queries::DigestQueue* digests,
                 SampleQueue& samples, bool sourceReportsTruncation);

}  // namespace zq::agents::dbagent
