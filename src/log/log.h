// The process log: one logger shared by every task.
//
//   log::Printf("Using aggregator URI %s", uri);
//   log::Warnln("getMutexMetrics:", err);
//   log::Writef(log::kVerbose, "%d rows", n);
//
// A message is written when the process level (`SetLevel`, INFO by default)
// is at least the message's level; below it the operands are not even
// formatted. A line reads "2021/08/05 14:03:09 [WARN] pid[4711] text": the
// pid appears when the configured level is INFO or above, and at level SOURCE
// the base name and line of the calling statement precede the tag
// ("log_test.cpp:42: "). Suffixes: none formats like base::Sprint, f like
// base::Sprintf, ln like base::Sprintln.
//
// Lines go through the line writer, which adds the date, time and source
// location and writes each line in one piece to one destination: standard
// error (from process start), the rotating log file (`UseLogfile`) or the
// local syslog daemon (`UseSyslog`). The destination is chosen once during
// start-up, before other tasks run; every other operation is safe from any
// thread. `Fatal*` ends the process with status 1 without any clean-up;
// `Panic*` raises a base::InternalFailure with the message.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "core/log/logger.h"
#include "log/logfile/logfile.h"

namespace zq::log {

using core::log::FirstOperand;
using core::log::FormatAt;
using core::log::SourceLocation;

enum LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// The name a line shows between brackets: "DISABLED" ... "SOURCE".
std::string String(LogLevel level);

// "/dev/log", "/var/run/syslog", "/var/run/log".
const std::vector<std::string>& DefaultSyslogPaths();

// Flags of a line writer.
inline constexpr int kDate = 1;       // local date, "2021/08/05 "
inline constexpr int kTime = 2;       // local time, "14:03:09 "
inline constexpr int kShortFile = 4;  // "file.cpp:42: "

// Where finished lines go. `WriteLine` gets one whole line with its newline;
// it is called under the line writer's lock, one line at a time, and drops
// what it cannot write.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Standard error, one write per line.
std::unique_ptr<Destination> StderrDestination();

// The header-adding writer in front of a destination. As a core::log::Logger
// it applies no level test and adds no tag or pid. Safe from any thread.
class LineWriter final : public core::log::Logger {
 public:
  // `clock` gives the time of each line; null means the default clock.
  LineWriter(std::unique_ptr<Destination> dest, int flags, base::Clock* clock = nullptr);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Output(std::string_view text, const SourceLocation& loc) override;
  [[noreturn]] void Exit() override;

  int Flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(int flags) { flags_.store(flags, std::memory_order_relaxed); }

 private:
  std::mutex mu_;  // one line at a time, and a file rotation inside one write
  std::unique_ptr<Destination> dest_;
  std::atomic<int> flags_;
  base::Clock* const clock_;
};

// The current line writer. A writer taken before `UseLogfile`, `UseSyslog` or
// `UseDestination` keeps writing to the old destination (writers are never
// destroyed), so take it after the destination is chosen.
LineWriter& Writer();

namespace detail {
inline std::atomic<int> level{kInfo};
// Tags the message by the configured level and writes it.
void Emit(LogLevel tag, std::string_view message, const SourceLocation& loc);
[[noreturn]] void ExitFatal();
}  // namespace detail

// The current level, 0..6 (SOURCE is stored as DEBUG plus the location flag).
inline int Level() { return detail::level.load(std::memory_order_relaxed); }

// Clamps to 0..7. 7 turns the source location on and stores DEBUG; any
// other value turns it off and stores the value.
void SetLevel(int level);

// Makes the rotating log file the destination; on failure returns the error
// and keeps the current one. The flags carry over.
base::Error UseLogfile(const std::string& path, const logfile::Options& opts = {});

// Makes the local syslog daemon the destination (facility kern, severity
// info, the given tag); on failure returns the error and keeps the current
// one. Date and time are dropped from the flags: syslog stamps its messages.
// `paths` are the daemon's sockets to try (the usual ones by default).
base::Error UseSyslog(const std::string& tag, const std::vector<std::string>& paths = DefaultSyslogPaths());

// Puts a line writer with the given destination and flags in place.
void UseDestination(std::unique_ptr<Destination> dest, int flags);

// A level together with the location of the statement that passed it.
struct LevelAt {
  int level;
  SourceLocation loc;
  LevelAt(int l, SourceLocation where = SourceLocation::Here())  // NOLINT: implicit by design
      : level(l), loc(where) {}
};

// ---- Operations ------------------------------------------------------------

template <class... R>
void Debug(FirstOperand first, const R&... rest) {
  if (Level() < kDebug) return;
  detail::Emit(kDebug, core::log::Sprint(first, rest...), first.loc());
}
template <class... A>
void Debugf(FormatAt format, const A&... args) {
  if (Level() < kDebug) return;
  detail::Emit(kDebug, base::Sprintf(format.format, args...), format.loc);
}
template <class... R>
void Debugln(FirstOperand first, const R&... rest) {
  if (Level() < kDebug) return;
  detail::Emit(kDebug, core::log::Sprintln(first, rest...), first.loc());
}

template <class... R>
void Warn(FirstOperand first, const R&... rest) {
  if (Level() < kWarn) return;
  detail::Emit(kWarn, core::log::Sprint(first, rest...), first.loc());
}
template <class... A>
void Warnf(FormatAt format, const A&... args) {
  if (Level() < kWarn) return;
  detail::Emit(kWarn, base::Sprintf(format.format, args...), format.loc);
}
template <class... R>
void Warnln(FirstOperand first, const R&... rest) {
  if (Level() < kWarn) return;
  detail::Emit(kWarn, core::log::Sprintln(first, rest...), first.loc());
}

template <class... R>
void Print(FirstOperand first, const R&... rest) {
  if (Level() < kInfo) return;
  detail::Emit(kInfo, core::log::Sprint(first, rest...), first.loc());
}
template <class... A>
void Printf(FormatAt format, const A&... args) {
  if (Level() < kInfo) return;
  detail::Emit(kInfo, base::Sprintf(format.format, args...), format.loc);
}
template <class... R>
void Println(FirstOperand first, const R&... rest) {
  if (Level() < kInfo) return;
  detail::Emit(kInfo, core::log::Sprintln(first, rest...), first.loc());
}

// Written from level FATAL up; the process ends with status 1 either way.
template <class... R>
[[noreturn]] void Fatal(FirstOperand first, const R&... rest) {
  if (Level() >= kFatal) detail::Emit(kFatal, core::log::Sprint(first, rest...), first.loc());
  detail::ExitFatal();
}
template <class... A>
[[noreturn]] void Fatalf(FormatAt format, const A&... args) {
  if (Level() >= kFatal) detail::Emit(kFatal, base::Sprintf(format.format, args...), format.loc);
  detail::ExitFatal();
}
template <class... R>
[[noreturn]] void Fatalln(FirstOperand first, const R&... rest) {
  if (Level() >= kFatal) detail::Emit(kFatal, core::log::Sprintln(first, rest...), first.loc());
  detail::ExitFatal();
}

// Written, tagged FATAL, from level ERROR up; then raises the message.
template <class... R>
[[noreturn]] void Panic(FirstOperand first, const R&... rest) {
  std::string msg = core::log::Sprint(first, rest...);
  if (Level() >= kError) detail::Emit(kFatal, msg, first.loc());
  base::Fail(msg);
}
template <class... A>
[[noreturn]] void Panicf(FormatAt format, const A&... args) {
  std::string msg = base::Sprintf(format.format, args...);
  if (Level() >= kError) detail::Emit(kFatal, msg, format.loc);
  base::Fail(msg);
}
template <class... R>
[[noreturn]] void Panicln(FirstOperand first, const R&... rest) {
  std::string msg = core::log::Sprintln(first, rest...);
  if (Level() >= kError) detail::Emit(kFatal, msg, first.loc());
  base::Fail(msg);
}

// At a level of the caller's choice, tagged with its name.
template <class... R>
void Write(LevelAt level, const R&... operands) {
  if (Level() < level.level) return;
  detail::Emit(static_cast<LogLevel>(level.level), base::Sprint(operands...), level.loc);
}
template <class... A>
void Writef(LevelAt level, std::string_view format, const A&... args) {
  if (Level() < level.level) return;
  detail::Emit(static_cast<LogLevel>(level.level), base::Sprintf(format, args...), level.loc);
}
template <class... R>
void Writeln(LevelAt level, const R&... operands) {
  if (Level() < level.level) return;
  detail::Emit(static_cast<LogLevel>(level.level), base::Sprintln(operands...), level.loc);
}

// An empty value whose operations are the package-level ones, for code that
// wants a logger object (the API client takes one for its warnings).
struct Logger {
  template <class... R>
  void Debug(FirstOperand first, const R&... rest) const {
    log::Debug(first, rest...);
  }
  template <class... A>
  void Debugf(FormatAt format, const A&... args) const {
    log::Debugf(format, args...);
  }
  template <class... R>
  void Debugln(FirstOperand first, const R&... rest) const {
    log::Debugln(first, rest...);
  }
  template <class... R>
  void Warn(FirstOperand first, const R&... rest) const {
    log::Warn(first, rest...);
  }
  template <class... A>
  void Warnf(FormatAt format, const A&... args) const {
    log::Warnf(format, args...);
  }
  template <class... R>
  void Warnln(FirstOperand first, const R&... rest) const {
    log::Warnln(first, rest...);
  }
  template <class... R>
  void Print(FirstOperand first, const R&... rest) const {
    log::Print(first, rest...);
  }
  template <class... A>
  void Printf(FormatAt format, const A&... args) const {
    log::Printf(format, args...);
  }
  template <class... R>
  void Println(FirstOperand first, const R&... rest) const {
    log::Println(first, rest...);
  }
  template <class... R>
  [[noreturn]] void Fatal(FirstOperand first, const R&... rest) const {
    log::Fatal(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... args) const {
    log::Fatalf(format, args...);
  }
  template <class... R>
  [[noreturn]] void Fatalln(FirstOperand first, const R&... rest) const {
    log::Fatalln(first, rest...);
  }
  template <class... R>
  [[noreturn]] void Panic(FirstOperand first, const R&... rest) const {
    log::Panic(first, rest...);
  }
  template <class... A>
  [[noreturn]] void Panicf(FormatAt format, const A&... args) const {
    log::Panicf(format, args...);
  }
  template <class... R>
  [[noreturn]] void Panicln(FirstOperand first, const R&... rest) const {
    log::Panicln(first, rest...);
  }
  template <class... R>
  void Write(LevelAt level, const R&... operands) const {
    log::Write(level, operands...);
  }
  template <class... A>
  void Writef(LevelAt level, std::string_view format, const A&... args) const {
    log::Writef(level, format, args...);
  }
  template <class... R>
  void Writeln(LevelAt level, const R&... operands) const {
    log::Writeln(level, operands...);
  }
};

}  // namespace zq::log
