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

// Fired once the loop's signals are routed; never destroyed.
base::Signal& Routed() {
  static auto* s = new base::Signal;
  return *s;
}

// One self-pipe carries every routed signal: the catcher writes its number,
// the forwarder hands it to the queue routed for it.
std::atomic<int> pipeWrite{-1};
base::Chan<int>* routes[_NSIG] = {};  // guarded by SignalLock
// Started on the first route; never joined (it ends with the process),
// never destroyed.
base::Task* forwarder = nullptr;  // guarded by SignalLock

extern "C" void Catch(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: when the pipe is full the loop has plenty to take already.
  ssize_t n = ::write(pipeWrite.load(std::memory_order_relaxed), &b, 1);
  (void)n;
  errno = saved;
}

// Moves caught signals from the pipe to their queues; ends only with the
// process.
void Forward(int readFd) {
  for (;;) {
    unsigned char buf[16];
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) base::Fail("signal pipe closed");
    std::lock_guard<std::mutex> l(SignalLock());
    for (ssize_t i = 0; i < n; ++i) {
      if (base::Chan<int>* q = routes[buf[i]]; q && !q->closed()) q->TrySend(static_cast<int>(buf[i]));
    }
  }
}

// Under SignalLock: catches each signal into `q`, unblocked on the calling
// thread (a signal blocked by whoever started us would never arrive).
void RouteLocked(std::initializer_list<int> sigs, base::Chan<int>* q) {
  if (forwarder == nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) base::Fail("signal pipe: " + std::string(std::strerror(errno)));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pipeWrite.store(fds[1], std::memory_order_relaxed);
    forwarder = new base::Task(base::Spawn("signalpipe", [fd = fds[0]] { Forward(fd); }));
  }
  struct sigaction sa {};
  sa.sa_handler = Catch;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : sigs) {
    routes[sig] = q;
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void Notify(base::Chan<int>& queue, std::initializer_list<int> sigs) {
  std::lock_guard<std::mutex> l(SignalLock());
  for (int sig : sigs) {
    if (sig <= 0 || sig >= _NSIG || sig > 255) base::Fail("Notify: no such signal " + std::to_string(sig));
    for (int own : kRouted) {
      if (sig == own) base::Fail("Notify: signal " + std::to_string(sig) + " belongs to the standard loop");
    }
    if (routes[sig] != nullptr) base::Fail("Notify: signal " + std::to_string(sig) + " routed twice");
  }
  RouteLocked(sigs, &queue);
}

void HandleStandardSignals(std::function<void(int)> handler) {
  base::Chan<int>* q;
  {
    std::lock_guard<std::mutex> l(SignalLock());
    if (queue != nullptr) base::Fail("HandleStandardSignals called twice");
    queue = new base::Chan<int>(1);
    q = queue;
    RouteLocked({SIGHUP, SIGINT, SIGTERM}, q);
  }
  Routed().Fire();
  for (;;) {
    std::optional<int> sig = q->Receive();
    if (sig) handler(*sig);
  }
}

void AwaitStandardSignalsRouted() { Routed().Wait(); }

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
