#include "agents/dbagent/querymetrics.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "agents/common/origintag.h"
#include "agents/dbagent/dbagent.h"
#include "agents/dbstatus/dbstatus.h"
#include "base/text.h"
#include "base/time.h"
#include "log/log.h"

namespace zq::agents::dbagent {
namespace {

using namespace std::chrono_literals;
using core::telemetry::kTypeDerive;
using core::telemetry::kTypeGauge;
using queryagent::query::QueryEvent;

constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";
constexpr base::Duration kInsertInterval = 333333ns;
constexpr char kLetters[] = {'q', 'f', 'e', 'p', 'c'};

int letterIndex(char c) {
  switch (c) {
    case 'q': return 0;
    case 'f': return 1;
    case 'e': return 2;
    case 'p': return 3;
    case 'c': return 4;
    default: return -1;
  }
}

// Whether scrubbing as a metric-name component leaves s as it is: only
// lower-case letters, digits, '?' and single '_' not at the start.
bool clean(std::string_view s) {
  char prev = '_';
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?')) {
      return false;
    }
    prev = c;
  }
  return true;
}

// s scrubbed (trimmed first when asked); a clean s comes back as it is,
// without a copy.
enum class trim { no, yes };
std::string_view scrubbed(std::string_view s, std::string& buf, trim t = trim::no) {
  if (clean(s)) return s;
  buf = core::telemetry::ScrubMetricNameComponent(t == trim::yes ? base::TrimSpace(s) : s);
  return buf;
}

bool hasDigit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

core::ts::Ts unixSeconds(base::WallTime t) {
  return static_cast<core::ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

template <class Map>
size_t prune(Map& m) {
  return std::erase_if(m, [](const auto& kv) { return kv.second.Count == 0; });
}

}  // namespace

QueryMetrics::QueryMetrics(SamplesQueue& samples, BlacklistFunc blacklist, QueryTagsQueue* queryTags,
                           api_client::Client* client, checkin::State* checkin, int64_t maxFamilies,
                           base::Clock& clock)
    : samples_(samples),
      blacklist_(blacklist ? std::move(blacklist) : BlacklistFunc(builtinBlacklist)),
      queryTags_(queryTags),
      client_(client),
      checkin_(checkin),
      maxFamilies_(static_cast<size_t>(std::max<int64_t>(0, maxFamilies))),
      clock_(clock),
      currentSecond_(unixSeconds(clock.Now())),
      lastInsert_(clock.Monotonic()),
      selfMetric_("agents." + agentName + ".queries.tput"),
      tagPrefix_("agents." + agentName + ".tags.") {
  totals_.Quantiles.SetEpsilon(0.001);
  list_.reserve(16);
  made_.reserve(8);
  if (!TaggingDisabled()) newDetector();
}

void QueryMetrics::newDetector() {
  detector_.reset();
  if (TaggingDisabled()) return;
  auto d = queryagent::tagrate::NewDetector(maxSampleSlots, 60, maxAvgDigestRate, clock_);
  if (!d.ok()) {
    log::Warnf("tag rate detector: %v", d.error());
    return;
  }
  detector_ = std::move(d).value();
}

template <class Map, class Key, class Stored>
familyStats* QueryMetrics::family(Map& m, const Key& key, Stored stored) {
  if (auto it = m.find(key); it != m.end()) return &it->second;
  if (live_ >= maxFamilies_) {
    refusedThisEvent_ = true;
    return nullptr;
  }
  ++live_;
  return &m.try_emplace(stored(key)).first->second;
}

familyStats* QueryMetrics::family(idFamilies& m, uint64_t id) {
  return family(m, id, [](uint64_t k) { return k; });
}

familyStats* QueryMetrics::family(textFamilies& m, std::string_view key) {
  return family(m, key, [](std::string_view k) { return std::string(k); });
}

familyStats* QueryMetrics::family(taggedFamilies& m, tagView key) {
  return family(m, key, [](tagView k) { return core::digest::Tag{std::string(k.Name), std::string(k.Value)}; });
}

void QueryMetrics::Handle(const QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  // An empty action has no letter, like any action outside c, e, f, p, q.
  std::string_view action = e.Action();
  const int letter = action.empty() ? -1 : letterIndex(action.front());
  if (letter < 0) return;

  const uint64_t id = e.QueryID();
  const bool tagging = !TaggingDisabled();
  const bool makeTags = tagging && queryTags_ != nullptr;
  bool madeTag = false;
  refusedThisEvent_ = false;
  list_.clear();
  made_.clear();
  list_.push_back(&totals_);
  add(family(actions_[letter], id));

  if (e.DigestIsTruncated()) ++truncated_;

  if (!disableDbMetrics) {
    std::string_view d = e.Database();
    if (d.empty()) {
      d = kUnknownDatabase;
    } else if (d != kUnknownDatabase) {
      d = scrubbed(d, db_, trim::yes);
      if (d.empty()) d = kUnknownDatabase;
    }
    if (d != kUnknownDatabase) {
      if (tagging) madeTag = true;
      if (makeTags) made_.push_back(QueryTag{id, "db", std::string(d)});
      if (digestMetrics && hasDigit(d)) {
        dbDigested_ = core::telemetry::DigestNumbers(d);
        d = dbDigested_;
      }
    }
    add(family(dbs_, d));
  }

  if (!disableUserMetrics && !e.User().empty()) {
    std::string_view u = scrubbed(e.User(), user_, trim::yes);
    if (!u.empty()) {
      if (tagging && u != kUnknownUser) {
        madeTag = true;
        if (makeTags) made_.push_back(QueryTag{id, "user", std::string(u)});
      }
      add(family(users_, u));
    }
  }

  if (!disableCallerMetrics && !e.Origin().empty()) {
    caller_ = common::ScrubOriginTag(e.Origin());
    if (!caller_.empty()) {
      if (tagging) {
        madeTag = true;
        if (makeTags) made_.push_back(QueryTag{id, "origin", caller_});
      }
      add(family(callers_, caller_));
    }
  }

  if (!e.Verb().empty()) {
    std::string_view v = scrubbed(e.Verb(), verb_);
    if (!v.empty()) add(family(verbs_, v));
  }

  const std::vector<core::digest::Tag>& tags = e.Tags();
  bool own = false;
  for (const core::digest::Tag& t : tags) {
    if (t.Name == "zqopts" && t.Value == "sampleexplain") {
      own = true;
      break;
    }
  }
  if (!own && (!tags.empty() || madeTag) && tagging) {
    bool used = false;
    for (const core::digest::Tag& t : tags) {
      std::string_view n = scrubbed(t.Name, tagName_);
      std::string_view w = scrubbed(t.Value, tagValue_);
      if (n.empty() || w.empty()) continue;
      used = true;
      add(family(tagged_, tagView{n, w}));
      if (detector_) detector_->AddTag(n, w, currentSecond_);
      if (makeTags) made_.push_back(QueryTag{id, std::string(n), std::string(w)});
    }
    if (used) list_.push_back(&taggedTotals_);
    if (makeTags) offerTags();
  }

  const base::Duration duration = e.Duration();
  const bool counted = letter == letterIndex('c') || (duration > 0ns && !e.IsCursorOp());
  bool inserted = false;
  const int64_t ns = duration.count();
  if (counted) {
    const base::MonoTime now = clock_.Monotonic();
    if (now - lastInsert_ >= kInsertInterval) {
      inserted = true;
      lastInsert_ = now;
    }
    latency_.Inc(static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9);
  }

  std::string_view err;
  if (!own && !e.Error().empty()) err = scrubbed(e.Error(), error_);
  const int64_t lock = e.LockTime().count();
  for (familyStats* f : list_) {
    if (counted) {
      ++f->Count;
      f->Duration += ns;
      f->LockTime += lock;
    }
    f->AffectedRows += e.AffectedRows();
    f->ExaminedRows += e.ExaminedRows();
    f->SentRows += e.SentRows();
    if (!own) {
      f->Warnings += e.Warnings();
      if (e.SlowQueryFlag()) ++f->SlowFlag;
      if (e.BadIndexFlag()) ++f->NoGoodIndexFlag;
      if (e.NoIndexFlag()) ++f->NoIndexFlag;
      if (!err.empty()) f->addError(err);
    }
    if (inserted) f->Quantiles.Insert(static_cast<double>(ns));
  }
  if (refusedThisEvent_) ++refused_;
  ++events_;
}

void QueryMetrics::offerTags() {
  for (QueryTag& t : made_) {
    if (!queryTags_->TrySend(std::move(t))) break;  // full: the rest would not fit either
  }
}

void QueryMetrics::Flush(base::WallTime t) {
  currentSecond_ = unixSeconds(t);
  bool empty = true;
  for (const idFamilies& m : actions_) empty = empty && m.empty();
  if (empty && !dryRun) return;

  core::telemetry::Sample s{hostId, currentSecond_, {}};
  s.Points.reserve(live_ * 4 + 32);
  char prefix[48];
  for (size_t i = 0; i < actions_.size(); ++i) {
    for (auto& [id, f] : actions_[i]) {
      std::snprintf(prefix, sizeof prefix, "host.queries.%c.%016llx", kLetters[i],
                    static_cast<unsigned long long>(id));
      addSpecimens(prefix, true, f, s);
    }
  }
  if (totals_.Count != 0) addSpecimens("host.totals.queries", true, totals_, s);
  const struct {
    textFamilies& m;
    std::string_view prefix;
  } groups[] = {{dbs_, "host.dbs."}, {users_, "host.users."}, {verbs_, "host.verbs."}, {callers_, "host.callers."}};
  std::string name;
  for (const auto& g : groups) {
    for (auto& [key, f] : g.m) {
      name.assign(g.prefix);
      name += key;
      addSpecimens(name, false, f, s);
    }
  }
  writeTagMetrics(s);
  latency_.AddSpecimen(s);
  latency_.Reset();
  s.Add({selfMetric_, static_cast<double>(events_), kTypeDerive});
  s.Add({"host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), kTypeDerive});
  samples_.Send(std::move(s));
  dbstatus::SetCheckPoint();
  if (checkin_ != nullptr) checkin_->Ok();
}

void QueryMetrics::writeTagMetrics(core::telemetry::Sample& s) {
  bool write = false;
  if (taggedTotals_.Count != 0 && !TaggingDisabled()) {
    const bool high = detector_ && detector_->HighRate();
    const bool primed = detector_ && detector_->Primed();
    s.Add({tagPrefix_ + "avg_tput", detector_ ? detector_->RealRate() : 0, kTypeGauge});
    s.Add({tagPrefix_ + "per_tag_totals", static_cast<double>(taggedTotals_.Count), kTypeGauge});
    if (high) s.Add({tagPrefix_ + "high_rate", 1, kTypeGauge});
    if (primed) s.Add({tagPrefix_ + "primed", 1, kTypeGauge});
    bool acted = false;
    if (high && handleHighTagRate(tagged_, blacklist_, hostId, client_, clock_)) {
      acted = true;
      newDetector();
    }
    if (!acted) {
      write = primed || taggedTotals_.Count < static_cast<uint64_t>(std::max(0.0, maxAvgDigestRate));
    }
  }
  if (write) {
    std::string name;
    for (auto& [tag, f] : tagged_) {
      name = "host.queries.tagged.";
      name += tag.Name;
      name += '.';
      name += tag.Value;
      addSpecimens(name, false, f, s);
    }
    addSpecimens("host.totals.queries.tagged", false, taggedTotals_, s);
    return;
  }
  live_ -= tagged_.size();
  tagged_.clear();
  taggedTotals_.reset();
}

void QueryMetrics::Minute(base::WallTime t) {
  log::Debugln("minute ticker", base::FormatTime(t));
  size_t removed = 0;
  for (idFamilies& m : actions_) removed += prune(m);
  removed += prune(verbs_) + prune(dbs_) + prune(users_) + prune(callers_) + prune(tagged_);
  live_ -= removed;
  if (refused_ != 0) {
    log::Warnf("query metrics: %d events in the last minute found no room for a new family (%d families, "
               "max-query-slots %d)",
               refused_, live_ + removed, maxFamilies_);
    refused_ = 0;
  }
}

void SampleMetrics(base::Chan<queryagent::query::EventRef>& events, SamplesQueue& samples,
                   base::Chan<base::WallTime>& flushTicks, base::Chan<base::WallTime>& minuteTicks,
                   BlacklistFunc blacklist, QueryTagsQueue* queryTags, api_client::Client* client,
                   checkin::State* checkin, int64_t maxFamilies, base::Clock& clock) {
  QueryMetrics m(samples, std::move(blacklist), queryTags, client, checkin, maxFamilies, clock);
  std::optional<queryagent::query::EventRef> event;
  std::optional<base::WallTime> flush, minute;
  base::Select sel;
  const int kEvent = sel.AddReceive(events, &event);
  const int kFlush = sel.AddReceive(flushTicks, &flush);
  const int kMinute = sel.AddReceive(minuteTicks, &minute);
  for (;;) {
    const int k = sel.Wait();
    if (k == kEvent) {
      if (!event) {
        if (!dryRun) return;
        sel.SetEnabled(kEvent, false);
        continue;
      }
      m.Handle(**event);
      event.reset();  // the event is not kept past its processing
    } else if (k == kFlush) {
      if (!flush) return;
      m.Flush(*flush);
    } else if (k == kMinute) {
      if (!minute) {
        sel.SetEnabled(kMinute, false);
        continue;
      }
      m.Minute(*minute);
    }
  }
}

}  // namespace zq::agents::dbagent
