// Writes slow query logs of the digest benchmark's statements, and reads
// them as the slow-log mode does, for bench/slowlog/compare.sh.
//
//   slowlog_driver --generate N LAYOUT > slow.log   LAYOUT: mysql8-extra, mysql8, mariadb
//   slowlog_driver parse FILE    reader, line queue, Parse, events summed per query ID
//   slowlog_driver core FILE     the parser alone, on the file's text in memory
//   slowlog_driver mode FILE     the whole slow-log mode (parser, driver, query
//                                metrics and sample capture), samples drained
//
// A run prints one line to standard error: entries, distinct query IDs,
// seconds and events per second.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_map>

#include "agents/checkin/checkin.h"
#include "agents/zq-mysql-metrics/slowlog.h"
#include "agents/zq-mysql-metrics/slowlog/parser/parser.h"
#include "base/sync.h"
#include "base/task.h"
#include "bench/digest/corpus.h"
#include "log/log.h"

namespace {

using namespace zq;  // NOLINT
namespace parser = agents::zq_mysql_metrics::slowlog::parser;

// The short form is whole seconds with the hour space-padded and ignores micros; the long form
// adds six digits of fraction and a Z. For 1703671200 with micros 42 the two give "231227
// 10:00:00" and "2023-12-27T10:00:00.000042Z".
std::string Utc(int64_t secs, int micros, bool shortForm) {
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (shortForm) {
    std::strftime(buf, sizeof buf, "%y%m%d %k:%M:%S", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%06dZ", buf, micros);
  return out;
}

int Generate(size_t n, const std::string& layout) {
  // The seed is fixed and every draw below comes before the branch on the layout, so the same N
  // gives the same statements and figures in each layout. Moving a draw into a branch would make
  // the layouts differ in content.
  bench::digest::Rng r(7);
  const bool mariadb = layout == "mariadb", extra = layout == "mysql8-extra";
  if (!mariadb && layout != "mysql8" && !extra) {
    std::cerr << "unknown layout " << layout << "\n";
    return 2;
  }
  const int64_t start = 1703671200;
  // No entry has second -1, so the first MariaDB entry gets its time line.
  int64_t lastSecond = -1;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const int64_t sec = start + static_cast<int64_t>(i / 100);  // 100 statements a second
    // Entries sit 10000 microseconds apart: i = 250 falls in second start + 2 at 500000 plus the
    // draw. A draw under 10000 keeps the times in rising order and the fraction within six digits.
    const int micros = static_cast<int>((i % 100) * 10000 + r.Int(9000));
    // In microseconds, printed after "0." padded to six digits: 1234 becomes 0.001234, where
    // unpadded digits would read as 0.1234.
    const int qus = 50 + r.Int(5000);
    const int conn = 10 + r.Int(200);
    const int rows = r.Int(100);
    const std::string stmt = bench::digest::Statement(r);
    // Holds only the header text; the statement is appended straight to out, so this size does not
    // limit its length.
    char line[1024];
    if (mariadb) {
      // MariaDB writes the time line only when the second changes.
      if (sec != lastSecond) out += "# Time: " + Utc(sec, 0, true) + "\n";
      std::snprintf(line, sizeof line,
                    "# User@Host: app[app] @ web%d [10.0.0.%d]\n# Thread_id: %d  Schema: shop  QC_hit: No\n"
                    "# Query_time: 0.%06d  Lock_time: 0.000010  Rows_sent: %d  Rows_examined: %d\n"
                    "# Rows_affected: 0  Bytes_sent: 60\nSET timestamp=%lld;\n",
                    conn % 8, conn % 250, conn, qus, rows, rows * 3, static_cast<long long>(sec));
    } else {
      // Ends without a newline because the extra layout continues the same line; the newline comes
      // with the SET timestamp line further down.
      std::snprintf(line, sizeof line,
                    "# Time: %s\n# User@Host: app[app] @ web%d [10.0.0.%d]  Id: %5d\n"
                    "# Query_time: 0.%06d  Lock_time: 0.000010 Rows_sent: %d  Rows_examined: %d",
                    Utc(sec, micros, false).c_str(), conn % 8, conn % 250, conn, qus, rows, rows * 3);
    }
    out += line;
    if (extra) {
      // Start is End less the query time, held at the start of the same second: micros 20300 and
      // qus 1500 give .018800, while micros 300 and qus 1500 give .000000.
      std::snprintf(line, sizeof line,
                    " Thread_id: %d Errno: 0 Killed: 0 Bytes_received: 0 Bytes_sent: 60 Read_first: 0 Read_last: 0 "
                    "Read_key: 1 Read_next: 0 Read_prev: 0 Read_rnd: 0 Read_rnd_next: 0 Sort_merge_passes: 0 "
                    "Sort_range_count: 0 Sort_rows: 0 Sort_scan_count: 0 Created_tmp_disk_tables: 0 "
                    "Created_tmp_tables: 0 Start: %s End: %s",
                    conn, Utc(sec, micros > qus ? micros - qus : 0, false).c_str(), Utc(sec, micros, false).c_str());
      out += line;
    }
    if (!mariadb) {
      std::snprintf(line, sizeof line, "\nSET timestamp=%lld;\n", static_cast<long long>(sec));
      out += line;
    }
    out += stmt + ";\n";
    lastSecond = sec;
    // Written out in pieces of just over 1 MiB, so memory stays flat however large N is; the write
    // after the loop takes the remainder.
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// The local reader on its own task, as the agent core runs it.
struct Reader {
  // Declared before the task, so it is destroyed after it: the task's body sends into this
  // channel.
  base::Chan<base::LineBatch> lines{agents::zq_mysql_metrics::kSlowLogBatchesCapacity};
  base::Task task;
  explicit Reader(const std::string& path) {
    // The body captures this, so a Reader has to stay where it was built while the task runs; the
    // path is copied.
    task = base::Spawn("reader", [this, path] {
      base::SetBatchScheduling();
      if (auto err = agents::zq_mysql_metrics::ReadSlowLogFile(path, lines)) std::cerr << err.text() << "\n";
      // Closed after a failed read as well, since the receiving side learns only from this that no
      // more batches come.
      lines.Close();
    });
  }
};

int Parse(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  // The consumer takes the driver's place, a batch task like it.
  base::SetBatchScheduling();
  Reader reader(path);
  auto task = parser::Parse(reader.lines);
  struct Sum {
    uint64_t count = 0;
    int64_t nanos = 0;
  };
  std::unordered_map<uint64_t, Sum> byId;
  uint64_t events = 0;
  // Receive gives an empty result once the event queue is closed and drained, which ends the loop.
  while (auto e = task->Events().Receive()) {
    // The first event of a query ID creates a zeroed Sum here, so byId.size() is the number of
    // distinct IDs.
    Sum& s = byId[(*e)->QueryID()];
    ++s.count;
    s.nanos += (*e)->Duration().count();
    ++events;
  }
  // Both tasks are joined before the clock is read, so the time covers their whole run.
  task->Join();
  reader.task.Join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "parse: %llu events, %zu query IDs, %.3f s, %.0f events/s\n",
               static_cast<unsigned long long>(events), byId.size(), secs, events / secs);
  return 0;
}

// The parser alone on this thread: no reader, no queues.
int Core(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 1;
  std::string text;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  // The clock starts with the text already in memory, so file reading is left out, unlike in the
  // other two modes.
  const auto start = std::chrono::steady_clock::now();
  uint64_t events = 0;
  parser::Parser p([&](parser::EventPtr) { ++events; });
  p.Lines(text);
  p.Close();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "core: %llu events, %.3f s, %.0f events/s\n", static_cast<unsigned long long>(events), secs,
               events / secs);
  return 0;
}

int Mode(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  agents::dbagent::SamplesQueue samples(400);
  agents::dbagent::SampleQueue querySamples(256);
  uint64_t statements = 0, sampleCount = 0;
  // Both receivers start before the mode does, so its queues are being emptied from the first
  // sample on.
  base::Task drain = base::Spawn("drain", [&] {
    while (auto s = samples.Receive()) {
      ++sampleCount;
      // A sample without this point still counts as a sample but adds no statements; the total is
      // thus what the mode reported, not what the log holds.
      auto it = s->Points.find("host.totals.queries.tput");
      if (it != s->Points.end()) statements += static_cast<uint64_t>(it->second.Value);
    }
  });
  base::Task dropSamples = base::Spawn("querySamples", [&] {
    while (querySamples.Receive()) {
    }
  });
  {
    Reader reader(path);
    auto monitor = agents::zq_mysql_metrics::startMonitoringSlowLog(reader.lines, nullptr, samples, querySamples,
                                                                    nullptr, {.noTicker = true, .noFeature = true});
    // Waits for the mode to finish before the queues it was given are closed below.
    monitor->Wait();
  }
  // Closing ends the two receive loops, so it must come before the joins. The joins in turn must
  // come before the counters are read, as the drain task updates them without a lock.
  samples.Close();
  querySamples.Close();
  drain.Join();
  dropSamples.Join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "mode: %llu statements in %llu samples, %.3f s, %.0f events/s\n",
               static_cast<unsigned long long>(statements), static_cast<unsigned long long>(sampleCount), secs,
               statements / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  log::SetLevel(log::kError);
  if (args.size() == 3 && args[0] == "--generate") return Generate(std::stoul(args[1]), args[2]);
  if (args.size() == 2 && args[0] == "parse") return Parse(args[1]);
  if (args.size() == 2 && args[0] == "mode") return Mode(args[1]);
  if (args.size() == 2 && args[0] == "core") return Core(args[1]);
  std::cerr << "usage: slowlog_driver --generate N LAYOUT | slowlog_driver parse|mode FILE\n";
  return 2;
}
