// The processlist collector's own cost: one run over 1,000 rows of
// performance_schema.threads (a mix of sleeping and busy connections, 40
// statement shapes, 20 users and 50 client hosts) turned into the run's
// Sample, once with the detectors and connection records off and once with
// both on (their statements answered with no rows).
//
//   build/bench/processlist/bench_processlist
#include <benchmark/benchmark.h>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/dbagent.h"
#include "agents/zq-mysql-metrics/aurora.h"
#include "agents/zq-mysql-metrics/options.h"
#include "agents/zq-mysql-metrics/processlist.h"
#include "base/text.h"
#include "bench/common/prepared_db.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

// Feeds the collector a fixed table of threads from memory and times whole runs of it. The rows
// are built once, and a fake database serves them by looking for marker text in each statement, so
// no server takes part. One shared routine sets the global options, builds the collector and
// drives it on a made-up clock, emptying its queues after each run. The two benchmarks call it
// with the extras off and on.
constexpr int kRows = 1000;

struct processlistRows {
  processlistRows() {
    for (int n = 0; n < kRows; ++n) {
      const bool sleeping = n % 3 == 0;
      std::vector<std::string> r;
      r.push_back(std::to_string(100 + n));
      r.push_back(base::Sprintf("app_user_%d", n % 20));
      // n % 50 already fixes n % 5, so there are 50 addresses, not 250, while the port differs in
      // every row.
      r.push_back(base::Sprintf("10.0.%d.%d:%d", n % 5, n % 50, 40000 + n));
      r.push_back(base::Sprintf("shop_%d", n % 4));
      r.push_back(sleeping ? "Sleep" : "Query");
      r.push_back(std::to_string(n % 30));
      r.push_back(sleeping ? "" : (n % 7 == 0 ? base::Sprintf("Waiting for %d of %d rows", n % 9, 12) : "Sending data"));
      r.push_back(sleeping ? "" :
                  base::Sprintf("SELECT o.id, o.total, c.name FROM orders_%d o JOIN customers c ON c.id = o.customer_id "
                                "WHERE o.created > '2026-12-%02d' AND c.region IN (%d, %d, %d) ORDER BY o.total DESC "
                                "LIMIT %d",
                                n % 40, 1 + n % 28, n, n + 1, n + 2, 10 + n % 5));
      r.push_back(std::to_string(5000 + n));
      rows.push_back(std::move(r));
    }
  }
  std::vector<std::vector<std::string>> rows;
};

// The processlist statement gets the rows; every other statement none.
class benchDb final : public util::Db {
 public:
  // The cell callback keeps a reference to rows and hands out views into its strings, so rows must
  // outlive this object.
  explicit benchDb(const processlistRows& rows)
      : prepared_(
            {"PROCESSLIST_ID", "PROCESSLIST_USER", "PROCESSLIST_HOST", "PROCESSLIST_DB", "PROCESSLIST_COMMAND",
             "PROCESSLIST_TIME", "PROCESSLIST_STATE", "PROCESSLIST_INFO", "THREAD_ID"},
            kRows, [&rows](int row, size_t col) -> std::string_view { return rows.rows[row][col]; }),
        empty_({"a", "b", "c"}, 0, [](int, size_t) -> std::string_view { return ""; }) {}
  using util::Db::Query;
  base::Result<std::unique_ptr<util::ResultSet>> Query(std::string_view sql,
                                                       const platform::mysql::Args& args) override {
    if (sql.find("FROM performance_schema.threads") != std::string_view::npos) return prepared_.Query(sql, args);
    // This statement gets the full table as well, so a caller testing for any row finds one.
    if (sql.find("socket_instances LIMIT 1") != std::string_view::npos) return prepared_.Query(sql, args);
    return empty_.Query(sql, args);
  }

 private:
  bench::PreparedDb prepared_;
  bench::PreparedDb empty_;
};

void runs(benchmark::State& st, bool everything) {
  // Static, so both benchmarks, and the repeated calls the library makes to settle on an iteration
  // count, share one table.
  static processlistRows rows;
  // The options are globals that outlast a benchmark. Resetting them before the settings below
  // keeps the run with detectors from leaking into a later plain one.
  ResetOptionsForTest();
  log::SetLevel(log::kWarn);
  dbagent::hostId = 7;
  SetAuroraInstanceForTest(common::Trilean(common::Trilean::kFalse));
  enablePlistLockDetector.Set(everything ? "v2" : "false");
  enablePlistWaitsDetector = everything;
  if (everything) maxIdleTransactionThreshold = std::chrono::seconds(10);
  SamplesQueue samples(4);
  EventsQueue events(40);
  ServerInfoQueue serverInfo(100000);
  auto db = std::make_shared<benchDb>(rows);
  auto state = checkin::Start("getProcessList");
  processlistCollector c(db, samples, events, everything ? &serverInfo : nullptr, nullptr, "auto");
  if (!c.setUp("performance_schema", *state)) st.SkipWithError("set-up failed");
  base::WallTime start = base::DefaultClock().Now();
  for (auto _ : st) {
    // Time moves on by 20 seconds per iteration without any waiting, as the collector is handed
    // its start time.
    start += std::chrono::seconds(20);  // records again after the resend delay
    base::Error err = c.generateProcessListStats(start, everything ? 66 : 0);
    if (err) st.SkipWithError(err.text().c_str());
    // The samples queue holds just 4, so each run's sample is taken out before the next one is
    // made.
    benchmark::DoNotOptimize(samples.TryReceive());
    // Records are drained and dropped, so they don't pile up from one iteration to the next.
    while (serverInfo.TryReceive()) {
    }
  }
  st.counters["rows"] = kRows;
}

void BM_ProcesslistRun(benchmark::State& st) { runs(st, false); }
void BM_ProcesslistRunWithDetectorsAndRecords(benchmark::State& st) { runs(st, true); }
BENCHMARK(BM_ProcesslistRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcesslistRunWithDetectorsAndRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics

BENCHMARK_MAIN();
