// The processlist collector: reads the server's processlist back to back,
// at most once a second and less often when reading it is expensive (the
// adaptive throttler keeps it near 5 % of wall-clock time), and turns each
// reading into
//
//   - one sample of gauges: connections and their summed running time by
//     command, thread state, client host, user and statement (query ID),
//     with totals ("mysql.processlist.*", "mysql.totals.processlist.*");
//   - the digests of the statements seen, to the digest queue;
//   - "Long Running Query" events;
//   - the lock, wait and idle-transaction figures of the connections it
//     lists (the detectors below);
//   - on-host, connection records for the query-capture agent
//     (processlist_conninfo.h).
//
//   processlistCollector c(db, samples, events, serverInfo, digests, "auto");
//   if (c.setUp("auto", state)) c.loop(&ticker.StopCh(), state);
//
// The source is performance_schema.threads, information_schema.processlist
// or SHOW FULL PROCESSLIST (`processlist-query`, "auto" takes the first
// that answers). Statement texts are digested and never sent as read.
//
// A collector belongs to one task. The thread sleep table it fills is the
// process-wide one of threadsleep.h; the thread user/origin cache is util's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/current_error.h"
#include "agents/proto/utils/u64lru/lru.h"
#include "agents/zq-mysql-metrics/loops.h"
#include "agents/zq-mysql-metrics/processlist_conninfo.h"
#include "agents/zq-mysql-metrics/util/sql.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"
#include "core/telemetry/telemetry.h"

namespace zq::agents::queries {
class DigestQueue;
}

namespace zq::agents::zq_mysql_metrics {

inline constexpr char kPerfSchemaProcesslist[] =
    "SELECT PROCESSLIST_ID, PROCESSLIST_USER, PROCESSLIST_HOST, PROCESSLIST_DB, PROCESSLIST_COMMAND, "
    "PROCESSLIST_TIME, PROCESSLIST_STATE, PROCESSLIST_INFO, THREAD_ID FROM performance_schema.threads WHERE "
    "PROCESSLIST_ID > 0";
inline constexpr char kInfoSchemaProcesslist[] =
    "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO FROM information_schema.processlist";
inline constexpr char kShowProcesslist[] = "SHOW FULL PROCESSLIST";

inline constexpr char kLockQueryInfoSchema[] =
    "SELECT w.blocking_trx_id, t.trx_id, t.trx_mysql_thread_id FROM information_schema.innodb_trx t JOIN "
    "information_schema.innodb_lock_waits w ON w.requesting_trx_id=t.trx_id AND "
    "w.requested_lock_id=t.trx_requested_lock_id WHERE t.trx_state='LOCK WAIT' AND "
    "t.trx_wait_started<=NOW()-INTERVAL 1 SECOND AND t.trx_mysql_thread_id IN(%s)";
inline constexpr char kLockQueryPerfSchema[] =
    "SELECT w.BLOCKING_ENGINE_TRANSACTION_ID, l.ENGINE_TRANSACTION_ID, l.THREAD_ID FROM "
    "performance_schema.data_lock_waits w JOIN performance_schema.data_locks l ON "
    "l.ENGINE_LOCK_ID=w.REQUESTING_ENGINE_LOCK_ID AND l.ENGINE=w.ENGINE WHERE "
    "l.ENGINE_TRANSACTION_ID=w.REQUESTING_ENGINE_TRANSACTION_ID AND "
    "l.OBJECT_INSTANCE_BEGIN=w.REQUESTING_OBJECT_INSTANCE_BEGIN AND l.THREAD_ID=w.REQUESTING_THREAD_ID AND "
    "l.EVENT_ID=w.REQUESTING_EVENT_ID AND w.REQUESTING_THREAD_ID IN(%s)";
inline constexpr char kWaitQuery[] =
    "SELECT THREAD_ID, EVENT_NAME, TIMER_WAIT FROM performance_schema.events_waits_current WHERE THREAD_ID IN (%s) "
    "AND EVENT_NAME LIKE 'wait/%%' AND TIMER_WAIT IS NOT NULL";
inline constexpr char kTrxConnQuery[] =
    "SELECT trx_id, trx_mysql_thread_id FROM information_schema.innodb_trx WHERE trx_id IN (";
inline constexpr char kIdleTrxQuery[] =
    "SELECT trx.thread_id AS thread_id, COUNT(*) AS trx_stmt_count, MAX(trx.event_id) AS trx_event_id, "
    "ROUND(MAX(trx.timer_wait/1000000000000),3) AS trx_runtime,\tROUND(SUM(stm.timer_wait/1000000000000),3) AS "
    "exec_time, SUM(stm.rows_examined) AS rows_examined, SUM(stm.rows_affected) AS rows_affected, SUM(stm.rows_sent) "
    "AS rows_sent FROM performance_schema.events_transactions_current AS trx JOIN "
    "performance_schema.events_statements_history AS stm ON stm.thread_id = trx.thread_id AND stm.nesting_event_id "
    "= trx.event_id WHERE stm.event_name LIKE 'statement/sql/%' AND trx.state = 'ACTIVE' AND trx.thread_id IN (";
inline constexpr char kPrivilegeCheck[] = "SHOW ENGINE INNODB STATUS";

// A statement's query ID, its digest text when it may be sent, and the
// suspect name of a digest that may still hold literal values.
struct digestedQuery {
  uint64_t id = 0;
  std::string_view digest;  // a view of the scratch buffer given
  std::string suspect;
};
// `obfuscation` "none" keeps every digest, "checksum" none, "auto" those
// that do not look suspect (set_where, insert_where, select_where_where,
// plaintext). The digest is made in `scratch`.
digestedQuery digestQuery(std::string_view text, std::string_view obfuscation, std::string* scratch);

// Thread states with each run of decimal digits as one "?"; digit-free
// states (up to 4096 of them) are remembered and returned as they are. The
// result is valid until the next call.
class stateDigester {
 public:
  std::string_view digestState(std::string_view state);

 private:
  std::unordered_set<std::string, core::telemetry::NameHash, std::equal_to<>> memo_;
  std::string scratch_;
};

// Count and summed Time (seconds) of one group.
struct plStats {
  double count = 0;
  double runtime = 0;
};
// Groups by name, found from a view of the row without a copy.
using plGroups = std::unordered_map<std::string, plStats, core::telemetry::NameHash, std::equal_to<>>;

class processlistCollector {
 public:
  processlistCollector(std::shared_ptr<util::Db> db, SamplesQueue& samples, EventsQueue& events,
                       ServerInfoQueue* serverInfo, queries::DigestQueue* digests, std::string obfuscation,
                       base::Clock& clock = base::DefaultClock(), conninfoRecords::Resolver resolve = {});
  processlistCollector(const processlistCollector&) = delete;
  processlistCollector& operator=(const processlistCollector&) = delete;

  // The set-up probes for `source` ("auto", "processlist",
  // "information_schema", "performance_schema"); false when the task ends
  // (the state says why).
  bool setUp(std::string_view source, checkin::State& state);
  // Runs until `quit` fires.
  void loop(base::Signal* quit, checkin::State& state);
  // One reading, started at `start`, with a record limit.
  base::Error generateProcessListStats(base::WallTime start, uint32_t recordLimit);

  // What set-up chose (for tests and the log).
  const std::string& sourceStatement() const { return source_; }
  const std::string& lockQuery() const { return lockQuery_; }
  bool lockQueryIsPerfSchema() const { return lockPerfSchema_; }
  const std::string& waitQuery() const { return waitQuery_; }
  conninfoRecords& records() { return records_; }
  // The transaction-connection table (5000 transactions at most).
  void setTrx2Conn(uint64_t trx, uint64_t conn);
  size_t trx2ConnSize() const { return trx2conn_.size(); }

 private:
  struct row;
  void processRow(const row& r);
  void longRunningEvent(const row& r, uint64_t queryId, double time);
  bool processPrivilegeMissing(checkin::State& state);
  void addProcesslistCounters(std::string_view kind, int keyCut, bool scrub,
                              const plGroups& groups, core::telemetry::Sample* s);
  std::vector<uint64_t> detectorIds(bool useThreadMap, const char* tooMany);
  void addProcesslistLocks(bool useThreadMap, core::telemetry::Sample* s);
  void addProcessListWaits(core::telemetry::Sample* s);
  void addProcesslistIdleTransactions(core::telemetry::Sample* s);

  std::shared_ptr<util::Db> db_;
  SamplesQueue& samples_;
  EventsQueue& events_;
  queries::DigestQueue* digests_;
  std::string obfuscation_;
  base::Clock& clock_;
  conninfoRecords records_;
  common::currentError errors_;

  std::string source_;
  size_t columns_ = 8;
  std::string lockQuery_;
  bool lockPerfSchema_ = false;
  std::string waitQuery_;

  stateDigester states_;
  std::unordered_map<uint64_t, uint64_t> threadQuery_;
  std::unordered_set<uint64_t> reportedLongRunning_;
  std::unordered_map<uint64_t, uint64_t> trx2conn_;
  proto::utils::u64lru::Lru trxOrder_;

  // Per run.
  plGroups command_, state_, callers_, users_;
  std::unordered_map<uint64_t, plStats> queries_;
  std::unordered_map<std::string, double> suspects_;
  std::unordered_set<uint64_t> longRunning_;
  std::unordered_map<uint64_t, uint64_t> threadMap_;
  std::vector<uint64_t> active_;
  std::string digestScratch_;
};

// The task's body, as start-up runs it: set-up, then runs until the
// global ticker stops.
void getProcessList(SamplesQueue& samples, ServerInfoQueue* serverInfo, queries::DigestQueue* digests,
                    std::string obfuscation, EventsQueue& events, base::Signal* quit, std::shared_ptr<util::Db> db,
                    std::string source, checkin::State& state);

// The start-up step's task: check-in "getProcessList" mirrored by the "DB
// Processlist" feature, a dry subscription of that name, the collector.
void processlistTask(core::polytick::Ticker& global, std::shared_ptr<util::Db> db, ServerInfoQueue* serverInfo);

}  // namespace zq::agents::zq_mysql_metrics
