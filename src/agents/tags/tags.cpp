/*
 * Keeps the service's copy of the host's tags in step with several sources. Each source has its
 * own task, which cleans a payload and stores it in `tags_`; one loop task merges those entries on
 * a tick, compares the result with the last set it tried to send, and calls the service when they
 * differ. The tasks share the maps under `mu_`, while the last set belongs to the loop alone. A
 * finished source task is joined by the next `AddSource` or by the destructor.
 */
#include "agents/tags/tags.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.h"
#include "base/text.h"
#include "log/log.h"

namespace zq::agents::tags {

namespace {

using api_client::Tag;
using api_client::TagsPayload;

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ',' ||
         c == ':' || c == '_' || c == '#' || c == '-';
}

// A character passes only if it is one byte wide and allowed, so a wider code point gives a single
// '_': "a b" followed by the two bytes of an accented letter comes out as "a_b_".
std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    int w = base::DecodeRune(s, i, cp);  // each byte of an invalid sequence counts as one
    out.push_back(w == 1 && Allowed(s[i]) ? s[i] : '_');
    i += static_cast<size_t>(w);
  }
  return out;
}

// Go-like "[{key value} {key value}]", the form the log line has always had.
std::string TagsText(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + tags[i].Key + " " + tags[i].Value + "}";
  }
  return out + "]";
}

// With equal sizes and unique keys on both sides, finding each earlier tag in the new set proves
// the sets equal in any order. No earlier set counts as size 0, so an empty first set needs no
// update.
bool SameSet(const std::vector<Tag>& now, const std::optional<std::vector<Tag>>& last) {
  const size_t lastSize = last ? last->size() : 0;
  if (now.size() != lastSize) return false;
  if (!last) return true;
  std::map<std::string_view, std::string_view> index;
  for (const Tag& t : now) index.emplace(t.Key, t.Value);  // keys are unique after cleaning
  for (const Tag& t : *last) {
    auto it = index.find(t.Key);
    if (it == index.end() || it->second != t.Value) return false;
  }
  return true;
}

class tagSyncer final : public Syncer {
 public:
  tagSyncer(uint64_t hostID, std::shared_ptr<core::polytick::Subscriber> subs, api_client::Client& client,
            std::string mode)
      : hostID_(hostID), subs_(std::move(subs)), apiClient_(client), tagsSyncMode_(std::move(mode)) {}

  // One signal wakes the loop and the source tasks alike. The map is swapped out under `mu_` but
  // joined without it: a source whose queue was closed takes `mu_` to retire, and joining it with
  // the lock held would deadlock.
  ~tagSyncer() override {
    stop_.Fire();
    loop_.Join();
    std::map<uint64_t, base::Task> tasks;
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks.swap(sourceTasks_);
    }
    for (auto& [id, t] : tasks) t.Join();
  }

  void Start() {
    // Taking the mailbox here starts the subscription's count of ticks now,
    // not whenever the loop's task first runs.
    base::Chan<base::WallTime>& ticks = subs_->C();
    loop_ = base::Spawn("TagSyncer", [this, &ticks] { runLoop(ticks); });
  }

  std::shared_ptr<TagQueue> AddSource(const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    // Tasks of closed sources need nothing more of the mutex: join them here
    // so that sources coming and going do not pile up threads.
    for (uint64_t id : finishedTasks_) sourceTasks_.erase(id);
    finishedTasks_.clear();
    if (auto it = sources_.find(name); it != sources_.end()) {
      log::Fatalln("tag source", name, "already registered:", it->second);
    }
    sources_[name] = true;
    auto q = std::make_shared<TagQueue>(1);
    const uint64_t id = nextTaskId_++;
    // `mu_` is still held here, so the new task cannot report its id as finished before its handle
    // is in the map.
    sourceTasks_.emplace(id, base::Spawn("tags:" + name, [this, id, name, q] { runSource(id, name, *q); }));
    return q;
  }

  uint64_t syncs() const { return syncs_.load(std::memory_order_acquire); }
  std::map<std::string, bool> sources() {
    std::lock_guard<std::mutex> l(mu_);
    return sources_;
  }
  std::map<std::string, std::vector<Tag>> tags() {
    std::lock_guard<std::mutex> l(mu_);
    std::map<std::string, std::vector<Tag>> out;
    for (const auto& [name, p] : tags_) out[name] = p.Additions.value_or(std::vector<Tag>{});
    return out;
  }

 private:
  void runSource(uint64_t id, const std::string& name, TagQueue& q) {
    base::Select sel;
    std::optional<TagsPayload> p;
    const int kPayload = sel.AddReceive(q, &p);
    sel.AddSignal(stop_);
    for (;;) {
      if (sel.Wait() != kPayload) return;  // the syncer is going away
      if (!p) break;
      std::vector<Tag> cleaned = cleanupTagNameValue(p->Additions.value_or(std::vector<Tag>{}));
      std::lock_guard<std::mutex> l(mu_);
      tags_[name] = TagsPayload{std::move(cleaned), std::nullopt};
    }
    std::lock_guard<std::mutex> l(mu_);
    finishedTasks_.push_back(id);
    auto it = tags_.find(name);
    // With tags left, the name stays in both maps; without, it leaves both. Mirror mode compares
    // the sizes of the maps, so a retired name left only in `sources_` would hold back its updates
    // for good.
    if (it == tags_.end() || !it->second.Additions || it->second.Additions->empty()) {
      sources_.erase(name);
      if (it != tags_.end()) tags_.erase(it);
    } else {
      sources_[name] = false;
    }
  }

  void runLoop(base::Chan<base::WallTime>& ticks) {
    TagsPayload last;  // the last set sent
    base::Select sel;
    std::optional<base::WallTime> tick;
    const int kTick = sel.AddReceive(ticks, &tick);
    sel.AddSignal(stop_);
    while (sel.Wait() == kTick && tick) {
      sync(last);
      syncs_.fetch_add(1, std::memory_order_release);
    }
    subs_->Unsubscribe();
  }

  void sync(TagsPayload& last) {
    const bool mirror = tagsSyncMode_ == "mirror";
    std::vector<Tag> all;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (tags_.empty()) return;
      // A mirror update with a source's tags missing would remove them.
      if (mirror && tags_.size() != sources_.size()) return;
      for (const auto& [name, payload] : tags_) {
        if (payload.Additions) all.insert(all.end(), payload.Additions->begin(), payload.Additions->end());
      }
    }
    // The sources' tags are clean already and pass unchanged; this pass settles keys that sources
    // share. With env=prod from one and env=dev from another, prod stays as the greater text. It
    // runs without the lock, as does the request, so a slow service does not block the sources.
    std::vector<Tag> cleaned = cleanupTagNameValue(all);
    if (SameSet(cleaned, last.Additions)) return;

    TagsPayload update;
    update.Additions = cleaned;
    if (mirror) update.Removals = std::vector<std::string>{"*"};
    api_client::Reply r = apiClient_.Hosts.ModifyTags(hostID_, update);
    // A 500 arrives as an error, while a 204 passes `ok()` and is caught by the status check.
    if (!r.ok()) {
      log::Warnln("can't update tags:", r.error);
    } else if (r.response && r.response->StatusCode != 200) {
      log::Warnln("can't update tags: HTTP", r.response->StatusCode);
    } else {
      log::Println("updated tags to", TagsText(cleaned));
    }
    // Whatever the outcome: a failed update waits for the set to change.
    last = std::move(update);
  }

  std::mutex mu_;  // guards sources_, tags_ and the source tasks
  std::map<std::string, bool> sources_;
  // The keys are a subset of those in `sources_`, entered with a source's first payload, even an
  // empty one. Equal sizes therefore mean that every source has delivered.
  std::map<std::string, TagsPayload> tags_;
  std::map<uint64_t, base::Task> sourceTasks_;
  std::vector<uint64_t> finishedTasks_;  // of closed sources, to be joined
  uint64_t nextTaskId_ = 0;

  const uint64_t hostID_;
  const std::shared_ptr<core::polytick::Subscriber> subs_;
  api_client::Client& apiClient_;
  const std::string tagsSyncMode_;

  std::atomic<uint64_t> syncs_{0};  // sync passes done, for tests
  base::Signal stop_;
  base::Task loop_;
};

}  // namespace

std::vector<Tag> cleanupTagNameValue(const std::vector<Tag>& tags) {
  std::map<std::string, std::string> kept;
  for (const Tag& t : tags) {
    std::string key = CleanText(t.Key);
    if (key.empty()) continue;
    std::string value = CleanText(t.Value);
    auto it = kept.find(key);
    // The greater value wins whatever the input order: dev then prod replaces, prod then dev
    // keeps, and both give prod.
    if (it == kept.end()) {
      kept.emplace(std::move(key), std::move(value));
    } else if (value >= it->second) {
      it->second = std::move(value);
    }
  }
  std::vector<Tag> out;
  out.reserve(kept.size());
  for (auto& [k, v] : kept) out.push_back(Tag{k, v});
  return out;
}

uint64_t SyncsForTest(Syncer& syncer) { return dynamic_cast<tagSyncer&>(syncer).syncs(); }

std::map<std::string, bool> SourcesForTest(Syncer& syncer) { return dynamic_cast<tagSyncer&>(syncer).sources(); }

std::map<std::string, std::vector<Tag>> TagsForTest(Syncer& syncer) { return dynamic_cast<tagSyncer&>(syncer).tags(); }

std::unique_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<core::polytick::Subscriber> subs,
                                  api_client::Client& client, std::string mode) {
  // The period has to be set before `Start` opens the count of ticks, and before `subs` is moved
  // into the syncer.
  subs->SetPeriod(60, 0);
  auto s = std::make_unique<tagSyncer>(hostID, std::move(subs), client, std::move(mode));
  s->Start();
  return s;
}

}  // namespace zq::agents::tags
