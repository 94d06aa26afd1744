// Ending the agent with a status that says why.
//
//   common::Fatalln(7, "failed to get config from the API:", err);
//   common::Fatalf(2, "invalid custom DSN attr [%s]", attr);
//
//   int main(int argc, char** argv) {
//     common::InstallExitHandlers();
//     try { Run(argc, argv); } catch (...) { common::CatchPanic(); }
//   }
//
// `Fatalf` and `Fatalln` write one FATAL line carrying the process id
// (whatever the configured level, unless logging is disabled) and end the
// process with the caller's status, without clean-up of any kind; should the
// write hang (a stuck syslog socket, a full pipe on standard error), a
// watchdog ends the process with the same status five seconds after the call.
// They may be called from any thread; the first exit to be reached wins.
//
// `CatchPanic` is the last guard of the start-up thread: called inside a
// catch handler it turns the failure being handled into a FATAL "PANIC:" line
// with its stack and exit status 125.
//
// Statuses used across the agent are named below.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "core/log/logger.h"

namespace zq::agents::common {

inline constexpr int kExitSignal = 0;         // orderly shutdown, significant change, informational options
inline constexpr int kExitFatalLog = 1;       // a fatal log line
inline constexpr int kExitNoDatabase = 2;     // no connection, bad DSN attribute, failure on a task or a crash
inline constexpr int kExitNoApiToken = 3;     // "api-token flag required."
inline constexpr int kExitBadProxy = 4;       // "bad proxy:"
inline constexpr int kExitLocked = 5;         // the single-instance lock is held or cannot be opened
inline constexpr int kExitNoConfig = 7;       // fetching the configuration from the service failed
inline constexpr int kExitDbRestarted = 31;   // database restart or failover detected
inline constexpr int kExitStartupPanic = 125;  // a failure escaped the start-up thread

// A status together with the location of the statement that passed it.
struct StatusAt {
  int status;
  core::log::SourceLocation loc;
  StatusAt(int s, core::log::SourceLocation where = core::log::SourceLocation::Here())  // NOLINT: implicit by design
      : status(s), loc(where) {}
};

namespace detail {
// Starts the five-second watchdog that ends the process with `status`.
void StartExitWatchdog(int status);
// Writes the FATAL line with the pid unless the level is DISABLED.
void logFatal(std::string_view message, const core::log::SourceLocation& loc);
[[noreturn]] void Exit(int status);
}  // namespace detail

// The operands separated by single blanks, then a newline.
template <class... A>
[[noreturn]] void Fatalln(StatusAt status, const A&... operands) {
  detail::StartExitWatchdog(status.status);
  detail::logFatal(base::Sprintln(operands...), status.loc);
  detail::Exit(status.status);
}

// The message from the format; the line writer ends the line.
template <class... A>
[[noreturn]] void Fatalf(StatusAt status, std::string_view format, const A&... args) {
  detail::StartExitWatchdog(status.status);
  detail::logFatal(base::Sprintf(format, args...), status.loc);
  detail::Exit(status.status);
}

// Inside a catch handler: logs "PANIC:", the failure and its stack as a
// FATAL line and ends the process with status 125. Outside one (no failure
// being handled) it returns at once. At level SOURCE the line names the
// statement that called it.
void CatchPanic(core::log::SourceLocation where = core::log::SourceLocation::Here());

// Process-wide set-up for the exits above, for the start of main: a closed
// standard descriptor is reopened on /dev/null (so that no file or socket the
// agent opens later becomes "standard error"), SIGPIPE is ignored (a reader
// gone away must not end the agent), and a crash signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) writes the signal and the stack to standard error
// and ends the process with status 2.
void InstallExitHandlers();

}  // namespace zq::agents::common
