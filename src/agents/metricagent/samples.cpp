/*
 * Carries query samples from the capture agent to the service through two loops joined by a queue.
 * The intake decodes records from a connection, cuts long texts and queues them; the upload drains
 * the queue at each tick, applies the sampling and text rules, moves texts and plans to the
 * gateway if there is one, and posts the batch. The sensitive-text check has to come before the
 * gateway step, or a password would reach the gateway. The upload copies that check once at its
 * start, so it must be set earlier.
 */
#include "agents/metricagent/samples.h"

#include <mutex>

#include <re2/re2.h>

#include "agents/dbagent/dbagent.h"
#include "agents/globals/globals.h"
#include "agents/metricagent/internal.h"
#include "agents/metricagent/metricagent.h"
#include "agents/metricagent/options.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "log/log.h"
#include "platform/gob/decoder.h"

namespace zq::agents::metricagent {
namespace {

namespace sg = security_gateway::client;
using Sample = api_client::QuerySample;

constexpr char kIntakeCheckin[] = "collectQuerySamples";
// The counter starts at 0 and the summary comes when it has reached 59, so one summary covers 60
// passes.
constexpr int kSummaryTicks = 59;

struct sensitiveCheckHolder {
  std::mutex mu;
  SensitiveTextCheck check;
};
// Allocated once and never destroyed, so a task still running at process exit finds a live mutex.
sensitiveCheckHolder& Sensitive() {
  static auto* h = new sensitiveCheckHolder;
  return *h;
}

// A view into the sample's own buffer: it dangles once the text is reset or replaced. An absent
// text and an empty one look the same here.
std::string_view textOf(const Sample& s) {
  if (!s.Text) return {};
  return std::string_view(reinterpret_cast<const char*>(s.Text->data()), s.Text->size());
}

void setText(Sample& s, std::string_view text) { s.Text = std::vector<uint8_t>(text.begin(), text.end()); }

// With onlyWithoutReason, a reason that the sample already carries is kept. Truncated is cleared
// because no cut text remains.
void removeText(Sample& s, std::string_view reason, bool onlyWithoutReason = false) {
  s.Text.reset();
  if (!onlyWithoutReason || s.TextEmptyReason.empty()) s.TextEmptyReason = std::string(reason);
  s.Truncated = false;
}

bool textOff(const Sample& s) {
  return disableSamplingText && !DynSampleText().Get() && !TheSampleTextWhitelist().Get(s.Query);
}

// The comment rules: the statement's comments, or the part the expression
// picks from them, become the text.
void applyCommentRules(Sample& s) {
  // A copy, because setText and removeText replace the sample's own buffer while the digest result
  // is still in use.
  std::string copy(textOf(s));
  core::digest::DigestResult d = core::digest::Digest(copy, core::digest::kCollectComments);
  s.Truncated = false;
  if (d.comments.empty()) {
    removeText(s, "comments-empty");
    return;
  }
  // No expression means that the comments are wanted whole.
  const re2::RE2* expr = CommentExpression();
  if (!expr) {
    setText(s, d.comments);
    return;
  }
  re2::StringPiece match;
  // An expression such as "x*" can match nothing at all; an empty match counts as a mismatch.
  if (!expr->Match(d.comments, 0, d.comments.size(), re2::RE2::UNANCHORED, &match, 1) || match.empty()) {
    removeText(s, "comments-mismatch");
    return;
  }
  std::string text(match.data(), match.size());
  if (!text.starts_with("/*")) text = "/* " + text;
  if (!text.ends_with("*/")) text += " */";
  setText(s, text);
}

// The text a gateway keeps for a plan: the plan document itself when the
// sample carries it as a JSON string of valid JSON, else the plan's JSON.
std::string gatewayPlan(const base::json::RawMessage& plan) {
  // A plan stored as the JSON string "{\"a\":1}" yields {"a":1}; a string whose content is not
  // JSON is returned still quoted.
  auto parsed = base::json::Parse(plan.json);
  if (parsed.ok() && parsed->is_string()) {
    const std::string& doc = parsed->get_ref<const std::string&>();
    if (base::json::Parse(doc).ok()) return doc;
  }
  return plan.json;
}

// Zeroes the caller's counters, so a summary covers only the passes since the last one. With sent
// at 0, bundles is 0 too, as a bundle holds at least one sample.
void logSummary(size_t& sent, int& bundles) {
  if (sent != 0) {
    log::Printf("sent %d query samples (%d bundles) to API", sent, bundles);
    bundles = 0;
  }
  sent = 0;
}

}  // namespace

std::string SnifferSocketPath() {
  // Host 7 of "zq-mysql-metrics" gives "/var/run/kavrimot/zq-mysql-metrics_7/ipc" with the default
  // run directory. The host ID must be known before the call.
  return runDir + "/" + base::Sprintf("%s_%d", config::Global().Name, dbagent::hostId) + "/ipc";
}

CtsChannels ConnectToSniffer(std::vector<common::CommFunc> handlers) {
  auto link = std::make_shared<common::AgentLink>(
      common::ConnectAgents(SnifferSocketPath(), "connectToSniffer", /*active=*/false,
                            [](std::function<void()> task) { GoRobust("connectToSniffer", std::move(task)); },
                            std::move(handlers)));
  // The link's two signals live as long as anyone holds one of them.
  return {std::shared_ptr<common::MulticloseChan>(link, &link->exit_request()),
          std::shared_ptr<common::MulticloseChan>(link, &link->exit_completed())};
}

// Asked at the intake and again at the upload, so a switch that flips also governs samples already
// queued.
bool SamplingOff() { return disableSampling && !DynSampleText().Get(); }

void SetSensitiveTextCheck(SensitiveTextCheck check) {
  std::lock_guard<std::mutex> l(Sensitive().mu);
  Sensitive().check = std::move(check);
}

void CollectQuerySamples(common::Conn& conn, QuerySampleQueue& queue, bool block, const SampleObserver& observer) {
  checkin::Update(kIntakeCheckin, checkin::kStarted, "");
  common::ConnSource src(conn);
  platform::gob::Decoder dec(src);
  uint32_t discards = 0;
  // A limit of zero or less becomes 1; a negative number cast to size_t would otherwise be huge
  // and lift the limit.
  const size_t maxText = static_cast<size_t>(std::max<int64_t>(dbagent::maxImportantSampleLength, 1));
  for (;;) {
    // A new object per record: the queue takes it over, and gob leaves fields absent from the
    // stream untouched, so a reused one would keep old values.
    auto s = std::make_shared<Sample>();
    // The end of the stream arrives here as an error too, and the loop is left either way.
    if (auto err = dec.Decode(s.get())) {
      checkin::Update(kIntakeCheckin, checkin::kError, "");
      log::Warnln("error reading sample:", err);
      break;
    }
    if (s->Text && s->Text->size() > maxText) {
      s->Text->resize(maxText);
      s->Truncated = true;
    }
    if (SamplingOff()) {
      checkin::Update(kIntakeCheckin, checkin::kOK, "");
      continue;
    }
    // Must precede the queueing, which moves the pointer away. A sample that is then discarded has
    // been seen as well.
    if (observer) observer(*s);
    if (block) {
      queue.Send(std::move(s));
      checkin::Update(kIntakeCheckin, checkin::kOK, "");
      continue;
    }
    if (queue.TrySend(std::move(s))) {
      checkin::Update(kIntakeCheckin, checkin::kOK, "");
      if (discards != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discards);
        discards = 0;
      }
      continue;
    }
    checkin::Update(kIntakeCheckin, checkin::kError, "");
    // One warning per run of discards; the count is reported when a sample next fits.
    if (discards == 0) log::Warnln("collectQuerySamples: cannot queue sample");
    ++discards;
  }
  checkin::Update(kIntakeCheckin, checkin::kExited, "");
}

std::pair<TakeStatus, std::shared_ptr<Sample>> tryGetSample(QuerySampleQueue& queue) {
  std::optional<std::shared_ptr<Sample>> got = queue.TryReceive();
  // Closed is reported only once the queue is drained, so samples queued before the close are
  // still delivered.
  if (!got) return {queue.closed() && queue.size() == 0 ? TakeStatus::kClosed : TakeStatus::kNothingReady, nullptr};
  std::shared_ptr<Sample> s = std::move(*got);
  if (SamplingOff()) return {TakeStatus::kDropped, nullptr};
  std::shared_ptr<queryagent::filter::pattern::PatternFilter> filter = PatternFilter();
  // Judged on the full statement, before the rules below remove the text or reduce it to comments.
  if (filter && !filter->CanSample(textOf(*s))) return {TakeStatus::kDropped, nullptr};
  if (textOff(*s)) {
    removeText(*s, "text-disabled");
  } else if (textOf(*s).empty() || textOf(*s) == "/**/") {
    removeText(*s, "text-empty", /*onlyWithoutReason=*/true);
  } else if (CommentSampling()) {
    applyCommentRules(*s);
  }
  return {TakeStatus::kKept, std::move(s)};
}

void preProcessSecGwSamples(std::vector<std::shared_ptr<Sample>>& batch, sg::QueriesService* gateway) {
  if (!gateway) return;
  std::vector<sg::QuerySample> records;
  std::vector<Sample*> moved;
  for (const auto& s : batch) {
    sg::QuerySample r;
    bool any = false;
    if (!textOf(*s).empty()) {
      r.Text = std::string(textOf(*s));
      // The text leaves the sample before the gateway is called, so a failed call posts a bare
      // sample rather than the text.
      s->Text.reset();
      any = true;
    }
    if (!s->Plan.json.empty()) {
      r.Plan.text = gatewayPlan(s->Plan);
      s->Plan.json.clear();
      any = true;
    }
    if (s->ExplainErr && !s->ExplainErr->Message.empty()) {
      r.PlanErrMsg = s->ExplainErr->Message;
      s->ExplainErr.reset();
      any = true;
    }
    // Samples with nothing to hand over get no record; `moved` keeps the owner of each record at
    // the same index.
    if (any) {
      records.push_back(std::move(r));
      moved.push_back(s.get());
    }
  }
  if (records.empty()) return;
  sg::SaveSamplesResponse ids;
  api_client::Reply reply = gateway->SaveSamples(records, &ids);
  // IDs are matched by position, so with a different count none can be assigned.
  if (!reply.ok() || ids.SampleIds.size() != records.size()) {
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", records.size(), ids.SampleIds.size(), reply.error);
    return;
  }
  for (size_t k = 0; k < moved.size(); ++k) setText(*moved[k], "ZQSG:" + ids.SampleIds[k]);
}

void SendQuerySamplesToAPI(QuerySampleQueue& queue, base::Chan<base::WallTime>* ticks, checkin::State& state) {
  SendQuerySamplesToAPI(queue, ticks, state, *globals::ApiClient());
}

void SendQuerySamplesToAPI(QuerySampleQueue& queue, base::Chan<base::WallTime>* ticks, checkin::State& state,
                           api_client::Client& client) {
  SensitiveTextCheck sensitive;
  {
    std::lock_guard<std::mutex> l(Sensitive().mu);
    sensitive = Sensitive().check;
  }
  int tickCount = 0;
  size_t sent = 0;
  int bundles = 0;
  for (bool last = false; !last;) {
    if (!ticks) {
      base::Signal never;
      never.Wait();
    }
    // A closed tick queue only sets `last`; the pass below still runs and sends what is queued.
    last = !ticks->Receive().has_value();
    std::vector<std::shared_ptr<Sample>> batch;
    for (;;) {
      auto [status, s] = tryGetSample(queue);
      if (status == TakeStatus::kNothingReady) break;
      if (status == TakeStatus::kClosed) {
        log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
        last = true;
        break;
      }
      if (!s) continue;
      // The agent's own CREATE USER, seen by the capture agent, among others.
      if (sensitive && !textOf(*s).empty() && sensitive(textOf(*s))) removeText(*s, "sensitive-data");
      batch.push_back(std::move(s));
    }
    if (!batch.empty()) {
      preProcessSecGwSamples(batch, SecurityGatewayQueries());
      std::vector<Sample> body;
      body.reserve(batch.size());
      // A sample no one else holds is moved, not copied (its text may be 16 KB).
      for (auto& s : batch) body.push_back(s.use_count() == 1 ? std::move(*s) : *s);
      // A batch that fails is logged and not queued again.
      api_client::Reply reply = api_client::QueriesService(client).AddSamples(body);
      if (!reply.ok()) {
        state.Error("");
        log::Warnf("error sending %d samples to API: %s", body.size(), reply.error);
      } else {
        state.Ok();
        sent += body.size();
        ++bundles;
      }
    }
    if (tickCount >= kSummaryTicks || last) {
      logSummary(sent, bundles);
      tickCount = 0;
    } else {
      ++tickCount;
    }
  }
}

}  // namespace zq::agents::metricagent
