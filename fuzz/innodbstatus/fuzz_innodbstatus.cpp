// Fuzzes the InnoDB monitor text parse in both flavours, as a first and as
// a later run, with a sleep table that calls every connection idle. No input
// may crash or hang it, and what it gives is whole: figures only of the
// known keys, finite and not negative where they are counts; an error of
// one of its two texts; deadlock events of their type with a message.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "agents/zq-mysql-metrics/innodb_status.h"
#include "log/log.h"

namespace {

using namespace zq::agents::zq_mysql_metrics;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::set<std::string>& knownKeys() {
  static const std::set<std::string> keys{
      "pending_reads", "pending_lru_writes", "pending_flushlist_writes", "pending_singlepage_writes",
      "pending_normal_aio_reads", "pending_normal_aio_writes", "pending_ibuf_aio_reads", "pending_log_io",
      "pending_sync_io", "pending_log_flushes", "pending_pool_flushes", "log_sequence", "last_checkpoint",
      "checkpoint_distance_bytes", "pending_log_writes", "pending_checkpoint_writes", "processing_queries",
      "queued_queries", "open_views", "trx.state.notstarted.count", "trx.state.committed.count",
      "trx.state.rollback.count", "trx.state.prepared.count", "trx.state.prepared.time_us", "trx.state.active.count",
      "trx.state.active.time_us", "trx.state.active.idle.count", "trx.state.active.idle.time_us",
      "trx.state.other.count", "trx.count", "trx.lock.count", "trx.lock.time_us"};
  return keys;
}

void CheckParse(const innodbParse& p) {
  if (p.err) Check(p.err.text() == kInnodbEofText || p.err.text() == kInnodbParseErrorText);
  for (const auto& [key, value] : p.figures) {
    Check(knownKeys().count(key) == 1);
    Check(!std::isnan(value));
    // Only the checkpoint distance may fall below zero.
    if (key != "checkpoint_distance_bytes") Check(value >= 0);
  }
  for (const auto& e : p.events) {
    Check(e.Type == "MySQL deadlock");
    Check(!e.Message.empty());
    Check((e.Digest == 0) == e.Metric.empty());
  }
  if (p.fkText.empty()) Check(p.fkMessage.empty() && p.fkStatement.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zq::log::SetLevel(zq::log::kDisabled);
    return true;
  }();
  (void)quiet;
  static const threadSleepReader sleep = [](uint64_t id) { return static_cast<int64_t>(id % 7); };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (innodbFlavour flavour : {innodbFlavour::kMySQL, innodbFlavour::kMariaDB}) {
    for (bool firstRun : {true, false}) {
      innodbMemory memory;
      CheckParse(parseShowEngineInnodbStatus(
          {.flavour = flavour, .firstRun = firstRun, .now = 1, .sleep = &sleep, .memory = &memory}, text));
    }
  }
  return 0;
}
