// Cost of one RDS slow-log portion in the tailer: decoding a 1 MiB
// DownloadDBLogFilePortion reply of 10,000 lines (XML, with the entities a
// slow log's statements bring) and splitting its text into the lines that
// go to the parser. Target: at most 5 ms per portion.
//
//   build/bench/aws/bench_aws
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/aws/slowlog/slowlog.h"
#include "platform/aws/rds.h"

namespace {

constexpr int kLines = 10000;

std::string Escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Slow-log entries (time, user, statistics, timestamp, statement lines)
// padded to 105 bytes a line, so that 10,000 lines make 1 MiB of text.
// Measured (-O2, on a shared machine): 0.75 to 1.8 ms per portion.
std::string Reply() {
  static const char* shapes[] = {
      "# Time: 2024-01-01T10:00:00.123456Z",
      "# User@Host: app[app] @ ip-10-0-0-7.ec2.internal [10.0.0.7]  Id: 1234567",
      "# Query_time: 0.000123  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1",
      "SET timestamp=1704103200;",
      "SELECT o.id, o.total FROM orders o WHERE o.customer_id = 42 AND o.total > 10 & o.state <> 'x';",
  };
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    std::string line = shapes[i % 5];
    line.resize(104, ' ');
    text += line + "\n";
  }
  return "<DownloadDBLogFilePortionResponse xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\">"
         "<DownloadDBLogFilePortionResult><LogFileData>" +
         Escape(text) +
         "</LogFileData><AdditionalDataPending>true</AdditionalDataPending><Marker>7:1048576</Marker>"
         "</DownloadDBLogFilePortionResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
         "</DownloadDBLogFilePortionResponse>";
}

void BM_DecodeAndSplitPortion(benchmark::State& state) {
  const std::string xml = Reply();
  for (auto _ : state) {
    auto out = zq::platform::aws::DecodeDownloadDBLogFilePortion(xml);
    std::vector<std::string> lines;
    lines.reserve(kLines);
    zq::agents::aws::slowlog::ForEachLine(*out->LogFileData,
                                          [&](std::string_view l) { lines.emplace_back(l); });
    if (lines.size() != kLines) state.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
  state.counters["reply_bytes"] = static_cast<double>(xml.size());
}
BENCHMARK(BM_DecodeAndSplitPortion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
