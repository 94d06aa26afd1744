// The query-tag upload: query tags (databases, users, callers and comment
// tags a statement was seen with) are filtered by name, repeats dropped by
// a fixed-size seen-set, the rest collected per query and uploaded to the
// service ("PUT /queries") about once a minute, one request at a time,
// under a budget that starts at 300 tags per upload and grows by 45 up to
// 3000. Its counters go out as per-second self-metrics.
//
//   dbagent::ResultLogger logger;
//   dbagent::ProcessTags(queryTags, sub->C(), client, logger, "zq-mysql-metrics", &samplesQueue());
//
// Memory is fixed: the seen-set holds max-tag-slots entries (about 40 bytes
// each), the batch at most the budget. A tag dropped as seen allocates
// nothing. One task owns the seen-set, the batch and the counters; at most
// one upload task runs beside it, owning its payload, and ProcessTags joins
// it before returning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/dbagent/querytag.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/stats/sketch/set/sketch.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::dbagent {

// Told of every batch that is built.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api_client::Query>& records) = 0;
};

// Logs "Sent tags for %d queries" at debug level.
class ResultLogger : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& records) override;
};

// Accepted tags by query ID, in order of arrival.
using TagBatch = std::unordered_map<uint64_t, std::vector<QueryTag>>;

// One record per query ID other than 0, its tags as key -> values in
// order of arrival; in no particular order.
std::vector<api_client::Query> buildPayload(const TagBatch& batch);

// "PUT /queries" with the records; logs a failure, or a status other than
// 200, as a warning.
void sendTags(const std::vector<api_client::Query>& records, api_client::Client& client);

// The state and steps of ProcessTags, apart for tests and benchmarks.
class TagProcessor {
 public:
  static constexpr int64_t kStartBudget = 300;
  static constexpr int64_t kMaxBudget = 3000;

  // client and samples may be null. Fails when max-tag-slots does not make
  // a seen-set. Times come from clock.
  static base::Result<std::unique_ptr<TagProcessor>> New(api_client::Client* client, ResultReporter& reporter,
                                                          std::string_view name,
                                                          base::Chan<core::telemetry::Sample>* samples,
                                                          base::Clock& clock = base::DefaultClock());
  // Joins an upload in flight.
  ~TagProcessor();
  TagProcessor(const TagProcessor&) = delete;
  TagProcessor& operator=(const TagProcessor&) = delete;

  void Handle(QueryTag&& tag);
  void Tick(base::WallTime t);

  // Waits for an upload in flight to end.
  void WaitUpload() { uploader_.Join(); }

  int64_t Budget() const { return budget_; }
  const core::stats::sketch::set::Sketch& SeenSet() const { return *seen_; }

 private:
  TagProcessor(std::unique_ptr<core::stats::sketch::set::Sketch> seen, api_client::Client* client,
               ResultReporter& reporter, std::string_view name, base::Chan<core::telemetry::Sample>* samples,
               base::Clock& clock);
  void upload(base::WallTime now);
  void point(std::string_view suffix, double value);

  std::unique_ptr<core::stats::sketch::set::Sketch> seen_;
  api_client::Client* const client_;
  ResultReporter& reporter_;
  base::Chan<core::telemetry::Sample>* const samples_;
  base::Clock& clock_;
  const std::string prefix_;

  TagBatch batch_;
  int64_t accepted_ = 0;
  int64_t budget_ = kStartBudget;
  base::WallTime nextUpload_;
  base::Chan<bool> canSend_{1};  // holds the permission to start an upload
  base::Task uploader_;

  uint64_t definitelySeen_ = 0;
  uint64_t perhapsSeen_ = 0;
  uint64_t neverSeen_ = 0;
  uint64_t discarded_ = 0;
  core::telemetry::Sample points_;
  std::string key_;  // q:k:v of the tag in hand
};

// Runs until the tags or the ticks queue is closed (the pending batch is
// dropped), then waits for an upload in flight.
void ProcessTags(base::Chan<QueryTag>& tags, base::Chan<base::WallTime>& ticks, api_client::Client* client,
                 ResultReporter& reporter, std::string_view name, base::Chan<core::telemetry::Sample>* samples,
                 base::Clock& clock = base::DefaultClock());

}  // namespace zq::agents::dbagent
