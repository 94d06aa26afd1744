/*
 * Turns tagged messages into finished lines and sends them to the current destination. Emit adds
 * the tag and perhaps the pid, then the current LineWriter puts the date, time and location in
 * front and writes the line under its lock. Writers are kept in a list that only grows, with an
 * atomic pointer to the current one, so logging threads find it without taking the list's lock.
 * Choosing a log file or syslog opens the destination first and then installs a new writer with
 * flags taken from the old one.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "log/syslog.h"

namespace zq::log {

namespace {

class StderrDest final : public Destination {
 public:
  void WriteLine(std::string_view line) override {
    size_t done = 0;
    while (done < line.size()) {
      // write may accept only part of the line, so the loop goes on from the first unwritten byte;
      // a call interrupted by a signal is repeated.
      ssize_t n = ::write(2, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // closed or broken: the line is lost, the process goes on
      }
      done += static_cast<size_t>(n);
    }
  }
};

class FileDest final : public Destination {
 public:
  explicit FileDest(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  void WriteLine(std::string_view line) override { (void)w_->Write(line); }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

// Every line writer ever made: code may hold one after it was replaced, so
// none is destroyed, not even at exit (other threads may still log then).
struct Writers {
  std::mutex mu;
  std::vector<std::unique_ptr<LineWriter>> all;
  std::atomic<LineWriter*> current{nullptr};
};

Writers& TheWriters() {
  // The static's initialisation runs once even when several threads arrive together. The object is
  // on the heap and never deleted, so no destructor runs at exit.
  static Writers* w = [] {
    auto* ws = new Writers;
    ws->all.push_back(std::make_unique<LineWriter>(StderrDestination(), kDate | kTime));
    ws->current.store(ws->all.back().get());
    return ws;
  }();
  return *w;
}

// Held by SetLevel while it changes the level and the location flag.
std::mutex& LevelMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::string_view BaseName(const char* path) {
  std::string_view p(path ? path : "");
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string String(LogLevel level) {
  static constexpr const char* kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN",
                                           "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) return base::Sprintf("LogLevel(%d)", static_cast<int>(level));
  return kNames[level];
}

std::unique_ptr<Destination> StderrDestination() { return std::make_unique<StderrDest>(); }

LineWriter::LineWriter(std::unique_ptr<Destination> dest, int flags, base::Clock* clock)
    : dest_(std::move(dest)), flags_(flags), clock_(clock) {}

void LineWriter::Output(std::string_view text, const SourceLocation& loc) {
  const int flags = Flags();
  std::string line;
  line.reserve(text.size() + 48);
  if (flags & (kDate | kTime)) {
    base::Clock& clock = clock_ ? *clock_ : base::DefaultClock();
    // Rounds down to the whole second, so 14:03:09.9 is shown as 14:03:09.
    time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(clock.Now()));
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[32];
    if (flags & kDate) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      line += buf;
    }
    if (flags & kTime) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
      line += buf;
    }
  }
  if (flags & kShortFile) {
    std::string_view file = BaseName(loc.file);
    unsigned line_no = loc.line;
    if (file.empty() || line_no == 0) {
      file = "???";
      line_no = 0;
    }
    line += file;
    line += ':';
    line += std::to_string(line_no);
    line += ": ";
  }
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  // The line is built before the lock is taken, so threads wait for each other only during the
  // write itself.
  std::lock_guard<std::mutex> lock(mu_);
  dest_->WriteLine(line);
}

// _exit runs no exit handlers or static destructors, which other threads might still depend on.
void LineWriter::Exit() { ::_exit(1); }

LineWriter& Writer() { return *TheWriters().current.load(std::memory_order_acquire); }

void UseDestination(std::unique_ptr<Destination> dest, int flags) {
  Writers& ws = TheWriters();
  std::lock_guard<std::mutex> lock(ws.mu);
  // The new writer is stored before the pointer is published; the release here pairs with the
  // acquire in Writer(), so a reader sees it fully built.
  ws.all.push_back(std::make_unique<LineWriter>(std::move(dest), flags));
  ws.current.store(ws.all.back().get(), std::memory_order_release);
}

void SetLevel(int level) {
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  // The flags are read and written back in two steps, and the level follows. The lock keeps two
  // callers from leaving the flag of one with the level of the other.
  std::lock_guard<std::mutex> lock(LevelMutex());
  LineWriter& w = Writer();
  if (level == kSource) {
    w.SetFlags(w.Flags() | kShortFile);
    detail::level.store(kDebug, std::memory_order_relaxed);
  } else {
    w.SetFlags(w.Flags() & ~kShortFile);
    detail::level.store(level, std::memory_order_relaxed);
  }
}

base::Error UseLogfile(const std::string& path, const logfile::Options& opts) {
  auto w = logfile::New(path, opts);
  // Returns before anything is replaced, so the current destination stays in use.
  if (!w.ok()) return w.error();
  UseDestination(std::make_unique<FileDest>(std::move(*w)), Writer().Flags());
  return {};
}

base::Error UseSyslog(const std::string& tag, const std::vector<std::string>& paths) {
  auto d = SyslogDestination::Dial(tag, paths);
  if (!d.ok()) return d.error();
  UseDestination(std::move(*d), Writer().Flags() & ~(kDate | kTime));
  return {};
}

namespace detail {

void Emit(LogLevel tag, std::string_view message, const SourceLocation& loc) {
  std::string text;
  // The configured level decides here, not the message's own: a warning reads "[WARN] text" at
  // level WARN but "[WARN] pid[4711] text" at DEBUG.
  if (Level() < kInfo) {
    text = base::Sprintf("[%s] %s", String(tag), message);
  } else {
    text = base::Sprintf("[%s] pid[%d] %s", String(tag), static_cast<int>(::getpid()), message);
  }
  Writer().Output(text, loc);
}

void ExitFatal() { ::_exit(1); }

}  // namespace detail

}  // namespace zq::log
