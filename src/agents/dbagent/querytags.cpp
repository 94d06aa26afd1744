/*
 * Turns a stream of query tags into periodic uploads. ProcessTags waits on two queues: each tag
 * goes to Handle, which filters it, checks the budget, drops repeats and files the rest in batch_,
 * and each tick goes to Tick, which flushes a batch that is due and then sends the counters. The
 * token in the one-slot channel canSend_ means that no request is running. Tick must take it
 * before calling upload, and it goes back either from upload itself, when nothing is sent, or from
 * the upload task when its request ends.
 */
#include "agents/dbagent/querytags.h"

#include <charconv>
#include <chrono>

#include "agents/dbagent/dbagent.h"
#include "base/random.h"
#include "core/stats/sketch/setbyte/setbyte.h"
#include "log/log.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using core::stats::sketch::set::SeenCertainty;
using core::telemetry::kTypeGauge;

// (3000 - 300) / 60 = 45 with no remainder, so 60 uploads land exactly on kMaxBudget. upload()
// tests the budget before adding, not after, so a step that did not divide evenly would overshoot.
constexpr int64_t kBudgetStep = (TagProcessor::kMaxBudget - TagProcessor::kStartBudget) / 60;

// Puts the permission back however the upload ends.
class permissionReturn {
 public:
  explicit permissionReturn(base::Chan<bool>& c) : c_(c) {}
  // The slot is free here because Tick received the token before the upload began. Without its
  // return no later upload could start.
  ~permissionReturn() { c_.TrySend(true); }
  permissionReturn(const permissionReturn&) = delete;
  permissionReturn& operator=(const permissionReturn&) = delete;

 private:
  base::Chan<bool>& c_;
};

}  // namespace

void ResultLogger::Report(const std::vector<api_client::Query>& records) {
  log::Debugf("Sent tags for %d queries", records.size());
}

std::vector<api_client::Query> buildPayload(const TagBatch& batch) {
  std::vector<api_client::Query> out;
  out.reserve(batch.size());
  for (const auto& [id, tags] : batch) {
    // Handle has already counted these tags against the budget. A batch holding nothing else gives
    // an empty payload, for which upload() sends no request.
    if (id == 0) continue;
    api_client::Query& q = out.emplace_back();
    q.Id = id;
    auto& m = q.Tags.emplace();
    for (const QueryTag& t : tags) m[t.Key].push_back(t.Value);
  }
  return out;
}

void sendTags(const std::vector<api_client::Query>& records, api_client::Client& client) {
  api_client::Reply r =
      client.makeRequest<std::vector<api_client::Query>, api_client::None>("PUT", "/queries", nullptr, &records, nullptr);
  if (!r.ok()) {
    log::Warnln("can't update tags:", r.error);
  } else if (r.status() != 200) {
    log::Warnln("can't update tags: HTTP", r.status());
  }
}

base::Result<std::unique_ptr<TagProcessor>> TagProcessor::New(api_client::Client* client, ResultReporter& reporter,
                                                               std::string_view name,
                                                               base::Chan<core::telemetry::Sample>* samples,
                                                               base::Clock& clock) {
  // The seen-set is made before the object, so its failure is returned as an error and a processor
  // that exists has a seen-set.
  auto seen = core::stats::sketch::set::NewSketch(maxTagSlots);
  if (!seen.ok()) return seen.error();
  return std::unique_ptr<TagProcessor>(
      new TagProcessor(std::move(seen).value(), client, reporter, name, samples, clock));
}

TagProcessor::TagProcessor(std::unique_ptr<core::stats::sketch::set::Sketch> seen, api_client::Client* client,
                           ResultReporter& reporter, std::string_view name,
                           base::Chan<core::telemetry::Sample>* samples, base::Clock& clock)
    : seen_(std::move(seen)),
      client_(client),
      reporter_(reporter),
      samples_(samples),
      clock_(clock),
      prefix_("agents." + core::telemetry::ScrubMetricNameComponent(name) + ".querytag."),
      nextUpload_(clock.Now() + 60s) {
  batch_.reserve(static_cast<size_t>(budget_));
  // The first token; without it the first due Tick would find no permission.
  canSend_.TrySend(true);
  key_.reserve(128);
}

// The upload task writes to canSend_ through a raw pointer, so it has to end before the members
// are destroyed.
TagProcessor::~TagProcessor() { uploader_.Join(); }

void TagProcessor::Handle(QueryTag&& tag) {
  // A non-empty allow set decides alone: a key in both sets passes.
  if (!queryTagAllowSet.empty()) {
    if (!queryTagAllowSet.contains(tag.Key)) return;
  } else if (queryTagDenySet.contains(tag.Key)) {
    return;
  }
  // Checked before the seen-set is updated, so a tag turned away here is not remembered and can
  // still be accepted after the next upload. Repeats arriving over budget count as discarded too.
  if (accepted_ >= budget_) {
    ++discarded_;
    return;
  }
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room. Query 5 with "db" and
  // "app" gives the key "5:db:app".
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, tag.Query).ptr;
  key_.assign(digits, end);
  key_ += ':';
  key_ += tag.Key;
  key_ += ':';
  key_ += tag.Value;
  switch (core::stats::sketch::setbyte::Update(*seen_, key_)) {
    case SeenCertainty::Seen:
      ++definitelySeen_;
      return;
    // An uncertain answer keeps the tag: a value sent twice is preferred to one lost.
    case SeenCertainty::MaybeSeen:
      ++perhapsSeen_;
      break;
    default:
      ++neverSeen_;
  }
  // std::move is only a cast, so tag.Query is still intact when it picks the list.
  batch_[tag.Query].push_back(std::move(tag));
  ++accepted_;
}

void TagProcessor::point(std::string_view suffix, double value) {
  std::string name = prefix_;
  name += suffix;
  points_.Add({std::move(name), value, kTypeGauge});
}

void TagProcessor::upload(base::WallTime now) {
  // A random fraction from 0 to 1 makes the factor 0.9 to 1.1, so the next upload is due 54 to 66
  // seconds from now.
  nextUpload_ = now + std::chrono::duration_cast<base::Duration>(60s * (0.9 + base::RandomFloat64() / 5));
  if (budget_ < kMaxBudget) budget_ += kBudgetStep;
  auto payload = std::make_shared<std::vector<api_client::Query>>(buildPayload(batch_));
  const size_t room = batch_.size();
  batch_ = TagBatch();
  batch_.reserve(room);
  reporter_.Report(*payload);
  if (samples_ != nullptr) point("new.tput", static_cast<double>(accepted_));
  if (client_ == nullptr || dryRun || payload->empty()) {
    // No task is started on this path, so the token goes back here.
    canSend_.TrySend(true);
  } else {
    uploader_.Join();  // it gave the permission back as its last act
    api_client::Client* client = client_;
    base::Chan<bool>* canSend = &canSend_;
    // The task captures plain pointers and a share of the payload, not this, so Handle can fill
    // the new batch meanwhile. The guard is declared first and so returns the token after sendTags
    // is done.
    uploader_ = base::Spawn("sendTags", [client, canSend, payload] {
      permissionReturn back(*canSend);
      sendTags(*payload, *client);
    });
  }
  accepted_ = 0;
}

void TagProcessor::Tick(base::WallTime t) {
  const base::WallTime now = clock_.Now();
  // With nothing accepted nextUpload_ stays in the past, so the first tag after a quiet spell goes
  // out at the next tick. If the token is missing the time does not move either, and each tick
  // tries again while the batch goes on filling up to the budget.
  if (now > nextUpload_ && accepted_ > 0) {
    if (canSend_.TryReceive()) {
      upload(now);
    } else if (samples_ != nullptr) {
      point("send_wait.tput", 1);
    }
  }
  if (samples_ == nullptr) return;
  const struct {
    // A reference, so that zeroing it below resets the member itself.
    uint64_t& counter;
    std::string_view suffix;
  } counters[] = {{definitelySeen_, "sketch.definitely_seen.tput"},
                  {perhapsSeen_, "sketch.perhaps_seen.tput"},
                  {neverSeen_, "sketch.never_seen.tput"},
                  {discarded_, "discarded.tput"}};
  for (const auto& c : counters) {
    if (c.counter == 0) continue;
    point(c.suffix, static_cast<double>(c.counter));
    c.counter = 0;
  }
  if (points_.Points.empty()) return;
  points_.Host = hostId;
  points_.Timestamp =
      static_cast<core::ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  samples_->Send(std::move(points_));
  // Moving leaves the old value unspecified, so the next tick's points start from a fresh sample.
  points_ = core::telemetry::Sample();
}

void ProcessTags(base::Chan<QueryTag>& tags, base::Chan<base::WallTime>& ticks, api_client::Client* client,
                 ResultReporter& reporter, std::string_view name, base::Chan<core::telemetry::Sample>* samples,
                 base::Clock& clock) {
  auto made = TagProcessor::New(client, reporter, name, samples, clock);
  if (!made.ok()) {
    log::Warnf("query tags: max-tag-slots %d: %v; query tags are not sent", maxTagSlots, made.error());
    // Without a seen-set the task only takes what arrives, so that
    // producers never wait on it.
    std::optional<QueryTag> tag;
    std::optional<base::WallTime> tick;
    base::Select sel;
    const int kTag = sel.AddReceive(tags, &tag);
    sel.AddReceive(ticks, &tick);
    for (;;) {
      int k = sel.Wait();
      if (k == kTag ? !tag : !tick) return;
    }
  }
  TagProcessor& p = *made.value();
  std::optional<QueryTag> tag;
  std::optional<base::WallTime> tick;
  base::Select sel;
  const int kTag = sel.AddReceive(tags, &tag);
  const int kTick = sel.AddReceive(ticks, &tick);
  for (;;) {
    const int k = sel.Wait();
    if (k == kTag) {
      // An empty optional after a wait means the queue was closed. Returning destroys the
      // processor held in made, which joins an upload in flight.
      if (!tag) return;
      p.Handle(std::move(*tag));
      tag.reset();
    } else if (k == kTick) {
      if (!tick) return;
      p.Tick(*tick);
    }
  }
}

}  // namespace zq::agents::dbagent
