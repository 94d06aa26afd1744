// The slow-log mode's driver: the events of the slow-log parser drive the
// query metrics (SampleMetrics) and the sample capture (SampleStats) by the
// log's own time, one metric sample per second of the log that has events,
// stamped with that second.
//
//   base::Chan<base::LineBatch> lines(kSlowLogBatchesCapacity);
//   ... a reader sends the log's lines, in batches: the RDS tailer (with a
//   reset channel) or ReadSlowLogFile (without one) ...
//   auto monitor = startMonitoringSlowLog(lines, &reset, samplesQueue(), querySamplesQueue(), tags);
//   ... the reader closes `lines`; monitor->Wait() returns once all is done ...
//
// Events whose time the log gives coarsely are moved onto the current
// second; events that cannot be placed are dropped; time going backwards is
// reported; with the RDS log, a log that stays more than a minute behind
// the wall clock makes the driver ask the tailer (through `reset`) to jump
// to the end of the log.
//
// Tasks: the parser, the driver, and under it the metrics and the stats
// task; the driver is the only writer of the metrics task's two unbuffered
// channels, so each flush is ordered exactly between the events of two
// seconds. The metrics path waits (back-pressure up to the reader); the
// stats path drops events when 1024 are waiting.
#pragma once

#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/common/current_error.h"
#include "agents/dbagent/querymetrics.h"
#include "agents/dbagent/samplestats.h"
#include "agents/features/features.h"
#include "agents/zq-mysql-metrics/slowlog/parser/parser.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/linebatch.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/polytick/ticker.h"

namespace zq::agents::queries {
class DigestQueue;
}
namespace zq::api_client {
class Client;
}

namespace zq::agents::zq_mysql_metrics {

// Batches of lines the reader may send ahead of the parser: about 10000
// lines, and at most 20 * (64 KiB + the longest line) bytes.
inline constexpr size_t kSlowLogBatchesCapacity = 20;
// The longest line the local reader accepts, terminator not included.
inline constexpr size_t kMaxSlowLogLine = 65536;

// What the driver reads besides its arguments; tests replace them. Null
// members take the process's own (the global ticker, the "Query Metrics"
// feature, the process digest queue, the API client, the default clock).
struct SlowLogEnv {
  base::Clock* clock = nullptr;
  core::polytick::Ticker* ticker = nullptr;
  bool noTicker = false;  // tests: no subscription at all
  features::Feature* feature = nullptr;
  bool noFeature = false;  // tests: no feature mirrors the check-in
  queries::DigestQueue* digests = nullptr;
  api_client::Client* client = nullptr;
};

// The per-event steps of sampleMetricsSL, apart for tests: places each
// event in the log's time, sends a flush on `flushes` when a new second
// begins, hands the event to `metrics` (waiting) and offers it to `stats`.
class SlowLogDriver {
 public:
  SlowLogDriver(base::Chan<queryagent::query::EventRef>& metrics, base::Chan<base::WallTime>& flushes,
                base::Chan<queryagent::query::EventRef>& stats, base::Chan<bool>* reset, checkin::State& state,
                base::Clock& clock);
  ~SlowLogDriver();
  SlowLogDriver(const SlowLogDriver&) = delete;
  SlowLogDriver& operator=(const SlowLogDriver&) = delete;

  void Handle(slowlog::parser::EventPtr e);
  // The events have ended: the second still being aggregated is flushed,
  // stamped with the second after it, so that a log's last second is not
  // lost. Nothing when no event was placed.
  void Finish();

 private:
  void deliver(slowlog::parser::EventPtr e);
  void lagCheck(base::WallTime completion);

  base::Chan<queryagent::query::EventRef>& metrics_;
  base::Chan<base::WallTime>& flushes_;
  base::Chan<queryagent::query::EventRef>& stats_;
  base::Chan<bool>* const reset_;
  checkin::State& state_;
  base::Clock& clock_;
  common::currentError errors_;
  int64_t current_ = 0;      // the second being aggregated; 0 before the first placed event
  int64_t delays_ = 0;       // counted late flushes since the last on-time one
  int lastCounted_ = 0;      // the wall-clock second of the minute of the last counted one
};

// Runs until `events` is closed, flushes the last second, then closes the
// metrics and the stats task down in order. `reset` is null for the local
// file.
void sampleMetricsSL(base::Chan<slowlog::parser::EventPtr>& events, dbagent::SamplesQueue& samples,
                     dbagent::SampleQueue& querySamples, base::Chan<bool>* reset, dbagent::QueryTagsQueue* queryTags,
                     checkin::State& state, const SlowLogEnv& env = {});

// The parser and the driver task of one slow-log mode run.
class SlowLogMonitor {
 public:
  SlowLogMonitor(base::Chan<base::LineBatch>& lines, base::Chan<bool>* reset, dbagent::SamplesQueue& samples,
                 dbagent::SampleQueue& querySamples, dbagent::QueryTagsQueue* queryTags, SlowLogEnv env);
  // Waits for both tasks (the line channel must be closed by then).
  ~SlowLogMonitor() { Wait(); }
  SlowLogMonitor(const SlowLogMonitor&) = delete;
  SlowLogMonitor& operator=(const SlowLogMonitor&) = delete;

  // Returns once the lines have ended and everything is handed on.
  void Wait();

 private:
  SlowLogEnv env_;
  std::unique_ptr<slowlog::parser::ParseTask> parser_;
  base::Task driver_;
};

// Starts the parser on `lines` and the driver (check-in "sampleMetricsSL",
// 180 s time-out, mirrored by "Query Metrics"); returns at once.
std::unique_ptr<SlowLogMonitor> startMonitoringSlowLog(base::Chan<base::LineBatch>& lines, base::Chan<bool>* reset,
                                                       dbagent::SamplesQueue& samples,
                                                       dbagent::SampleQueue& querySamples,
                                                       dbagent::QueryTagsQueue* queryTags, SlowLogEnv env = {});

// The slow-log file named by the server's slow_query_log_file: a relative
// name counts from the server's data directory.
std::string SlowLogPath(const std::string& slowQueryLogFile, const std::string& datadir);

// Sends every non-empty line of the file at `path` on `lines`, without its
// terminator, in full batches (waiting for room), then the rest with an
// empty flush marker as the last line. Only a regular file
// is read, not through a symbolic link, and opening never waits on a FIFO.
// A line longer than kMaxSlowLogLine, or a read error, ends the reading
// with an error naming the path. Does not close `lines`. The reader's task
// should be batch work (base::SetBatchScheduling), like the mode's own.
base::Error ReadSlowLogFile(const std::string& path, base::Chan<base::LineBatch>& lines);

// The same in two steps, so that a file that cannot be opened is found
// before its reader starts: Open refuses all ReadSlowLogFile refuses to
// open, with an error naming the path and the reason; Read sends the lines
// as ReadSlowLogFile does. One thread at a time.
class SlowLogFile {
 public:
  static base::Result<SlowLogFile> Open(const std::string& path);
  SlowLogFile() = default;  // none open
  SlowLogFile(SlowLogFile&& o) noexcept;
  SlowLogFile& operator=(SlowLogFile&& o) noexcept;
  ~SlowLogFile() { Close(); }

  // With `stop`, a wait for room ends when it fires, and the reading with
  // it (no error; the rest of the file is left).
  base::Error Read(base::Chan<base::LineBatch>& lines, base::Signal* stop = nullptr);
  void Close();
  const std::string& path() const { return path_; }

 private:
  SlowLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace zq::agents::zq_mysql_metrics
