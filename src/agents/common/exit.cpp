#include "agents/common/exit.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/clock.h"
#include "base/errors.h"
#include "base/stacktrace.h"
#include "log/log.h"

namespace zq::agents::common {

namespace detail {

namespace {
volatile sig_atomic_t watchdog_status = kExitFatalLog;
void OnWatchdog(int) { ::_exit(watchdog_status); }
}  // namespace

// Bounds the time a fatal write may hang: SIGALRM ends the process with the
// status five seconds on. An alarm rather than a thread, so that nothing is
// left running unjoined; the calling thread takes the signal itself if every
// other one blocks it.
void StartExitWatchdog(int status) {
  // Only the first exit of the process counts: a later fatal call neither
  // changes the status nor puts the alarm off. Its thread still unblocks the
  // signal, so the alarm finds a thread that takes it.
  static std::atomic<bool> armed{false};
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  if (armed.exchange(true)) {
    ::pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    return;
  }
  watchdog_status = status;
  struct sigaction sa {};
  sa.sa_handler = OnWatchdog;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
  ::alarm(5);
}

void logFatal(std::string_view message, const core::log::SourceLocation& loc) {
  if (log::Level() < log::kFatal) return;
  log::Writer().Output(base::Sprintf("[%s] pid[%d] %s", log::String(log::kFatal), static_cast<int>(::getpid()), message),
                       loc);
}

void Exit(int status) { ::_exit(status); }

}  // namespace detail

void CatchPanic(core::log::SourceLocation where) {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return;
  detail::StartExitWatchdog(kExitStartupPanic);
  std::string value;
  std::string stack;
  try {
    std::rethrow_exception(failure);
  } catch (const base::InternalFailure& f) {
    value = f.what();
    stack = f.stack();
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    value = "unknown failure";
  }
  // Other failures carry no stack of their own; the handler's is the best
  // there is.
  if (stack.empty()) stack = base::CurrentStack(1);
  detail::logFatal(base::Sprintln("PANIC:", value, stack), where);
  detail::Exit(kExitStartupPanic);
}

namespace {

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "fatal signal";
  }
}

// Only async-signal-safe calls: write, the raw stack writer, _exit.
void OnCrash(int sig) {
  const char* name = SignalName(sig);
  WriteAll(2, "fatal error: ", 13);
  WriteAll(2, name, std::strlen(name));
  WriteAll(2, "\n", 1);
  base::WriteStackToFd(2);
  ::_exit(kExitNoDatabase);
}

constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char alt_stack[kAltStackSize];

}  // namespace

void InstallExitHandlers() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  // The start-up thread's own stack may be what overflowed.
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackSize;
  ::sigaltstack(&ss, nullptr);

  struct sigaction crash {};
  crash.sa_handler = OnCrash;
  sigemptyset(&crash.sa_mask);
  // A fault inside the handler ends the process by the default action.
  crash.sa_flags = SA_ONSTACK | SA_RESETHAND;
  // The first backtrace loads the unwinder, which allocates: not in the handler.
  void* frame[1];
  ::backtrace(frame, 1);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &crash, nullptr);
}

}  // namespace zq::agents::common
