/*
 * Gives the queues and the digest slot as function-local statics, so every caller in the process
 * meets the same object. The queues are allocated and not deleted, so a task still running at exit
 * finds them intact. SnifferCloser keeps a pair of channels under a lock; Close closes the first
 * and waits on the second.
 */
#include "agents/zq-mysql-metrics/runtime.h"

namespace zq::agents::zq_mysql_metrics {

base::Chan<core::telemetry::Sample>& samplesQueue() {
  static auto* q = new base::Chan<core::telemetry::Sample>(kSamplesCapacity);
  return *q;
}

base::Chan<std::shared_ptr<api_client::QuerySample>>& querySamplesQueue() {
  static auto* q = new base::Chan<std::shared_ptr<api_client::QuerySample>>(kQuerySamplesCapacity);
  return *q;
}

base::Chan<api_client::Event>& eventsQueue() {
  static auto* q = new base::Chan<api_client::Event>(kEventsCapacity);
  return *q;
}

std::atomic<queries::DigestQueue*>& digestQueueSlot() {
  static std::atomic<queries::DigestQueue*> slot{nullptr};
  return slot;
}

// Made when the program starts, before any task could ask for them.
const bool queuesMade = (samplesQueue(), querySamplesQueue(), eventsQueue(), true);

void SnifferCloser::Store(std::shared_ptr<common::MulticloseChan> exitRequest,
                          std::shared_ptr<common::MulticloseChan> exitCompleted) {
  std::lock_guard<std::mutex> l(mu_);
  exitRequest_ = std::move(exitRequest);
  exitCompleted_ = std::move(exitCompleted);
}

void SnifferCloser::Close() {
  // Copied under the lock but used after its release, so a long wait doesn't block Store. The
  // copies keep both channels alive if they are replaced meanwhile.
  std::shared_ptr<common::MulticloseChan> request, completed;
  {
    std::lock_guard<std::mutex> l(mu_);
    request = exitRequest_;
    completed = exitCompleted_;
  }
  if (request) request->close();
  if (completed) completed->Ch.Wait();
}

}  // namespace zq::agents::zq_mysql_metrics
