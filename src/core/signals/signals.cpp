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

}  // namespace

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
