// The digest upload queue: registers newly seen query digests with the
// service, each once while its identifier is remembered, in batches sent
// once per tick whose size adapts to how the service keeps up.
//
//   auto sub = ticker.Subscribe("DigestQueue");
//   auto dq = queries::NewDigestQueue(2000, maxQuerySlots, queryObfuscation,
//                                     std::make_shared<queries::QueriesApi>(client.Queries),
//                                     sub->C(), [sub] { sub->Unsubscribe(); });
//   dq->QueueQueryDigest({.Id = id, .Digest = digest});   // from any task, never waits
//   ...
//   dq->Close();                                          // at shutdown
//
// Memory is fixed at construction: the remembered identifiers (an LRU of
// the given size), the hand-off queue and the sender's buffer (queue size
// records each).
//
// Thread safety: QueueQueryDigest, Close and String are safe from any task.
// The sender task is the queue's own; the destructor closes the queue and
// joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/utils/u64lru/lru.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "base/sync.h"
#include "base/task.h"

namespace zq::agents::queries {

// Where digests go.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

// The service client's queries service (PUT /queries) as an upload target;
// the service must outlive the queue.
class QueriesApi final : public ApiClient {
 public:
  explicit QueriesApi(api_client::QueriesService& service) : service_(service) {}
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) override {
    return service_.BulkCreate(queries);
  }

 private:
  api_client::QueriesService& service_;
};

enum class QueueStatus : uint8_t {
  Queued = 1,     // queued for upload; the identifier is now known
  NotTaken = 2,   // no queue, identifier 0, empty digest, already known, or the queue is closed
  QueueFull = 3,  // the hand-off queue is full; nothing remembered
};

class DigestQueue {
 public:
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Offers one digest; never waits. The queue keeps its own copy.
  QueueStatus QueueQueryDigest(const api_client::Query& q);
  // The same for a record of only an identifier and a digest text; copies
  // nothing unless the digest is taken.
  QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest);
  // Closes the hand-off queue: the sender sends everything it holds in one
  // batch and ends. Later offers are not taken; a second Close does nothing.
  void Close();
  // "queue[%d]:%d lru[%d]:{%s}": the queue size, the digests waiting in the
  // hand-off queue, the capacity of the known identifiers and their list.
  std::string String();

 private:
  friend std::unique_ptr<DigestQueue> NewDigestQueue(size_t, int64_t, int64_t, std::shared_ptr<ApiClient>,
                                                     base::Chan<base::WallTime>&, std::function<void()>);
  DigestQueue(size_t queueSize, int64_t knownSize, int64_t obfuscation, std::shared_ptr<ApiClient> api,
              std::function<void()> quit);

  QueueStatus offer(uint64_t id, std::string_view digest, const api_client::Query* record);
  void sendDigestsToAPI(base::Chan<base::WallTime>& ticks);
  base::Error flushQueries(const std::vector<api_client::Query>& batch);
  // Moves records from the hand-off queue into the buffer while fewer than
  // `upTo` are pending; true when the hand-off queue was found closed.
  bool moveIn(std::vector<api_client::Query>& pending, size_t upTo);

  const std::shared_ptr<ApiClient> apiClient_;
  const int64_t obfuscation_;
  const size_t queueSize_;
  base::Chan<api_client::Query> digestChan_;
  std::mutex dictMux_;
  proto::utils::u64lru::Lru dict_;  // guarded by dictMux_
  bool closed_ = false;             // guarded by dictMux_
  base::Signal closing_;
  const std::function<void()> quitFunc_;
  base::Task sender_;
};

// Makes the queue and starts its sender on the ticks: queueSize (> 0) is the
// capacity of the hand-off queue and of the sender's buffer, knownSize (> 0)
// the number of identifiers remembered, obfuscation the value of
// `query-obfuscation` (2 or more uploads empty digest texts). `quit` (may be
// empty) runs when the sender ends. The tick queue must outlive the sender.
std::unique_ptr<DigestQueue> NewDigestQueue(size_t queueSize, int64_t knownSize, int64_t obfuscation,
                                            std::shared_ptr<ApiClient> api, base::Chan<base::WallTime>& ticks,
                                            std::function<void()> quit);

// QueueQueryDigest on a queue that may be absent (NotTaken then).
QueueStatus QueueQueryDigest(DigestQueue* queue, const api_client::Query& q);

}  // namespace zq::agents::queries
