// The thread sleep table: for each connection the processlist collector
// listed, the seconds it has been in command "Sleep" (0 while it runs
// something). The processlist collector writes and prunes it on its runs;
// the InnoDB status reader looks connections up in it to tell idle
// transactions from busy ones.
//
//   RecordThreadSleep(processlistId, 12);         // the processlist collector
//   uint32_t idle = ThreadSleepSeconds(10);       // anyone: 0 when not listed
//
// One process-wide table under its own lock, held only for one call (for
// ForEachThreadSleep and PruneThreadSleep, for the whole walk). Safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zq::agents::zq_mysql_metrics {

// Stores the connection's sleep seconds, replacing what it held.
void RecordThreadSleep(uint64_t processlistId, uint32_t seconds);
// The connection's sleep seconds; 0 when it is not in the table.
uint32_t ThreadSleepSeconds(uint64_t processlistId);
// Calls `fn` for every entry, under the lock (fn must not use the table).
void ForEachThreadSleep(const std::function<void(uint64_t processlistId, uint32_t seconds)>& fn);
// Removes every entry for which `keep` is false, under the lock.
void PruneThreadSleep(const std::function<bool(uint64_t processlistId)>& keep);
// The number of entries.
size_t ThreadSleepCount();

// For tests: empties the table.
void ResetThreadSleepForTest();

}  // namespace zq::agents::zq_mysql_metrics
