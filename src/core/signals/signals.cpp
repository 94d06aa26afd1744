#include "core/signals/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/errors.h"
#include "base/sync.h"
#include "base/task.h"

namespace zq::core::signals {

namespace {

constexpr int kRouted[] = {SIGHUP, SIGINT, SIGTERM};

std::mutex& SignalLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Created by the first HandleStandardSignals, never closed or destroyed.
base::Chan<int>* queue = nullptr;  // guarded by SignalLock

std::atomic<int> pipeWrite{-1};

extern "C" void Catch(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full the loop has plenty to take already.
  ssize_t n = ::write(pipeWrite.load(std::memory_order_relaxed), &b, 1);
  (void)n;
  errno = saved;
}

// Moves caught signals from the pipe to the queue; ends only with the process.
void Forward(int readFd, base::Chan<int>& q) {
  for (;;) {
    unsigned char buf[16];
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) base::Fail("signal pipe closed");
    for (ssize_t i = 0; i < n; ++i) q.TrySend(static_cast<int>(buf[i]));
  }
}

// The routes of Notify, by signal number; guarded by SignalLock, read by the
// forwarder under it.
base::Chan<int>* notifyRoutes[_NSIG] = {};
std::atomic<int> notifyWrite{-1};

extern "C" void CatchNotified(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(notifyWrite.load(std::memory_order_relaxed), &b, 1);
  (void)n;
  errno = saved;
}

void ForwardNotified(int readFd) {
  for (;;) {
    unsigned char buf[16];
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) base::Fail("signal pipe closed");
    std::lock_guard<std::mutex> l(SignalLock());
    for (ssize_t i = 0; i < n; ++i) {
      if (base::Chan<int>* q = notifyRoutes[buf[i]]; q && !q->closed()) q->TrySend(static_cast<int>(buf[i]));
    }
  }
}

// The forwarder of Notify: started by its first call, never joined (it
// ends with the process), never destroyed.
base::Task* notifyForwarder = nullptr;  // guarded by SignalLock

}  // namespace

void Notify(base::Chan<int>& queue, std::initializer_list<int> sigs) {
  std::lock_guard<std::mutex> l(SignalLock());
  for (int sig : sigs) {
    if (sig <= 0 || sig >= _NSIG || sig > 255) base::Fail("Notify: no such signal " + std::to_string(sig));
    for (int own : kRouted) {
      if (sig == own) base::Fail("Notify: signal " + std::to_string(sig) + " belongs to the standard loop");
    }
    if (notifyRoutes[sig] != nullptr) base::Fail("Notify: signal " + std::to_string(sig) + " routed twice");
  }
  if (notifyForwarder == nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) base::Fail("signal pipe: " + std::string(std::strerror(errno)));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    notifyWrite.store(fds[1], std::memory_order_relaxed);
    notifyForwarder = new base::Task(base::Spawn("signalnotify", [fd = fds[0]] { ForwardNotified(fd); }));
  }
  struct sigaction sa {};
  sa.sa_handler = CatchNotified;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : sigs) {
    notifyRoutes[sig] = &queue;
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void HandleStandardSignals(std::function<void(int)> handler) {
  base::Chan<int>* q;
  int fds[2];
  {
    std::lock_guard<std::mutex> l(SignalLock());
    if (queue != nullptr) base::Fail("HandleStandardSignals called twice");
    if (::pipe2(fds, O_CLOEXEC) != 0) base::Fail("signal pipe: " + std::string(std::strerror(errno)));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pipeWrite.store(fds[1], std::memory_order_relaxed);
    queue = new base::Chan<int>(1);
    q = queue;
    struct sigaction sa {};
    sa.sa_handler = Catch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kRouted) {
      ::sigaction(sig, &sa, nullptr);
    }
    // A signal blocked by whoever started us would never arrive.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kRouted) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  // Lives as long as this call, which is as long as the process.
  base::Task forwarder = base::Spawn("signalpipe", [fd = fds[0], q] { Forward(fd, *q); });
  for (;;) {
    std::optional<int> sig = q->Receive();
    if (sig) handler(*sig);
  }
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> l(SignalLock());
  if (queue == nullptr) return false;
  return queue->TrySend(SIGINT);
}

std::string Name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace zq::core::signals
