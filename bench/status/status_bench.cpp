// The status loop's own cost: one reading of SHOW GLOBAL STATUS (650 rows,
// a quarter of them changed since the reading before, the rest as they
// were) turned into the tick's Sample and merged into the stored values,
// the way the loop does it every second, with the heap allocations it makes
// (the Sample's own included).
//
//   build/bench/status/bench_status
#include <benchmark/benchmark.h>

#include <algorithm>

#include "agents/zq-mysql-metrics/status.h"
#include "base/text.h"
#include "bench/common/count_allocations.h"
#include "bench/common/prepared_db.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

constexpr int kRows = 650;
constexpr int kReadings = 16;  // distinct readings the rows cycle through

// The rows of reading k, made beforehand: names in the order the server
// sends them, every fourth value a counter that moves, the others fixed, a few
// texts.
struct statusRows {
  statusRows() {
    static const char* const kStems[] = {"Aborted_", "Bytes_", "Com_", "Handler_", "Innodb_buffer_pool_",
                                         "Innodb_data_", "Key_", "Performance_schema_", "Qcache_", "Select_",
                                         "Ssl_", "Threads_"};
    for (int n = 0; n < kRows; ++n) {
      static const char* const kKinds[] = {"read", "reads", "read_next"};
      names.push_back(base::Sprintf("%s%s_%03d", kStems[n % 12], kKinds[n % 3], n));
    }
    // The server's order: letters compared without case, so "_" comes
    // after them, unlike in the byte order the stored values keep.
    auto upper = [](std::string t) {
      for (char& c : t) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      return t;
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
    names.back() = "Slave_running";
    for (int k = 0; k < kReadings; ++k) {
      std::vector<std::string> v;
      for (int n = 0; n < kRows; ++n) {
        if (n == kRows - 1) {
          v.push_back(k % 2 ? "ON" : "OFF");
        } else if (n % 97 == 5) {
          v.push_back("OFF");
        } else if (n % 4 == 0) {
          v.push_back(base::Sprint(static_cast<int64_t>(1000003) * (n + 1) + 17 * k));
        } else {
          v.push_back(base::Sprint(n * 7));
        }
      }
      values.push_back(std::move(v));
    }
  }

  std::vector<std::string> names;
  std::vector<std::vector<std::string>> values;
  int reading = 0;
};

// One tick's reading: the Sample is made and filled, then dropped (argument
// 0) or given back to the entry pool as the sender does once it has framed
// it (argument 1).
void BM_StatusReading(benchmark::State& state) {
  const bool recycle = state.range(0) != 0;
  statusRows r;
  auto db = std::make_shared<bench::PreparedDb>(
      std::vector<std::string>{"Variable_name", "Value"}, kRows,
      [&r](int row, size_t col) -> std::string_view { return col == 0 ? r.names[row] : r.values[r.reading][row]; });
  MySQLStatus status(db, nullptr);
  Ts t = 1800000000;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    r.reading = static_cast<int>(t % kReadings);
    core::telemetry::Sample sample{1, t, {}};
    CheckerUpdate u = status.Update(t, &sample, false);
    if (u.err) state.SkipWithError(u.err.text().c_str());
    benchmark::DoNotOptimize(sample.Points.size());
    if (recycle) core::telemetry::RecycleSample(std::move(sample));
    ++t;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["allocs"] = static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StatusReading)->Arg(0)->Arg(1);

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics

BENCHMARK_MAIN();
