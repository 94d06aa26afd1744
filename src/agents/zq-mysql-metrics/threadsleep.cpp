/*
 * Keeps one process-wide map from connection id to sleep seconds behind a mutex. Every public
 * function fetches the same table through table() and locks it for its whole body, so a walk or a
 * prune sees no half-done write, and callbacks run with the lock held.
 */
#include "agents/zq-mysql-metrics/threadsleep.h"

#include <mutex>
#include <unordered_map>

namespace zq::agents::zq_mysql_metrics {
namespace {

struct sleepTable {
  std::mutex mu;
  std::unordered_map<uint64_t, uint32_t> seconds;
};

// Never destroyed: tasks may read it until the process ends.
sleepTable& table() {
  static auto* t = new sleepTable;
  return *t;
}

}  // namespace

void RecordThreadSleep(uint64_t processlistId, uint32_t seconds) {
  sleepTable& t = table();
  std::lock_guard lock(t.mu);
  t.seconds[processlistId] = seconds;
}

uint32_t ThreadSleepSeconds(uint64_t processlistId) {
  sleepTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.seconds.find(processlistId);
  // Uses find rather than operator[], so that asking about an unlisted connection adds no entry
  // and leaves the count as it was.
  return it == t.seconds.end() ? 0 : it->second;
}

void ForEachThreadSleep(const std::function<void(uint64_t, uint32_t)>& fn) {
  sleepTable& t = table();
  std::lock_guard lock(t.mu);
  for (const auto& [id, secs] : t.seconds) fn(id, secs);
}

void PruneThreadSleep(const std::function<bool(uint64_t)>& keep) {
  sleepTable& t = table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.seconds, [&](const auto& entry) { return !keep(entry.first); });
}

size_t ThreadSleepCount() {
  sleepTable& t = table();
  std::lock_guard lock(t.mu);
  return t.seconds.size();
}

void ResetThreadSleepForTest() {
  sleepTable& t = table();
  std::lock_guard lock(t.mu);
  t.seconds.clear();
}

}  // namespace zq::agents::zq_mysql_metrics
