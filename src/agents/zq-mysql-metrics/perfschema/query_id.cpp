/*
 * Answers which query ID, verb and sensitivity belong to a server digest, by fetching the
 * statement's text and digesting it. Callers of ID look in the cache first; on a miss they share a
 * pending node, queue one request and wait for the node's signal. A single task serves the
 * requests, stores the answers and ages out old entries on a timer. The creating thread fills the
 * cache with one bulk query before the provider is handed out. Lock order matters: the cache mutex
 * isn't held while a caller waits or a notification sleeps.
 */
#include "agents/zq-mysql-metrics/perfschema/query_id.h"

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "agents/action/action.h"
#include "agents/metricagent/metricagent.h"
#include "agents/proto/mysql/mysql.h"
#include "agents/proto/mysql/sensitive/sensitive.h"
#include "agents/queries/digestqueue.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/perfschema/summary.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/ident/ident.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "platform/mysql/errors.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRequestCapacity = 200;
constexpr base::Duration kExpiryPeriod = 900s;
// Ages are compared with the uptime clock, which counts seconds unless the environment supplies
// another.
constexpr uint32_t kFailureAge = 600;
constexpr uint32_t kValidAge = 4200;
// With fewer cached entries than this, valid answers are kept whatever their age.
constexpr size_t kValidExpiryFloor = 20000;
constexpr uint8_t kPermanent = 4;  // a failure count above 3 is for good
// At 100 ms each, the sleeps of a whole warm-up add up to at most 10 seconds.
constexpr int kMaxWarmupSleeps = 100;
constexpr base::Duration kWarmupSleep = 100ms;

bool validDigest(std::string_view d) { return d.size() == 32 || d.size() == 64; }

// An id of 0 records a lookup that gave no answer; such an entry is kept until it expires and can
// then be tried again.
struct idData {
  std::string verb;
  uint64_t id = 0;
  uint32_t lastseen = 0;
  bool sensitive = false;
};

// The data is written before the signal fires and not after, so waiters can read it without the
// mutex.
struct idNode {
  idData data;
  base::Signal ready;
};

// Shares the node with the waiting callers, so it outlives its removal from the pending map.
struct idRequest {
  std::string mysqlID;
  std::shared_ptr<idNode> node;
};

// Digests a copy of the text: (query ID, verb, sensitive), or no digest.
struct digested {
  bool empty = true;
  uint64_t id = 0;
  std::string verb;
  std::string digest;
  bool sensitive = false;
};

digested digestText(std::string_view text) {
  std::string copy(text);
  core::digest::DigestResult r = proto::mysql::Digest(copy);
  digested out;
  out.empty = r.digest.empty();
  out.digest = std::string(r.digest);
  out.verb = std::move(r.verb);
  out.id = core::ident::IDFromString(out.digest);
  out.sensitive = proto::mysql::sensitive::QueryTextMayContainSensitiveData(out.verb, out.digest);
  return out;
}

class queryIDProvider final : public QueryIDProvider {
 public:
  queryIDProvider(std::shared_ptr<util::Db> db, queries::DigestQueue* digestQueue, ProviderEnv env)
      : db_(std::move(db)),
        digestQueue_(digestQueue),
        clock_(env.clock ? *env.clock : base::DefaultClock()),
        uptime_(env.uptime ? std::move(env.uptime) : std::function<uint32_t()>(core::uptime::Seconds)),
        afterExpiry_(std::move(env.afterExpiry)),
        requestCh_(kRequestCapacity),
        expiry_(kExpiryPeriod, clock_) {
    // Started in the body rather than the initializer list, because run() uses members and some
    // are declared after task_.
    task_ = base::Spawn("QueryIDProvider", [this] { run(); });
  }

  // The task works on this object, so it has to finish before the members go.
  ~queryIDProvider() override {
    Close();
    task_.Join();
  }

  void Close() override { quitCh_.Fire(); }

  IDAnswer ID(std::string_view digest) override {
    std::shared_ptr<idNode> node;
    bool send = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = idReadyMap_.find(digest);
      if (it != idReadyMap_.end()) {
        // Only valid answers are refreshed by use. A failure keeps the time it was stored, so
        // frequent callers can't put off its retry.
        if (it->second.id != 0) it->second.lastseen = uptime_();
        return {it->second.id, it->second.verb, it->second.sensitive};
      }
      auto f = idFailedMap_.find(digest);
      if (f != idFailedMap_.end() && f->second > 3) return {};
      // Checked under the mutex that run() holds while it stops, so no node can be added after the
      // last waiters were released.
      if (stopped_) return {};
      auto p = idPendingMap_.find(digest);
      if (p != idPendingMap_.end()) {
        node = p->second;
      } else {
        node = std::make_shared<idNode>();
        idPendingMap_.emplace(std::string(digest), node);
        send = true;
      }
    }
    // Sent without the mutex: the task needs it to finish a request, so a sender blocked on a full
    // channel while holding it would stop both.
    if (send) requestCh_.Send(idRequest{std::string(digest), node});
    // If the provider stops meanwhile, the node fires with its defaults and the caller gets ID 0.
    node->ready.Wait();
    return {node->data.id, node->data.verb, node->data.sensitive};
  }

  // Fills the cache with one statement; (rows fetched, valid, nodes, error).
  void warmUp() {
    // The provider's task already runs by now, so requests and this fill can meet; the checks
    // under the mutex below sort them out.
    int fetched = 0, valid = 0, nodes = 0;
    base::Error err;
    {
      DigestUnlock unlock = lockDigest();
      auto rs = db_->Query(metricagent::Marker() + kWarmupStatement);
      if (!rs.ok()) {
        err = rs.error();
      } else {
        util::ResultSet& r = **rs;
        const uint32_t lastseen = uptime_();
        base::Error readErr;
        while (r.Next()) {
          ++fetched;
          if (auto e = util::ExpectColumns(r, 2)) {
            // Keeps the first row error for the log but goes on reading, so fetched still counts
            // the rows.
            if (!readErr) readErr = e;
            continue;
          }
          std::optional<std::string> digest = util::NullableText(r, 0);
          std::optional<std::string> text = util::NullableText(r, 1);
          if (!digest || !text || text->empty() || !validDigest(*digest)) continue;
          ++valid;
          std::optional<digested> d;
          {
            std::lock_guard<std::mutex> l(mu_);
            // A digest already answered or being fetched is left alone, so the request under way
            // stores its own answer.
            if (idReadyMap_.count(*digest) != 0 || idPendingMap_.count(*digest) != 0) continue;
            d = digestText(*text);
            if (d->id != 0) {
              idReadyMap_[*digest] = idData{d->verb, d->id, lastseen, d->sensitive};
            } else {
              // Any text that gives no ID is final here, whereas getID does this only for an empty
              // digest.
              idFailedMap_[*digest] = kPermanent;
            }
          }
          ++nodes;
          // Called after the mutex is released, as it may sleep.
          if (d->id != 0) notify(d->id, d->digest);
        }
        err = readErr ? readErr : r.Err();
        r.Close();
      }
    }
    if (err) {
      log::Warnf("IdProvider warmup: %d rows fetched, %d valid, %d nodes. Error: %v", fetched, valid, nodes, err);
    } else {
      log::Printf("IdProvider warmup: %d rows fetched, %d valid, %d nodes, %d unused sleeps, %d unsent digests",
                  fetched, valid, nodes, warmupSleeps_, unsentDigests_);
    }
    inWarmup_ = false;
  }

 private:
  void notify(uint64_t id, const std::string& digest) {
    queries::QueueStatus st = queries::QueueStatus::NotTaken;
    if (digestQueue_ != nullptr) st = digestQueue_->QueueQueryDigest(id, digest);
    // The budget is shared by all digests of the warm-up; once it is used up or the warm-up is
    // over, a full queue only raises unsentDigests_. QueueFull can only come from a real queue, so
    // the pointer isn't null here.
    while (inWarmup_ && warmupSleeps_ > 0 && st == queries::QueueStatus::QueueFull) {
      clock_.SleepFor(kWarmupSleep);
      --warmupSleeps_;
      st = digestQueue_->QueueQueryDigest(id, digest);
    }
    if (st == queries::QueueStatus::QueueFull) ++unsentDigests_;
  }

  // Runs on the provider's task for one digest and ends in one of three ways: a valid answer, a
  // permanent failure when the text has an empty digest, or a stored ID 0 when the query failed,
  // no row or text came back, or the ID was 0. The last is retried after expire() drops it.
  void getID(const idRequest& req) {
    std::optional<std::string> text;
    base::Error err;
    {
      DigestUnlock unlock = lockDigest();
      action::Timer t = action::Start("Fetch query text", 4s, 0s);
      auto rs = db_->Query(metricagent::Marker() + kDigestTextStatement, {req.mysqlID});
      if (!rs.ok()) {
        err = rs.error();
      } else {
        util::ResultSet& r = **rs;
        if (r.Next()) {
          err = util::ExpectColumns(r, 1);
          if (!err) text = util::NullableText(r, 0);
        } else {
          err = r.Err();
          if (!err) err = base::Error(std::string(platform::mysql::kNoRowsText));
        }
        r.Close();
      }
      t.Done();
    }

    idData answer;
    std::optional<digested> d;
    bool failedForGood = false;
    if (!err && text && !text->empty()) {
      d = digestText(*text);
      if (d->empty) {
        failedForGood = true;
      } else if (d->id != 0) {
        answer = idData{d->verb, d->id, 0, d->sensitive};
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (failedForGood) {
        idFailedMap_[req.mysqlID] = kPermanent;
      } else {
        // Set for failures too, since their age decides when they are dropped.
        answer.lastseen = uptime_();
        idReadyMap_[req.mysqlID] = answer;
        if (answer.id != 0) idFailedMap_.erase(req.mysqlID);
      }
      // Storing the answer, removing the node and firing it happen under one lock, so another
      // caller finds either the pending node or the outcome, not a gap that would start a second
      // fetch.
      idPendingMap_.erase(req.mysqlID);
      req.node->data = answer;
      req.node->ready.Fire();
    }
    // Waiters are released first, so queueing the digest doesn't delay them.
    if (answer.id != 0) notify(answer.id, d->digest);
  }

  // Drops old entries. At uptime 5000, failures stored before 4400 go, and so do valid answers
  // last used before 800 if the cache has at least 20000 entries.
  void expire() {
    const uint32_t now = uptime_();
    size_t before = 0, validBefore = 0, failedBefore = 0, removedValid = 0, removedFailed = 0, perma = 0,
           newPerma = 0;
    bool anyFailed = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      before = idReadyMap_.size();
      const uint32_t failureBound = now > kFailureAge ? now - kFailureAge : 0;
      // A bound of 0 expires nothing, as no unsigned time is below it.
      const uint32_t validBound = now > kValidAge && before >= kValidExpiryFloor ? now - kValidAge : 0;
      for (auto it = idReadyMap_.begin(); it != idReadyMap_.end();) {
        const idData& e = it->second;
        if (e.id == 0) {
          ++failedBefore;
          if (e.lastseen < failureBound) {
            // The count outlives the dropped entry. A digest whose fetch keeps failing reaches 4
            // at its fourth expiry and is then refused for good; a success before that erases the
            // count.
            uint8_t& count = idFailedMap_[it->first];
            // Stops at 255, because wrapping to 0 would turn a permanent failure back into a fresh
            // one.
            if (count < 255) ++count;
            if (count > 3) ++newPerma;
            ++removedFailed;
            it = idReadyMap_.erase(it);
            continue;
          }
        } else {
          ++validBefore;
          if (e.lastseen < validBound) {
            ++removedValid;
            it = idReadyMap_.erase(it);
            continue;
          }
        }
        ++it;
      }
      anyFailed = !idFailedMap_.empty();
      for (const auto& [digest, count] : idFailedMap_) perma += count > 3 ? 1 : 0;
    }
    const size_t removed = removedValid + removedFailed;
    if (removed == 0) return;
    std::string suffix = anyFailed ? base::Sprintf("; %d perma-errors [%d new]", perma, newPerma) : std::string();
    log::Printf("IDProvider discarded %d+%d=%d items [%d+%d=%d -> %d+%d=%d]%s", removedValid, removedFailed, removed,
                validBefore, failedBefore, before, validBefore - removedValid, failedBefore - removedFailed,
                before - removed, suffix);
  }

  // Requests and expiry are handled in turn on this one task, so getID and expire never overlap.
  void run() {
    std::optional<idRequest> req;
    std::optional<base::WallTime> tick;
    base::Select sel;
    const int kRequest = sel.AddReceive(requestCh_, &req);
    const int kQuit = sel.AddSignal(quitCh_);
    const int kExpiry = sel.AddReceive(expiry_.C(), &tick);
    for (;;) {
      int c = sel.Wait();
      if (c == kQuit) break;
      if (c == kRequest && req) getID(*req);
      if (c == kExpiry) {
        // An empty tick carries no time, so the timer's case is switched off while requests and
        // quitting go on.
        if (!tick) {
          sel.SetEnabled(kExpiry, false);
          continue;
        }
        expire();
        if (afterExpiry_) afterExpiry_();
      }
    }
    expiry_.Stop();
    // Nobody waits for ever on a provider that stopped.
    std::lock_guard<std::mutex> l(mu_);
    // Set before the nodes are fired and under the same lock: a later ID call returns empty
    // instead of waiting for a task that has ended.
    stopped_ = true;
    while (auto r = requestCh_.TryReceive()) r->node->ready.Fire();
    // Covers the nodes whose request had not reached the channel yet. Those drained above may be
    // fired a second time.
    for (auto& [digest, node] : idPendingMap_) node->ready.Fire();
    idPendingMap_.clear();
  }

  template <class V>
  using digestMap = ByName<V>;

  const std::shared_ptr<util::Db> db_;
  queries::DigestQueue* const digestQueue_;
  base::Clock& clock_;
  const std::function<uint32_t()> uptime_;
  const std::function<void()> afterExpiry_;

  std::mutex mu_;
  digestMap<std::shared_ptr<idNode>> idPendingMap_;  // guarded by mu_
  digestMap<idData> idReadyMap_;                     // guarded by mu_
  // Counts failures per digest. Up to 3 the digest may be pending or cached at the same time;
  // above that ID() answers empty unless a cached entry is found first.
  digestMap<uint8_t> idFailedMap_;                   // guarded by mu_
  bool stopped_ = false;                             // guarded by mu_

  base::Chan<idRequest> requestCh_;
  base::Signal quitCh_;
  base::PeriodicTimer expiry_;
  base::Task task_;

  // The notification state; the warm-up runs on the creating thread, later
  // notifications on the provider's task.
  std::atomic<bool> inWarmup_{true};
  int warmupSleeps_ = kMaxWarmupSleeps;
  int unsentDigests_ = 0;
};

}  // namespace

// Returns after the warm-up has finished. A failed warm-up is only logged, so the provider then
// starts with whatever was cached and fetches the rest on demand.
std::shared_ptr<QueryIDProvider> NewQueryIDProvider(std::shared_ptr<util::Db> db, queries::DigestQueue* digestQueue,
                                                    ProviderEnv env) {
  auto p = std::make_shared<queryIDProvider>(std::move(db), digestQueue, std::move(env));
  p->warmUp();
  return p;
}

// Only the first call's arguments are used; later ones get the same provider whatever they pass.
// Callers arriving during the first call wait for its warm-up. The holder is never deleted, so the
// shared provider isn't destroyed at exit.
std::shared_ptr<QueryIDProvider> SharedQueryIDProvider(std::shared_ptr<util::Db> db,
                                                       queries::DigestQueue* digestQueue) {
  static std::once_flag once;
  static std::shared_ptr<QueryIDProvider>* provider = new std::shared_ptr<QueryIDProvider>();
  std::call_once(once, [&] { *provider = NewQueryIDProvider(std::move(db), digestQueue); });
  return *provider;
}

}  // namespace zq::agents::zq_mysql_metrics::perfschema
