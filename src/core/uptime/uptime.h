// The process's uptime counter: whole seconds since start, kept by a
// background thread and read without locks where a cheap, coarse clock is
// enough (connection deadlines, last-seen marks, grace periods).
//
//   uint32_t seen = uptime::Seconds();
//   ...
//   if (uptime::Seconds() - seen > 30) ...
//
// The counter reads 1 during the first two seconds and then the whole
// seconds since start; it never reads 0, which readers keep for a mark that
// was never set. Its thread starts while the process initialises, before
// main, on the real clock. Seconds() is safe from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"

namespace zq::core::uptime {

// The process-wide counter.
uint32_t Seconds();

// A counter of its own on the given clock: the process's one, and one for
// tests with a fake clock. Ticks every second from its start (as a periodic
// timer would, periods missed entirely skipped); the first tick passes
// without counting, every later one adds 1.
class Counter {
 public:
  explicit Counter(base::Clock& clock, std::atomic<uint32_t>* target = nullptr);
  // Stops the thread and joins it.
  ~Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  uint32_t Seconds() const { return target_->load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> own_{1};
  std::atomic<uint32_t>* const target_;
  static constexpr base::Duration kPeriod = std::chrono::seconds(1);
  // The first tick's instant.
  const base::MonoTime first_;
  base::Signal stop_;
  base::Task task_;
};

}  // namespace zq::core::uptime
