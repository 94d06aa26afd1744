/*
 * Takes digests from many tasks without waiting and uploads them from one sender task. An offer is
 * checked against the remembered identifiers and put into the bounded hand-off queue, both under
 * dictMux_. On a tick the sender moves records into its own buffer and uploads one batch from the
 * front; success removes the batch and may raise the limit, failure halves the limit and may drop
 * the backlog. Close shuts the hand-off queue before it signals the sender, which then drains and
 * sends what is left.
 */
#include "agents/queries/digestqueue.h"

#include <algorithm>

#include "agents/checkin/checkin.h"
#include "base/text.h"
#include "log/log.h"

namespace zq::agents::queries {
namespace {

constexpr size_t kFirstBatchLimit = 64;
constexpr size_t kListedIds = 6;

// "[%016x ... ...(%d more)]" of the first six identifiers.
std::string IdList(const std::vector<api_client::Query>& batch) {
  std::string out = "[";
  const size_t shown = std::min(batch.size(), kListedIds);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += base::Sprintf("%016x", batch[i].Id);
  }
  if (batch.size() > shown) out += base::Sprintf(" ...(%d more)", batch.size() - shown);
  out += ']';
  return out;
}

}  // namespace

std::unique_ptr<DigestQueue> NewDigestQueue(size_t queueSize, int64_t knownSize, int64_t obfuscation,
                                            std::shared_ptr<ApiClient> api, base::Chan<base::WallTime>& ticks,
                                            std::function<void()> quit) {
  if (queueSize == 0 || knownSize <= 0) base::Fail("NewDigestQueue: queue and identifier set need room");
  std::unique_ptr<DigestQueue> q(new DigestQueue(queueSize, knownSize, obfuscation, std::move(api), std::move(quit)));
  DigestQueue* self = q.get();
  // Spawned after construction because the task uses the members through self. The raw pointer
  // stays valid since the destructor joins the task.
  q->sender_ = base::Spawn("DigestQueue", [self, &ticks] { self->sendDigestsToAPI(ticks); });
  return q;
}

QueueStatus QueueQueryDigest(DigestQueue* queue, const api_client::Query& q) {
  return queue == nullptr ? QueueStatus::NotTaken : queue->QueueQueryDigest(q);
}

DigestQueue::DigestQueue(size_t queueSize, int64_t knownSize, int64_t obfuscation, std::shared_ptr<ApiClient> api,
                         std::function<void()> quit)
    : apiClient_(std::move(api)),
      obfuscation_(obfuscation),
      queueSize_(queueSize),
      digestChan_(queueSize),
      dict_(proto::utils::u64lru::Lru::New(static_cast<proto::utils::u64lru::IdxType>(knownSize))),
      quitFunc_(std::move(quit)) {}

// Close has to come before Join, or Join would wait on a sender that has no reason to end. The
// join in turn precedes the destruction of the members the sender uses.
DigestQueue::~DigestQueue() {
  Close();
  sender_.Join();
}

QueueStatus DigestQueue::QueueQueryDigest(const api_client::Query& q) { return offer(q.Id, q.Digest, &q); }

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, std::string_view digest) {
  return offer(id, digest, nullptr);
}

QueueStatus DigestQueue::offer(uint64_t id, std::string_view digest, const api_client::Query* record) {
  if (id == 0 || digest.empty()) return QueueStatus::NotTaken;
  std::lock_guard<std::mutex> l(dictMux_);
  if (closed_) return QueueStatus::NotTaken;
  // Refreshing a known identifier also keeps a digest that is seen often from falling out of the
  // remembered set.
  if (dict_.Refresh(id)) return QueueStatus::NotTaken;
  // Every offer holds dictMux_ and only the sender takes records out, so
  // room seen here is still there for the send: a full queue costs no copy.
  if (digestChan_.size() >= digestChan_.capacity()) return QueueStatus::QueueFull;
  api_client::Query copy;
  if (record != nullptr) {
    copy = *record;
  } else {
    copy.Id = id;
    copy.Digest.assign(digest);
  }
  // The identifier is remembered after the send has succeeded, so a refused record can be offered
  // again. Push may forget an older identifier whose record is still waiting here.
  if (!digestChan_.TrySend(std::move(copy))) return QueueStatus::QueueFull;
  dict_.Push(id);
  return QueueStatus::Queued;
}

// The flag and the hand-off queue change under the lock that offer holds, so no offer can pass the
// closed_ check and then send into a closed queue.
void DigestQueue::Close() {
  {
    std::lock_guard<std::mutex> l(dictMux_);
    if (closed_) return;
    closed_ = true;
    digestChan_.Close();
  }
  closing_.Fire();
}

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> l(dictMux_);
  return base::Sprintf("queue[%d]:%d lru[%d]:{%s}", queueSize_, digestChan_.size(), dict_.Cap(), dict_.String());
}

bool DigestQueue::moveIn(std::vector<api_client::Query>& pending, size_t upTo) {
  while (pending.size() < upTo) {
    std::optional<api_client::Query> r = digestChan_.TryReceive();
    // The size is looked at again because a record may arrive, and the queue close, just after the
    // failed receive.
    if (!r) return digestChan_.closed() && digestChan_.size() == 0;
    // Cleared here, after offer has tested the original text, so the digest still counts as
    // non-empty there.
    if (obfuscation_ >= 2) r->Digest.clear();
    pending.push_back(std::move(*r));
  }
  return false;
}

void DigestQueue::sendDigestsToAPI(base::Chan<base::WallTime>& ticks) {
  auto st = checkin::Start("SendDigestsToAPI");
  checkin::ExitGuard exited(st);
  // Runs the callback on each return path. Being declared after the exit guard, it is destroyed
  // first, so the callback runs before the guard ends.
  struct Quit {
    const std::function<void()>& fn;
    ~Quit() {
      if (fn) fn();
    }
  } quit{quitFunc_};

  std::vector<api_client::Query> pending;
  pending.reserve(queueSize_);
  size_t limit = kFirstBatchLimit;
  int fullBatches = 0;

  base::Select sel;
  std::optional<base::WallTime> tick;
  const int kTick = sel.AddReceive(ticks, &tick);
  sel.AddSignal(closing_);
  for (;;) {
    const int k = sel.Wait();
    if (k == kTick && !tick) return;  // the ticker stopped: what is pending is lost
    // On a tick the buffer fills up to its capacity; on closing everything
    // still in the hand-off queue goes too.
    if (k != kTick || moveIn(pending, queueSize_)) {
      // This last upload ignores the batch limit and is tried once; its result is not looked at.
      moveIn(pending, SIZE_MAX);
      flushQueries(pending);
      return;
    }
    if (pending.empty()) continue;

    const size_t n = std::min(limit, pending.size());
    // The batch is a copy, so a failed upload leaves the records at the front of the buffer for
    // the next tick.
    std::vector<api_client::Query> batch(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    base::Error err = flushQueries(batch);
    if (err.ok()) {
      st->Ok();
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      if (n == limit) {
        // With 500 records, three batches of 64 leave 308, more than 64, so the limit becomes 128.
        // The count keeps growing while the backlog is small, so a later full batch can double the
        // limit at once.
        if (++fullBatches >= 3 && pending.size() > limit) {
          limit *= 2;
          fullBatches = 0;
        }
      } else {
        fullBatches = 0;
      }
      continue;
    }
    st->Error(err.text());
    if (limit > 1) limit /= 2;
    fullBatches = 0;
    // With a queue size of 2000, 1500 pending records are dropped after a failure, while 100 are
    // kept and retried in a smaller batch.
    if (pending.size() > queueSize_ / 2) {
      // A long backlog is given up, and its identifiers forgotten so that
      // the digests are queued again when next offered.
      std::lock_guard<std::mutex> l(dictMux_);
      for (const auto& q : pending) dict_.Evict(q.Id);
      pending.clear();
    }
  }
}

base::Error DigestQueue::flushQueries(const std::vector<api_client::Query>& batch) {
  if (batch.empty()) return {};
  if (log::Level() >= log::kDebug) log::Debugf("-> QueryAPI: %v", IdList(batch));
  api_client::Reply r = apiClient_->BulkCreate(batch);
  if (!r.ok()) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), r.error.text());
    return r.error;
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return {};
}

}  // namespace zq::agents::queries
