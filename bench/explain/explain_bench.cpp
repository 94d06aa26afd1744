// Costs of the sample road: the EXPLAIN candidate check for a family the
// seen-sets know and for a new one (digested), the decoding and re-encoding
// of a 20 KB JSON plan, and the intake's samples per second over a unix
// socket (gob records decoded and queued, a consumer draining the queue).
//
//   build/bench/explain/bench_explain --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agents/common/agentcomm.h"
#include "agents/metricagent/samples.h"
#include "agents/zq-mysql-metrics/explain.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/gob/encoder.h"
#include "platform/gob/stream.h"

namespace zq::agents {
namespace {

namespace zmm = zq_mysql_metrics;

// Times four steps of the sample road, building each input ahead of its timed loop. The two
// canExplain runs use the same text and differ in the id alone: one repeats an id already offered,
// the other brings a new one at every call. The plan run decodes a generated JSON text and encodes
// it again. The intake run encodes one gob stream, then replays the same bytes through a fresh
// socket pair, queue and two threads per iteration.
void BM_CanExplainKnownFamily(benchmark::State& state) {
  zmm::explainState st(7500);
  const std::string text = "SELECT o.id, o.total FROM orders o JOIN customers c ON c.id = o.customer WHERE o.id = 42";
  // Offered once before the loop, so that the timed calls all meet an id this state has already
  // been given.
  st.canExplain(text, 12345);
  for (auto _ : state) benchmark::DoNotOptimize(st.canExplain(text, 12345));
}
BENCHMARK(BM_CanExplainKnownFamily);

void BM_CanExplainNewFamily(benchmark::State& state) {
  zmm::explainState st(7500);
  const std::string text = "SELECT o.id, o.total FROM orders o JOIN customers c ON c.id = o.customer WHERE o.id = 42";
  uint64_t id = 1;
  // Multiplying by an odd constant is one-to-one modulo 2^64, so ids scatter over the whole range
  // and none repeats until the counter itself wraps. The first id is 2 times the constant, reduced
  // modulo 2^64.
  for (auto _ : state) benchmark::DoNotOptimize(st.canExplain(text, ++id * 0x9E3779B97F4A7C15ull));
}
BENCHMARK(BM_CanExplainNewFamily);

// A MySQL-style JSON plan of about 20 KB: nested loops of table objects.
std::string Plan20KB() {
  std::string tables;
  // The size is tested before each append, so the loop stops after the object that reaches 20,000
  // bytes and the text may overshoot by part of one object.
  for (int i = 0; tables.size() < 20000; ++i) {
    // The separator goes ahead of each object but the first, as JSON allows no trailing comma.
    if (i) tables += ",\n";
    tables += base::Sprintf(
        "\t{\"table\": {\"table_name\": \"t%d\", \"access_type\": \"ref\", \"possible_keys\": [\"PRIMARY\", "
        "\"idx_%d\"], \"key\": \"idx_%d\", \"used_key_parts\": [\"a\", \"b\"], \"key_length\": \"8\", \"ref\": "
        "[\"shop.t%d.a\"], \"rows_examined_per_scan\": %d, \"filtered\": \"33.33\", \"attached_condition\": "
        "\"(`shop`.`t%d`.`b` > 5)\"}}",
        i, i, i, i, i * 7, i);
  }
  return "{\n\"query_block\": {\n\t\"select_id\": 1,\n\t\"nested_loop\": [\n" + tables + "\n]}}";
}

void BM_SafeUnmarshalAndEncode20KBPlan(benchmark::State& state) {
  const std::string plan = Plan20KB();
  for (auto _ : state) {
    auto m = zmm::safeUnmarshal(plan);
    auto text = zmm::encodePlan(*m, nullptr);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plan.size()));
}
BENCHMARK(BM_SafeUnmarshalAndEncode20KBPlan);

void BM_IntakeSamplesPerSecond(benchmark::State& state) {
  log::SetLevel(log::kError);
  constexpr int kSamples = 20000;
  platform::gob::StringSink sink;
  {
    platform::gob::Encoder enc(sink);
    api_client::QuerySample s;
    s.Database = "shop";
    s.User = "app";
    s.Origin = "10.0.0.7:5501";
    const std::string text = "SELECT o.id, o.total FROM orders o WHERE o.customer = 1234 AND o.state = 'open'";
    s.Text = std::vector<uint8_t>(text.begin(), text.end());
    for (int i = 0; i < kSamples; ++i) {
      s.Query = 1000 + i;
      s.Ts = 1700000000 + i;
      if (enc.Encode(s)) state.SkipWithError("encode");
    }
  }
  const std::string& stream = sink.data();
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) state.SkipWithError("socketpair");
    metricagent::QuerySampleQueue queue(256);
    // Writes from its own thread because the stream is far larger than a usual socket buffer: the
    // 79-byte text times 20,000 samples is already about 1.6 MB. Writing it all before reading
    // would block. A write may take just part of the rest, hence the running offset, and the close
    // at the end gives the reader its end of stream.
    std::thread writer([&] {
      size_t off = 0;
      while (off < stream.size()) {
        ssize_t n = ::write(fds[1], stream.data() + off, stream.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(fds[1]);
    });
    std::thread consumer([&] {
      while (queue.Receive()) {
      }
    });
    common::Conn conn(fds[0]);
    metricagent::CollectQuerySamples(conn, queue, /*block=*/true, nullptr);
    // Closed before the joins: the consumer leaves its loop when Receive comes back empty, so
    // joining it on an open queue would hang.
    queue.Close();
    writer.join();
    consumer.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
}
BENCHMARK(BM_IntakeSamplesPerSecond)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zq::agents
BENCHMARK_MAIN();
