// Per-second query metrics of an off-host query source: every query event
// is added to its families (the statement under its action letter, its
// database, user, caller and verb, each comment tag, and the totals), its
// query tags are offered to the query-tags queue, and each flush tick writes
// every family into one metric sample with the latency histogram, the
// task's own counters and the figures of the tag-rate guard. A minute tick
// prunes the families that saw nothing since the last flush.
//
//   base::Chan<query::EventRef> events(1024);
//   auto minute = std::make_unique<base::PeriodicTimer>(60s);
//   auto task = base::Spawn("SampleMetrics", [&] {
//     dbagent::SampleMetrics(events, samplesQueue(), sub->C(), minute->C(), core::digest::AddDenylistedTag,
//                            queryTags, client, state.get(), metricagent::maxQuerySlots);
//   });
//
// Memory is bounded: all family maps of one task together hold at most
// `maxFamilies` families (max-query-slots). An event whose family would be
// new beyond that still counts in the totals and in its families that
// exist; the number of such events is logged once a minute.
//
// One task per source owns everything here; it shares only the queues, the
// options (disable-tagging is read and set atomically), the digester's deny
// list behind the blacklist function and the query-metrics checkpoint.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/familystats.h"
#include "agents/dbagent/querytag.h"
#include "agents/dbagent/tagguard.h"
#include "agents/queryagent/query/query.h"
#include "agents/queryagent/tagrate/detector.h"
#include "api-client/client.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace zq::agents::dbagent {

// The default of max-query-slots.
inline constexpr int64_t kDefaultMaxQueryFamilies = 20000;

using SamplesQueue = base::Chan<core::telemetry::Sample>;
using QueryTagsQueue = base::Chan<QueryTag>;

// The state and steps of SampleMetrics, apart for tests and benchmarks.
class QueryMetrics {
 public:
  // blacklist empty: the built-in one. queryTags, client and checkin may be
  // null. The tag-rate detector is made now unless disable-tagging is on.
  QueryMetrics(SamplesQueue& samples, BlacklistFunc blacklist, QueryTagsQueue* queryTags,
               api_client::Client* client, checkin::State* checkin,
               int64_t maxFamilies = kDefaultMaxQueryFamilies, base::Clock& clock = base::DefaultClock());
  QueryMetrics(const QueryMetrics&) = delete;
  QueryMetrics& operator=(const QueryMetrics&) = delete;

  void Handle(const queryagent::query::QueryEvent& e);
  // Writes and sends the sample of the second of t (waiting for room),
  // unless no statement family exists and dry-run is off.
  void Flush(base::WallTime t);
  // Drops the families without a counted execution since the last flush.
  void Minute(base::WallTime t);

  // Families held in all maps (the totals not included).
  size_t Families() const { return live_; }
  size_t TaggedFamilies() const { return tagged_.size(); }
  bool HasDetector() const { return detector_ != nullptr; }

 private:
  struct strHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using textFamilies = std::unordered_map<std::string, familyStats, strHash, std::equal_to<>>;
  using idFamilies = std::unordered_map<uint64_t, familyStats>;

  // The family of key, made (under the key made by `stored`) when it is new
  // and the cap allows; null when refused.
  template <class Map, class Key, class Stored>
  familyStats* family(Map& m, const Key& key, Stored stored);
  familyStats* family(idFamilies& m, uint64_t id);
  familyStats* family(textFamilies& m, std::string_view key);
  familyStats* family(taggedFamilies& m, tagView key);
  void add(familyStats* f) {
    if (f != nullptr) list_.push_back(f);
  }
  void writeTagMetrics(core::telemetry::Sample& s);
  void newDetector();
  void offerTags();

  SamplesQueue& samples_;
  BlacklistFunc blacklist_;
  QueryTagsQueue* const queryTags_;
  api_client::Client* const client_;
  checkin::State* const checkin_;
  const size_t maxFamilies_;
  base::Clock& clock_;

  // By action letter, in flush order: 'q', 'f', 'e', 'p', 'c'.
  std::array<idFamilies, 5> actions_;
  textFamilies dbs_, users_, callers_, verbs_;
  taggedFamilies tagged_;
  familyStats totals_;
  familyStats taggedTotals_;
  histogram latency_ = queryLatencyHistogram();
  std::unique_ptr<queryagent::tagrate::Detector> detector_;
  size_t live_ = 0;
  uint64_t refused_ = 0;  // events with a family refused since the last minute tick

  core::ts::Ts currentSecond_;
  base::MonoTime lastInsert_;
  uint64_t events_ = 0;
  uint64_t truncated_ = 0;
  const std::string selfMetric_;
  const std::string tagPrefix_;  // "agents." + agent name + ".tags."

  // Per-event scratch, kept so that an event allocates nothing.
  bool refusedThisEvent_ = false;
  std::vector<familyStats*> list_;
  std::vector<QueryTag> made_;
  std::string db_, dbDigested_, user_, caller_, verb_, error_, tagName_, tagValue_;
};

// Runs until the flush-tick queue is closed, or the events queue is closed
// with dry-run off (figures not yet flushed are lost); with dry-run on it
// goes on flushing after the events end. The caller ends the check-in.
void SampleMetrics(base::Chan<queryagent::query::EventRef>& events, SamplesQueue& samples,
                   base::Chan<base::WallTime>& flushTicks, base::Chan<base::WallTime>& minuteTicks,
                   BlacklistFunc blacklist, QueryTagsQueue* queryTags, api_client::Client* client,
                   checkin::State* checkin, int64_t maxFamilies = kDefaultMaxQueryFamilies,
                   base::Clock& clock = base::DefaultClock());

}  // namespace zq::agents::dbagent
