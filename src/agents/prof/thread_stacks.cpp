#include "agents/prof/thread_stacks.h"

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <gperftools/stacktrace.h>

#include "base/stacktrace.h"
#include "base/text.h"

namespace zq::agents::prof {

namespace {

constexpr int kMaxFrames = 64;
// A reply's innermost frames are the handler and the kernel's signal
// trampoline.
constexpr int kReplyFrames = 2;

// The state word packs the thread asked (upper bits) and the phase of the
// request (lower 8 bits), so that a reply is written only for the very
// request it answers: a late signal of an abandoned request finds another
// thread's id or another phase and leaves the slot alone.
enum Phase : uint64_t { kIdle = 0, kRequested = 1, kWriting = 2, kDone = 3, kAbandoned = 4 };

uint64_t State(pid_t tid, Phase p) { return (static_cast<uint64_t>(tid) << 8) | p; }

struct Slot {
  std::atomic<uint64_t> state{kIdle};
  int depth = 0;
  void* frames[kMaxFrames];
  sem_t replied;
};

Slot slot;
std::mutex snapshotMu;  // one snapshot at a time; guards `installed`
bool installed = false;

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void OnStackSignal(int, siginfo_t*, void* context) {
  int savedErrno = errno;
  pid_t tid = CurrentTid();
  uint64_t expected = State(tid, kRequested);
  if (slot.state.compare_exchange_strong(expected, State(tid, kWriting), std::memory_order_acq_rel)) {
    slot.depth = GetStackTraceWithContext(slot.frames, kMaxFrames, 0, context);
    slot.state.store(State(tid, kDone), std::memory_order_release);
    sem_post(&slot.replied);
  }
  errno = savedErrno;
}

base::Error InstallLocked() {
  if (installed) return {};
  struct sigaction old {};
  if (sigaction(kStackSignal, nullptr, &old) != 0) {
    return base::Errorf("signal %d: %s", kStackSignal, std::strerror(errno));
  }
  bool isDefault = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
  if (!isDefault) return base::Errorf("signal %d is already handled by other code", kStackSignal);

  // Lets the unwinder set itself up (and allocate what it needs) outside
  // any handler.
  void* warm[4];
  GetStackTrace(warm, 4, 0);
  sem_init(&slot.replied, 0, 0);

  struct sigaction sa {};
  sa.sa_sigaction = OnStackSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // The CPU profiler's handler unwinds with the same unwinder, which does
  // not nest: its tick waits until this reply is written.
  sigaddset(&sa.sa_mask, SIGPROF);
  if (sigaction(kStackSignal, &sa, nullptr) != 0) {
    return base::Errorf("signal %d: %s", kStackSignal, std::strerror(errno));
  }
  installed = true;
  return {};
}

std::vector<pid_t> ListThreads() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return tids;
  while (dirent* e = readdir(dir)) {
    auto id = base::ParseInt(e->d_name, 10, 32);
    if (id.ok() && id.value() > 0) tids.push_back(static_cast<pid_t>(id.value()));
  }
  closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in(base::Sprintf("/proc/self/task/%d/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

bool ThreadExists(pid_t tid) { return ::access(base::Sprintf("/proc/self/task/%d", tid).c_str(), F_OK) == 0; }

timespec MonotonicAfter(base::Duration d) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = static_cast<int64_t>(now.tv_nsec) + d.count();
  now.tv_sec += static_cast<time_t>(ns / 1000000000);
  now.tv_nsec = static_cast<long>(ns % 1000000000);
  return now;
}

// Asks one thread for its stack. Returns the frame count, or -1 when the
// thread did not answer in time (or the signal could not be queued), -2
// when it is gone.
int AskThread(pid_t pid, pid_t tid, void** frames) {
  // Late replies of earlier requests may have left posts behind.
  while (sem_trywait(&slot.replied) == 0) {
  }
  slot.state.store(State(tid, kRequested), std::memory_order_release);
  if (::syscall(SYS_tgkill, pid, tid, kStackSignal) != 0) {
    bool gone = errno == ESRCH;
    uint64_t expected = State(tid, kRequested);
    slot.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel);
    return gone ? -2 : -1;
  }
  // The reply limit is real time by nature: the handler can reach no clock
  // object, only the semaphore.
  const timespec deadline = MonotonicAfter(kStackReplyLimit);
  for (;;) {
    if (slot.state.load(std::memory_order_acquire) == State(tid, kDone)) break;
    if (sem_clockwait(&slot.replied, CLOCK_MONOTONIC, &deadline) == 0 || errno == EINTR) continue;
    // Timed out: abandon the request, unless the handler already took it,
    // in which case it is running and finishes at once.
    uint64_t expected = State(tid, kRequested);
    if (slot.state.compare_exchange_strong(expected, State(tid, kAbandoned), std::memory_order_acq_rel)) {
      return ThreadExists(tid) ? -1 : -2;
    }
    while (slot.state.load(std::memory_order_acquire) != State(tid, kDone)) sched_yield();
    break;
  }
  int depth = std::clamp(slot.depth, 0, kMaxFrames);
  std::copy(slot.frames, slot.frames + depth, frames);
  slot.state.store(kIdle, std::memory_order_release);
  return depth;
}

}  // namespace

base::Error InstallThreadStacks() {
  std::lock_guard<std::mutex> l(snapshotMu);
  return InstallLocked();
}

base::Error WriteThreadStacks(std::string& out) {
  std::lock_guard<std::mutex> l(snapshotMu);
  if (base::Error err = InstallLocked()) return err;
  const pid_t pid = ::getpid();
  const pid_t self = CurrentTid();
  std::string body;
  int listed = 0;
  void* frames[kMaxFrames];
  for (pid_t tid : ListThreads()) {
    int depth;
    int skip = 0;
    if (tid == self) {
      depth = GetStackTrace(frames, kMaxFrames, 0);
    } else {
      depth = AskThread(pid, tid, frames);
      if (depth == -2) continue;
      skip = kReplyFrames;
    }
    ++listed;
    body += base::Sprintf("\nthread %d %q:", tid, ThreadName(tid));
    if (depth < 0) {
      body += base::Sprintf(" no stack (no answer to signal %d within %v)\n", kStackSignal, kStackReplyLimit);
      continue;
    }
    body += '\n';
    skip = std::min(skip, depth);
    body += base::FormatStack(frames + skip, depth - skip);
  }
  out += base::Sprintf("threads: %d\n", listed);
  out += body;
  return {};
}

}  // namespace zq::agents::prof
