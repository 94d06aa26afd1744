/*
 * Decides for each query event whether to keep a sample of it, and builds that sample. SampleStats
 * feeds events one by one to Handle, which offers the digest to the digest queue and then runs the
 * filter chain; offerSample copies a chosen event into a new record and offers that to the sample
 * queue. The two halves are independent: a digest that is not queued does not stop the sample. The
 * chain is built once per SampleCapture, so later option changes do not alter its filters.
 */
#include "agents/dbagent/samplestats.h"

#include <chrono>

#include "agents/dbagent/dbagent.h"
#include "agents/dbagent/querylog.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/queryagent/filter/drop_kavrimot_queries/drop_kavrimot_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "core/stats/sketch/lastseen32/sketch.h"
#include "log/log.h"

namespace zq::agents::dbagent {

namespace filter = queryagent::filter;
using queryagent::query::QueryEvent;

// A filter that is switched off stays in the list as a null pointer, so the others keep their
// positions.
std::vector<std::shared_ptr<filter::Filter>> SampleChainFilters() {
  std::shared_ptr<filter::Filter> longRunning, probability;
  if (sampleMinFamilyTime > 0) longRunning = std::make_shared<filter::long_running::LongRunningFilter>(sampleMinFamilyTime);
  if (sampleInterval >= 1 && maxSampleSlots > 0) {
    if (maxSampleSlots > core::stats::sketch::lastseen32::kMaxEntries) {
      log::Warnf("max-sample-slots %d is above the largest sketch, using %d", maxSampleSlots,
                 core::stats::sketch::lastseen32::kMaxEntries);
    }
    probability = std::make_shared<filter::probability::ProbabilityFilter>(sampleInterval, maxSampleSlots);
  }
  return {
      std::make_shared<filter::eligible::EligibleFilter>(),
      longRunning,
      probability,
      std::make_shared<filter::query_error::ErrorFilter>(),
      filter::limit::New(sampleRateLimit),
      std::make_shared<filter::drop_unsampled::DropUnsampledFilter>(),
      std::make_shared<filter::drop_kavrimot_queries::DropKavrimotQueriesFilter>(),
  };
}

filter::FilterChain NewSampleChain() { return filter::NewFilterChain(SampleChainFilters()); }

SampleCapture::SampleCapture(queries::DigestQueue* digests, SampleQueue& samples, bool sourceReportsTruncation,
                             base::Clock& clock)
    : digests_(digests),
      samples_(samples),
      sourceReportsTruncation_(sourceReportsTruncation),
      clock_(clock),
      chain_(NewSampleChain()) {}

void SampleCapture::Handle(const QueryEvent& e) {
  // Comes first, so a blacklisted event neither registers a digest nor reaches the filters.
  if (e.IsBlacklisted()) return;
  // A dry run, an empty digest or a missing queue skips the registration alone; sampling below
  // still goes on.
  if (!e.Digest().empty() && digests_ != nullptr && !dryRun) {
    switch (queries::QueueStatus st = digests_->QueueQueryDigest(e.QueryID(), e.Digest())) {
      case queries::QueueStatus::Queued:
        // Written just for a digest that the queue took now, so events answered with NotTaken or
        // QueueFull add nothing to the query log.
        if (!queryLog.empty()) logQuery(e);
        break;
      case queries::QueueStatus::NotTaken:
      case queries::QueueStatus::QueueFull:  // tried again with the next event of the digest
        break;
      default:
        log::Debugf("Unknown status queueing digest: %d", static_cast<int>(st));
    }
  }
  const filter::Result r = chain_.Check(clock_.Now(), e);
  // Both answers are needed: an event may pass the chain undropped and still not be marked for
  // sampling.
  if (r.Drop() || !r.Sample()) return;
  // Tested after the chain, so events without an ID still pass through the filters.
  if (e.QueryID() == 0) return;
  offerSample(e, r);
}

void SampleCapture::offerSample(const QueryEvent& e, filter::Result r) {
  auto s = std::make_shared<api_client::QuerySample>();
  const bool sensitive = proto::mysql::sensitive::QueryTextMayContainSensitiveData(e.Verb(), e.Digest());
  if (sensitive) {
    // The text is set but empty, with the reason beside it, and the length checks are skipped.
    s->Text.emplace();
    s->TextEmptyReason = "sensitive-data";
  } else {
    std::string_view text = e.Text();
    s->Text.emplace(text.begin(), text.end());
    s->TextEmptyReason = std::string(e.TextEmptyReason());
    // The digest's truncation flag stands for a cut text only when the source is known to report
    // truncation; otherwise it is ignored.
    const bool cut = sourceReportsTruncation_ && e.DigestIsTruncated();
    const size_t n = text.size();
    const bool important = r.Important();
    // A negative option counts as 0, which would otherwise turn into a huge size_t and disable the
    // limit.
    const auto limit = static_cast<size_t>(std::max<int64_t>(0, important ? maxImportantSampleLength : maxSampleLength));
    const char* kind = important ? "important query" : "query";
    // Either cause marks the sample truncated, but only a text over the limit is shortened here.
    // With a limit of 10, a text of 25 keeps its first 10 characters, while one of exactly 10 is
    // left whole and is marked only if the source cut it.
    if (cut || n > limit) {
      s->Truncated = true;
      if (n > limit) {
        s->Text->resize(limit);
        log::Debugf("Sample text for %s %016x/%s is too long, truncating sample.", kind, e.QueryID(), e.Action());
      } else {
        log::Debugf("Sample text for %s %016x/%s was truncated.", kind, e.QueryID(), e.Action());
      }
    } else {
      log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", e.QueryID(), e.Action(),
                  e.Database(), n, e.Warnings() != 0, !e.Error().empty(), e.Tags().size());
    }
  }
  s->Query = e.QueryID();
  s->Database = std::string(e.Database());
  s->User = std::string(e.User());
  s->Origin = std::string(e.Origin());
  s->ApplicationName = std::string(e.ApplicationName());
  s->Host = hostId;
  s->Ts = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  const int64_t ns = e.Duration().count();
  // Whole seconds and the remainder are converted apart, so a large nanosecond count is not
  // rounded as one double. 1500000000 ns gives 1 + 0.5 = 1.5 seconds.
  s->Latency = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  s->SampleError = std::string(e.Error());
  s->SampleWarnings = e.Warnings();
  s->ConnectionId = std::string(e.ConnectionId());
  // Plans and internal data are optional extensions found by a cast at run time. An event without
  // them, or with empty ones, leaves those sample fields as they were.
  if (const auto* p = dynamic_cast<const QueryEventWithPlan*>(&e)) {
    if (std::string plan = p->Plan(); !plan.empty()) s->SetPlanText(plan);
  }
  if (const auto* in = dynamic_cast<const queryagent::query::QueryEventInternal*>(&e)) {
    if (!in->Internal().empty()) s->Internal = in->Internal();
  }
  // A sample that the queue does not take is given up with a debug line, so a slow consumer cannot
  // hold up the event loop.
  if (!samples_.TrySend(std::move(s))) log::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
}

void SampleStats(base::Chan<queryagent::query::EventRef>& events, queries::DigestQueue* digests,
                 SampleQueue& samples, bool sourceReportsTruncation) {
  // Made inside the task that runs the loop, so the filter chain is used by that task alone.
  SampleCapture capture(digests, samples, sourceReportsTruncation);
  while (auto e = events.Receive()) capture.Handle(**e);
}

}  // namespace zq::agents::dbagent
