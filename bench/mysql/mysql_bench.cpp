// Reading a 10,000-row SELECT through the pool against a plain libmariadb
// loop, on a fixture server over its unix socket. Both read every row into
// the same values (two texts and an integer); compare the rows/s counters.
//
//   bench_mysql --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/mysql/pool.h"
#include "tests/fixtures/mariadb/mariadb.h"

namespace zq {
namespace {

namespace mysql = platform::mysql;

// Runs one SELECT over the same table by two routes, the pool and the bare client library, and
// counts the rows each reads. Both use a single fixture server that is started and filled on first
// use. Connecting happens before the timed loop in both, so the counters compare querying,
// fetching and converting rows.
constexpr int kRows = 10000;
constexpr const char* kSelect = "SELECT id, name, value FROM bench.t";

// Stopped and removed at exit.
tests::MariaDb& Server() {
  static tests::MariaDb db;
  // Initialising a static from a lambda fills the table once, however often Server() is called. It
  // stays below db, which the lambda uses.
  static bool filled = [] {
    db.Exec("CREATE DATABASE bench");
    db.Exec("CREATE TABLE bench.t (id INT PRIMARY KEY, name VARCHAR(64), value VARCHAR(64))");
    // MariaDB's sequence table yields 1 to kRows, one row per number; id 2 gets the value 15838.
    db.Exec("INSERT INTO bench.t SELECT seq, CONCAT('Innodb_some_status_variable_', seq), seq * 7919 "
            "FROM mysql.seq_1_to_" + std::to_string(kRows));
    return true;
  }();
  (void)filled;
  return db;
}

void BM_Pool(benchmark::State& state) {
  auto pool = mysql::Pool::Open(Server().RootRecord());
  if (!pool.ok()) return state.SkipWithError(pool.error().text().c_str());
  int64_t id = 0;
  std::string name, value;
  int64_t rows = 0;
  for (auto _ : state) {
    auto r = pool->Query(kSelect);
    if (!r.ok()) return state.SkipWithError(r.error().text().c_str());
    while (r->Next()) {
      if (auto err = r->Scan(&id, &name, &value)) return state.SkipWithError(err.text().c_str());
      ++rows;
    }
    // The loop only asks whether there is another row, so a failure part-way is looked for here.
    if (auto err = r->Err()) return state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(name);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
// Wall time, because the server works in another process and its share would be missing from this
// thread's CPU time.
BENCHMARK(BM_Pool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainLibmariadb(benchmark::State& state) {
  MYSQL* h = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(h, "localhost", "root", "", nullptr, 0, Server().socket().c_str(), 0)) {
    return state.SkipWithError(mysql_error(h));
  }
  int64_t id = 0;
  std::string name, value;
  int64_t rows = 0;
  for (auto _ : state) {
    if (mysql_query(h, kSelect) != 0) return state.SkipWithError(mysql_error(h));
    // Rows are streamed, not buffered, so they must be read to the end before the handle can take
    // the next query.
    MYSQL_RES* res = mysql_use_result(h);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths belong to the current row only and are fetched anew for each one.
      unsigned long* len = mysql_fetch_lengths(res);
      std::from_chars(row[0], row[0] + len[0], id);
      name.assign(row[1], len[1]);
      value.assign(row[2], len[2]);
      ++rows;
    }
    mysql_free_result(res);
    benchmark::DoNotOptimize(name);
  }
  mysql_close(h);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLibmariadb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zq

BENCHMARK_MAIN();
