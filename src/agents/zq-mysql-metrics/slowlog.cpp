/*
 * Turns slow query log events into query metrics and query statistics, with the log's own
 * timestamps as the clock, and reads slow log files into line batches. A SlowLogMonitor starts a
 * parser on the incoming lines and a driver task that runs sampleMetricsSL. That function passes
 * each event through a SlowLogDriver, which sends it to two sampler tasks and puts a flush between
 * one second of the log and the next. The order of events and flushes is what assigns a query to
 * its second, so it has to be kept on every path.
 */
#include "agents/zq-mysql-metrics/slowlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "agents/common/current_error.h"
#include "agents/globals/globals.h"
#include "agents/zq-mysql-metrics/features.h"
#include "agents/zq-mysql-metrics/runtime.h"
#include "base/text.h"
#include "base/time.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {

using namespace std::chrono_literals;
using slowlog::parser::EventPtr;
using slowlog::parser::TsReliability;

namespace {

constexpr base::Duration kMaxLag = 60s;
// A reset of the read pointer is requested at each tenth counted delay.
constexpr int64_t kResetEvery = 10;
constexpr size_t kStatsCapacity = 1024;

// Rounds down, also before 1970, where integer division would round towards zero: -1 ns gives
// second -1, not 0.
int64_t unixSeconds(base::WallTime t) {
  int64_t ns = base::UnixNano(t);
  return ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
}

base::WallTime atSecond(int64_t s) { return base::FromUnixNano(s * 1000000000); }

}  // namespace

SlowLogDriver::SlowLogDriver(base::Chan<queryagent::query::EventRef>& metrics, base::Chan<base::WallTime>& flushes,
                             base::Chan<queryagent::query::EventRef>& stats, base::Chan<bool>* reset,
                             checkin::State& state, base::Clock& clock)
    : metrics_(metrics),
      flushes_(flushes),
      stats_(stats),
      reset_(reset),
      state_(state),
      clock_(clock),
      errors_(common::ErrLogger("sampleMetricsSL:", 60s, true)) {
  // The error logger spaces its messages by the same clock that the lag check uses.
  errors_.clock = &clock;
}

SlowLogDriver::~SlowLogDriver() = default;

// Sorts an event into the open second, current_, where 0 means that none is open yet. With 100
// open, an event of 100 is delivered as it is, one of 99 is moved to 100.5, an older one is
// reported but still delivered, and a later one closes second 100 first.
void SlowLogDriver::Handle(EventPtr e) {
  const int64_t s = unixSeconds(e->CompletionTimestamp());
  const TsReliability r = e->TimestampReliability();
  if (r == TsReliability::kAgentClock) {
    // Such an event has no time of the log's own. It borrows the open second, and before the first
    // one there is nothing to borrow.
    if (current_ == 0) return;
    e->AdjustBaseTs(atSecond(current_));
    deliver(std::move(e));
    return;
  }
  // A time from this source that lies more than one second back is dropped silently, where other
  // sources reach the error below. One second back is still accepted and adjusted.
  if (r == TsReliability::kSetTimestamp && current_ != 0 && s < current_ - 1) return;
  if (s == current_) {
    deliver(std::move(e));
  } else if (s == current_ - 1) {
    e->AdjustBaseTs(atSecond(current_) + 500ms);
    deliver(std::move(e));
  } else if (s < current_ - 1) {
    state_.Error("");
    errors_.Update(common::simpleCodedError(
        base::Error(base::Sprintf(
            "CompletionTs decreased from %v to %v (%v); Timestamp=%v LockTime=%v Duration=%v QueryID=%016x "
            "TsReliability=%v",
            current_, s, base::FormatTime(e->CompletionTimestamp()), base::FormatTime(e->Timestamp()),
            e->LockTime(), e->Duration(), e->QueryID(),
            static_cast<int>(r))),
        "TSDECREASED"));
    deliver(std::move(e));
  } else if (current_ == 0) {
    // The first event opens its second without a flush, since there is nothing before it to close.
    current_ = s;
    deliver(std::move(e));
  } else {
    // The flush has to go out before the event, or the new event would be counted in the old
    // second. A gap gives one flush, not one for each missing second: from 100 to 103 a single
    // flush is sent.
    flushes_.Send(e->CompletionTimestamp());
    lagCheck(e->CompletionTimestamp());
    current_ = s;
    deliver(std::move(e));
  }
}

// Closes the last second, which no later event will close. Clearing current_ makes a second call
// do nothing.
void SlowLogDriver::Finish() {
  if (current_ == 0) return;
  flushes_.Send(atSecond(current_ + 1));
  current_ = 0;
}

void SlowLogDriver::deliver(EventPtr e) {
  queryagent::query::EventRef ref = std::move(e);
  // This send waits for the metrics task, while the one to the statistics gives up when its
  // channel is full. Slow statistics therefore lose events instead of holding up the metrics.
  metrics_.Send(ref);
  stats_.TrySend(std::move(ref));
}

// Runs when the log moves to a new second. Without a reset channel there is nobody to ask for a
// reset, so the lag isn't measured.
void SlowLogDriver::lagCheck(base::WallTime completion) {
  if (reset_ == nullptr) {
    state_.Ok();
    return;
  }
  const base::WallTime now = clock_.Now();
  if (now - completion <= kMaxLag) {
    state_.Ok();
    // One event within the limit clears the count, so the delays that lead to a reset have no
    // timely event between them.
    delays_ = 0;
    return;
  }
  const int second = static_cast<int>(((unixSeconds(now) % 60) + 60) % 60);
  // While old entries are being caught up, many seconds of the log can pass within one real
  // second. They count as one delay, so ten of them take several real seconds to gather.
  if (second == lastCounted_) return;
  ++delays_;
  if (delays_ % kResetEvery == 0) {
    log::Warnf("slowlog delayed %v; resetting read pointer", clock_.Now() - completion);
    state_.Error("");
    // Doesn't wait: a stalled reader must not block the driver too.
    reset_->TrySend(true);
  }
  lastCounted_ = second;
}

void sampleMetricsSL(base::Chan<EventPtr>& events, dbagent::SamplesQueue& samples,
                     dbagent::SampleQueue& querySamples, base::Chan<bool>* reset, dbagent::QueryTagsQueue* queryTags,
                     checkin::State& state, const SlowLogEnv& env) {
  base::Clock& clock = env.clock ? *env.clock : base::DefaultClock();
  queries::DigestQueue* digests = env.digests ? env.digests : digestQueueSlot().load();
  api_client::Client* client = env.client ? env.client : globals::ApiClient();

  // Both channels to the metrics task are unbuffered. A send returns when the task has taken the
  // item, so a flush can't be overtaken by the event that follows it.
  base::Chan<queryagent::query::EventRef> metricsEvents(0), statsEvents(kStatsCapacity);
  base::Chan<base::WallTime> flushes(0);
  base::Task metricsTask = base::Spawn("SampleMetrics", [&] {
    base::SetBatchScheduling();
    std::shared_ptr<checkin::State> metricsState = checkin::Start("SampleMetrics");
    checkin::ExitGuard exit(metricsState);
    base::PeriodicTimer minute(60s, clock);
    dbagent::SampleMetrics(metricsEvents, samples, flushes, minute.C(), {}, queryTags, client, metricsState.get(),
                           dbagent::kDefaultMaxQueryFamilies, clock);
  });
  base::Task statsTask = base::Spawn("SampleStats", [&] {
    base::SetBatchScheduling();
    dbagent::SampleStats(statsEvents, digests, querySamples, /*sourceReportsTruncation=*/false);
  });

  // Whichever way the loop ends, the two tasks end in order.
  struct CloseSequence {
    base::Chan<queryagent::query::EventRef>& metrics;
    base::Chan<base::WallTime>& flushes;
    base::Task& metricsTask;
    base::Chan<queryagent::query::EventRef>& stats;
    base::Task& statsTask;
    // Runs before the channels and tasks declared above are destroyed, which matters because both
    // tasks hold references to these locals. Each channel is closed before its task is joined; the
    // join would otherwise wait for a task that is still waiting for input.
    ~CloseSequence() {
      metrics.Close();
      flushes.Close();
      metricsTask.Join();
      stats.Close();
      statsTask.Join();
    }
  } closing{metricsEvents, flushes, metricsTask, statsEvents, statsTask};

  SlowLogDriver driver(metricsEvents, flushes, statsEvents, reset, state, clock);
  while (auto e = events.Receive()) driver.Handle(std::move(*e));
  // Has to come before the channels are closed, because it sends the last flush.
  driver.Finish();
}

SlowLogMonitor::SlowLogMonitor(base::Chan<base::LineBatch>& lines, base::Chan<bool>* reset,
                               dbagent::SamplesQueue& samples, dbagent::SampleQueue& querySamples,
                               dbagent::QueryTagsQueue* queryTags, SlowLogEnv env)
    : env_(env), parser_(slowlog::parser::Parse(lines, env.clock ? *env.clock : base::DefaultClock())) {
  const std::string name = "sampleMetricsSL";
  std::shared_ptr<core::polytick::Subscriber> sub;
  if (!env_.noTicker) {
    // A name only: the driver follows the log's time, not the ticks.
    sub = (env_.ticker ? *env_.ticker : globals::GlobalTicker()).DrySubscribe(name);
  }
  // The task keeps this object and the queues by reference, so they have to outlive it; Wait is
  // the point after which they can go.
  driver_ = base::Spawn(name, [this, reset, &samples, &querySamples, queryTags, sub, name] {
    // The tasks of the mode hand over every line and event: none should
    // preempt the one that woke it.
    base::SetBatchScheduling();
    std::shared_ptr<checkin::State> state =
        checkin::StartWithTimeout(name, 180s, env_.clock ? *env_.clock : base::DefaultClock());
    checkin::ExitGuard exit(state);
    if (!env_.noFeature) (env_.feature ? *env_.feature : *queryMetricsFeature()).MirrorCheckin(*state);
    sampleMetricsSL(parser_->Events(), samples, querySamples, reset, queryTags, *state, env_);
    // The name stays subscribed for as long as events are being handled.
    if (sub) sub->Unsubscribe();
  });
}

// The driver ends when the parser's event channel does, so this blocks until the log's events have
// been used up.
void SlowLogMonitor::Wait() {
  driver_.Join();
  parser_->Join();
}

std::unique_ptr<SlowLogMonitor> startMonitoringSlowLog(base::Chan<base::LineBatch>& lines, base::Chan<bool>* reset,
                                                       dbagent::SamplesQueue& samples,
                                                       dbagent::SampleQueue& querySamples,
                                                       dbagent::QueryTagsQueue* queryTags, SlowLogEnv env) {
  return std::make_unique<SlowLogMonitor>(lines, reset, samples, querySamples, queryTags, env);
}

// A relative name is taken from the data directory: "slow.log" and "/data" give "/data/slow.log",
// and a trailing slash isn't doubled. An absolute name, or any name without a known directory, is
// returned unchanged.
std::string SlowLogPath(const std::string& slowQueryLogFile, const std::string& datadir) {
  if (slowQueryLogFile.empty() || slowQueryLogFile.front() == '/' || datadir.empty()) return slowQueryLogFile;
  std::string out = datadir;
  if (out.back() != '/') out += '/';
  return out + slowQueryLogFile;
}

base::Result<SlowLogFile> SlowLogFile::Open(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
  // symbolic link as the last part of the path. The non-blocking flag is taken off again once the
  // file is known to be a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Errorf("open slow log %s: %s", path, std::strerror(errno));
  SlowLogFile f(fd, path);
  struct stat st{};
  // Checks the open descriptor and not the path, so the answer concerns the file that will be read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Errorf("stat slow log %s: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("slow log %s is not a regular file", path);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return f;
}

// The source is left with -1, so that closing it later doesn't close the descriptor that moved
// here.
SlowLogFile::SlowLogFile(SlowLogFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

SlowLogFile& SlowLogFile::operator=(SlowLogFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far would leak if it were overwritten without this.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

void SlowLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Error ReadSlowLogFile(const std::string& path, base::Chan<base::LineBatch>& lines) {
  auto f = SlowLogFile::Open(path);
  if (!f.ok()) return f.error();
  return f->Read(lines);
}

// Reads from the current position to the end of the file and finishes with an empty line as flush
// marker. If `stop` fires, what remains is dropped, marker included, and the result is still no
// error.
base::Error SlowLogFile::Read(base::Chan<base::LineBatch>& lines, base::Signal* stop) {
  if (fd_ < 0) base::Fail("reading a closed slow log");
  const int fd = fd_;
  const std::string& path = path_;
  bool stopped = false;
  // Waits for room, or until `stop` fires; then nothing more is sent.
  auto send = [&](base::LineBatch b) {
    if (stopped) return;
    if (stop == nullptr) {
      lines.Send(std::move(b));
      return;
    }
    stopped = !base::SendUnlessFired(lines, std::move(b), *stop);
  };
  std::string buf(1 << 16, '\0');
  std::string partial;  // the start of a line that continues in the next read
  base::LineBatch batch;
  // An empty line is the parser's flush marker; the file's own are skipped.
  auto add = [&](std::string_view line) {
    if (line.empty()) return;
    batch.Add(line);
    if (batch.Full()) send(batch.Take());
  };
  // A failed read still hands on the lines before it (without a flush).
  auto fail = [&](base::Error err) {
    if (!batch.empty()) send(batch.Take());
    return err;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::Errorf("read slow log %s: %s", path, std::strerror(errno)));
    }
    if (n == 0 || stopped) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // Checked before the part is appended, so a line spread over many reads can't grow the
      // buffer past the limit. The newline isn't counted.
      if (partial.size() + part.size() > kMaxSlowLogLine) {
        return fail(base::Errorf("slow log %s: a line longer than %d bytes", path, kMaxSlowLogLine));
      }
      if (nl == std::string_view::npos) {
        partial += part;
        break;
      }
      chunk.remove_prefix(nl + 1);
      // A line that lies within one read goes on without being copied into partial. One that is
      // cut, such as "SELECT" and then " 1;", is joined there first.
      if (partial.empty()) {
        add(part);
      } else {
        partial += part;
        add(partial);
        partial.clear();
      }
    }
  }
  // The last line may lack a newline and is still waiting here; if there is none, the empty string
  // is skipped.
  add(partial);
  batch.Add("");
  send(batch.Take());
  return {};
}

}  // namespace zq::agents::zq_mysql_metrics
