// The digest-summary poller's own cost: one poll of 5,000 changed rows
// turned into its Sample (target: at most 20 ms of CPU), and the query ID
// of a cached DIGEST (target: at most 200 ns).
//
//   build/bench/perfschema/bench_perfschema
#include <benchmark/benchmark.h>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/perfschema/digest_mux.h"
#include "agents/zq-mysql-metrics/perfschema/query_id.h"
#include "agents/zq-mysql-metrics/perfschema/query_metrics.h"
#include "agents/zq-mysql-metrics/perfschema/summary.h"
#include "base/text.h"
#include "bench/common/prepared_db.h"
#include "tests/fakes/recorded_db/recorded_db.h"

namespace zq::agents::zq_mysql_metrics::perfschema {
namespace {

constexpr int kRows = 5000;
constexpr int kPolls = 32;  // distinct cumulative values per row

std::string digestOf(int n) { return base::Sprintf("%032x", n); }

// The rows of poll k, prepared beforehand so the poll measures the poller
// and not the fake: texts as the server sends them, the counters growing.
struct tableRows {
  tableRows() {
    for (int n = 0; n < kRows; ++n) {
      fixed.push_back({base::Sprintf("db%d", n % 20), digestOf(n), "2026-12-27 01:00:00"});
      std::vector<std::string> grow;
      for (int k = 0; k < kPolls; ++k) {
        for (int c : {7, 900, 3, 40}) grow.push_back(base::Sprint(static_cast<int64_t>(c) * (k + 1) * (n % 13 + 1)));
      }
      growing.push_back(std::move(grow));
    }
    for (size_t i = 0; i < 3 + kSummaryFields; ++i) columns.push_back(base::Sprintf("c%d", i));
  }

  std::string_view cell(int row, size_t i) const {
    if (i < 3) return fixed[row][i];
    // COUNT_STAR, SUM_TIMER_WAIT, SUM_LOCK_TIME, ..., SUM_ROWS_SENT, SUM_ROWS_EXAMINED
    const auto& g = growing[row];
    const size_t base = static_cast<size_t>(poll) * 4;
    switch (i - 3) {
      case kCountStar: return g[base];
      case kSumTimerWait: return g[base + 1];
      case kSumRowsSent: return g[base + 2];
      case kSumRowsExamined: return g[base + 3];
      default: return "0";
    }
  }

  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> fixed;
  std::vector<std::vector<std::string>> growing;
  int poll = 0;
};

class tableProvider final : public QueryIDProvider {
 public:
  void Close() override {}
  IDAnswer ID(std::string_view digest) override {
    return {std::hash<std::string_view>()(digest) | 1, "select", false};
  }
};

void BM_PollOf5000ChangedRows(benchmark::State& state) {
  tableRows rows;
  auto db = std::make_shared<bench::PreparedDb>(rows.columns, kRows,
                                                [&rows](int row, size_t i) { return rows.cell(row, i); });
  auto provider = std::make_shared<tableProvider>();
  SamplesQueue samples(400);
  EventsQueue events(40);
  auto st = checkin::Start("getQueryMetricsPS");
  std::unique_ptr<QueryMetricsPoller> poller;
  int k = kPolls;
  size_t metrics = 0;
  for (auto _ : state) {
    if (k == kPolls) {
      // A fresh run whose first poll (every row new, rates 0) is not measured.
      state.PauseTiming();
      zqIdToVerbType().reset();
      poller = std::make_unique<QueryMetricsPoller>(samples, provider, events, db, nullptr, PollerOptions{}, st,
                                                    PollerEnv{.host = 1});
      rows.poll = 0;
      poller->Poll(1000);
      samples.TryReceive();
      k = 1;
      state.ResumeTiming();
    }
    rows.poll = k;
    poller->Poll(static_cast<core::ts::Ts>(1000 + k));
    auto s = samples.TryReceive();
    metrics = s->GetNumMetrics();
    benchmark::DoNotOptimize(s);
    ++k;
    // Freeing the sample is the aggregator sender's work, not the poll's.
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["metrics"] = static_cast<double>(metrics);
}
BENCHMARK(BM_PollOf5000ChangedRows)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_IDOfACachedDigest(benchmark::State& state) {
  auto db = std::make_shared<tests::RecordedDb>();
  std::vector<std::vector<tests::Cell>> rows;
  for (int n = 0; n < 1000; ++n) rows.push_back({digestOf(n), base::Sprintf("SELECT c%d FROM t WHERE a = 1", n)});
  db->Answer(kWarmupStatement, tests::Table({"DIGEST", "MAX(DIGEST_TEXT)"}, rows));
  auto provider = NewQueryIDProvider(db, nullptr);
  std::vector<std::string> digests;
  for (int n = 0; n < 1000; ++n) digests.push_back(digestOf(n));
  size_t i = 0;
  for (auto _ : state) {
    IDAnswer a = provider->ID(digests[i++ % digests.size()]);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_IDOfACachedDigest);

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics::perfschema

BENCHMARK_MAIN();
