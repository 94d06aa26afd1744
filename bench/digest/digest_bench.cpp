// Digest throughput on short OLTP statements, with heap allocations per
// statement counted by a replacement of the global operator new local to this
// program. Each corpus runs twice: "Copy" copies every statement into a
// scratch buffer first, as a caller that keeps its text does; "InPlace"
// digests the statements where they lie in one buffer (the digester rewrites
// its input), refilled outside the timing before each pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench/common/count_allocations.h"
#include "bench/digest/corpus.h"
#include "core/digest/digest.h"

namespace {

using namespace zq::core::digest;  // NOLINT

struct Prepared {
  std::vector<std::string> stmts;
  size_t bytes = 0;
  size_t longest = 0;
  std::string joined;          // every statement, back to back
  std::vector<size_t> starts;  // of each statement in `joined`
};

// With `latin1_every` n > 0, every n-th statement names its table in
// Latin-1 ("users_\xe9t\xe9"), bytes that are not UTF-8.
Prepared Prepare(bool tagged_only, bool untagged_only, size_t latin1_every = 0) {
  Prepared p;
  zq::bench::digest::Rng r(7);
  while (p.stmts.size() < 10000) {
    bool tagged = false;
    std::string s = zq::bench::digest::Statement(r, &tagged);
    if ((tagged_only && !tagged) || (untagged_only && tagged)) continue;
    if (latin1_every > 0 && p.stmts.size() % latin1_every == 0) {
      for (const char* verb : {"FROM ", "INTO ", "UPDATE ", "FROM `"}) {
        size_t at = s.find(verb);
        if (at == std::string::npos) continue;
        size_t name_end = s.find_first_of(" `", at + std::strlen(verb));
        s.insert(name_end == std::string::npos ? s.size() : name_end, "_\xe9t\xe9");
        break;
      }
    }
    p.bytes += s.size();
    p.longest = std::max(p.longest, s.size());
    p.starts.push_back(p.joined.size());
    p.joined += s;
    p.stmts.push_back(std::move(s));
  }
  return p;
}

void Run(benchmark::State& state, const Prepared& p, SqlDigestFlags flags, bool copy) {
  std::vector<char> buf(p.longest);
  std::string arena = p.joined;
  DigestResult result;
  // Statement i: copied into `buf`, or in place in the arena.
  auto digest = [&](size_t i) {
    const std::string& s = p.stmts[i];
    char* at = arena.data() + p.starts[i];
    if (copy) {
      std::memcpy(buf.data(), s.data(), s.size());
      at = buf.data();
    }
    Digest(std::span<char>(at, s.size()), flags, result);
    benchmark::DoNotOptimize(result.digest.data());
  };
  // Warm the result's storage so that steady-state allocations are counted.
  for (size_t i = 0; i < p.stmts.size(); i++) digest(i);
  uint64_t allocs0 = zq::bench::Allocations();
  uint64_t stmts = 0;
  for (auto _ : state) {
    if (!copy) {
      state.PauseTiming();
      std::memcpy(arena.data(), p.joined.data(), p.joined.size());
      state.ResumeTiming();
    }
    for (size_t i = 0; i < p.stmts.size(); i++) digest(i);
    stmts += p.stmts.size();
  }
  uint64_t allocs = zq::bench::Allocations() - allocs0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(stmts));
  state.counters["allocs_per_stmt"] = stmts ? static_cast<double>(allocs) / static_cast<double>(stmts) : 0;
}

// The agent's default flag word is "mysql" alone; its cap is 2048 bytes.
void BM_DigestOltp(benchmark::State& state, bool copy) {
  static const Prepared p = Prepare(false, false);
  SetMaxDigestLength(2048);
  Run(state, p, kMysql, copy);
}
BENCHMARK_CAPTURE(BM_DigestOltp, Copy, true);
BENCHMARK_CAPTURE(BM_DigestOltp, InPlace, false);

void BM_DigestOltpUntagged(benchmark::State& state, bool copy) {
  static const Prepared p = Prepare(false, true);
  SetMaxDigestLength(2048);
  Run(state, p, kMysql, copy);
}
BENCHMARK_CAPTURE(BM_DigestOltpUntagged, Copy, true);
BENCHMARK_CAPTURE(BM_DigestOltpUntagged, InPlace, false);

void BM_DigestOltpTagged(benchmark::State& state, bool copy) {
  static const Prepared p = Prepare(true, false);
  SetMaxDigestLength(2048);
  Run(state, p, kMysql, copy);
}
BENCHMARK_CAPTURE(BM_DigestOltpTagged, Copy, true);
BENCHMARK_CAPTURE(BM_DigestOltpTagged, InPlace, false);

// Every pattern configured: the preserve, column, tables and WHERE
// expressions.
void SetPatterns() {
  (void)SetPreserveLiteralRegexp("(?i)(user|order)_[a-z]+");
  (void)SetColumnStripRegexp("^select [^ ]+ from (orders|users)");
  (void)SetTablesStripRegexp("from [^ ]+ where");
  (void)SetWhereClauseStripRegexp("where .*status");
}

void BM_DigestOltpPatterns(benchmark::State& state, bool copy) {
  static const Prepared p = Prepare(false, false);
  SetMaxDigestLength(2048);
  SetPatterns();
  Run(state, p, kMysql, copy);
  ResetDigestSettings();
}
BENCHMARK_CAPTURE(BM_DigestOltpPatterns, Copy, true);
BENCHMARK_CAPTURE(BM_DigestOltpPatterns, InPlace, false);

// One statement in a hundred with a Latin-1 table name.
void BM_DigestOltpPatternsLatin1(benchmark::State& state, bool copy) {
  static const Prepared p = Prepare(false, false, 100);
  SetMaxDigestLength(2048);
  SetPatterns();
  Run(state, p, kMysql, copy);
  ResetDigestSettings();
}
BENCHMARK_CAPTURE(BM_DigestOltpPatternsLatin1, Copy, true);
BENCHMARK_CAPTURE(BM_DigestOltpPatternsLatin1, InPlace, false);

// Adversarial inputs must scale linearly (each well under 50 ms).
void Adversarial(benchmark::State& state, const std::string& input, SqlDigestFlags flags) {
  std::string buf;
  for (auto _ : state) {
    state.PauseTiming();
    buf = input;
    state.ResumeTiming();
    DigestResult r = Digest(buf, flags);
    benchmark::DoNotOptimize(r.digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_Semicolons1MB(benchmark::State& state) {
  SetMaxDigestLength(2048);
  Adversarial(state, std::string(1 << 20, ';'), kMysql);
}
BENCHMARK(BM_Semicolons1MB)->Unit(benchmark::kMillisecond);

void BM_Semicolons1MBNoCap(benchmark::State& state) {
  SetMaxDigestLength(2048);
  Adversarial(state, std::string(1 << 20, ';'), kMysql | kNoLengthCap);
}
BENCHMARK(BM_Semicolons1MBNoCap)->Unit(benchmark::kMillisecond);

std::string RepeatedSelects() {
  std::string s;
  while (s.size() < (1 << 20)) s += "SELECT 'x';";
  return s;
}

void BM_RepeatedSelects1MB(benchmark::State& state) {
  SetMaxDigestLength(2048);
  Adversarial(state, RepeatedSelects(), kMysql);
}
BENCHMARK(BM_RepeatedSelects1MB)->Unit(benchmark::kMillisecond);

void BM_RepeatedSelects1MBNoCap(benchmark::State& state) {
  SetMaxDigestLength(2048);
  Adversarial(state, RepeatedSelects(), kMysql | kNoLengthCap);
}
BENCHMARK(BM_RepeatedSelects1MBNoCap)->Unit(benchmark::kMillisecond);

// Chained statements with triggers and stop words configured.
void BM_RepeatedSelects1MBNoCapTriggersStopWords(benchmark::State& state) {
  SetMaxDigestLength(2048);
  SetDigestFlagTriggers(kStripSelectTablesAlways, {" from big"});
  SetStopwords({" limit"});
  Adversarial(state, RepeatedSelects(), kMysql | kNoLengthCap);
  ResetDigestSettings();
}
BENCHMARK(BM_RepeatedSelects1MBNoCapTriggersStopWords)->Unit(benchmark::kMillisecond);

void BM_Semicolons1MBNoCapTriggersStopWords(benchmark::State& state) {
  SetMaxDigestLength(2048);
  SetDigestFlagTriggers(kStripSelectTablesAlways, {" from big"});
  SetStopwords({" limit"});
  Adversarial(state, std::string(1 << 20, ';'), kMysql | kNoLengthCap);
  ResetDigestSettings();
}
BENCHMARK(BM_Semicolons1MBNoCapTriggersStopWords)->Unit(benchmark::kMillisecond);

std::string NestedSelects() {
  std::string s;
  for (int i = 0; i < 10000; i++) s += "(select ";
  return s;
}

void BM_NestedSelects10k(benchmark::State& state) {
  SetMaxDigestLength(2048);
  Adversarial(state, NestedSelects(), kMysql);
}
BENCHMARK(BM_NestedSelects10k)->Unit(benchmark::kMillisecond);

void BM_NestedSelects10kNoCap(benchmark::State& state) {
  SetMaxDigestLength(2048);
  Adversarial(state, NestedSelects(), kMysql | kNoLengthCap);
}
BENCHMARK(BM_NestedSelects10kNoCap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
