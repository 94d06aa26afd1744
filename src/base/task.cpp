/*
 * Runs functions on named threads and turns an exception that escapes one into a report and the
 * end of the process. The thread body in Spawn catches whatever leaves the function and passes it
 * to DieOfFailure, which builds the text, gives it to the hook and exits without unwinding the
 * other threads. The hook is the only state shared between tasks.
 */
#include "base/task.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/errors.h"
#include "base/stacktrace.h"

namespace zq::base {

namespace {

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  // write may take only part of the text or be interrupted by a signal, so it repeats until
  // nothing is left. Other errors end it silently, as there is nowhere left to report them.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void DefaultHook(const std::string& report) { WriteAll(2, report); }

// Null stands for DefaultHook. Atomic because a failing task may read it while another thread
// replaces it.
std::atomic<FailureHook> g_hook{nullptr};

}  // namespace

Task& Task::operator=(Task&& other) {
  if (this == &other) return *this;
  // Checked first, because assigning over a joinable std::thread would call std::terminate.
  if (thread_.joinable()) Fail("Task: assigned over a task that still runs");
  thread_ = std::move(other.thread_);
  name_ = std::move(other.name_);
  return *this;
}

void Task::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) Fail("Task: " + name_ + " joins itself");
  thread_.join();
}

bool SetBatchScheduling() {
  sched_param param{};
  param.sched_priority = 0;
  return ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

Task Spawn(std::string name, std::function<void()> fn) {
  Task t;
  // Copied before the capture below moves the string away.
  t.name_ = name;
  t.thread_ = std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    // The kernel limits thread names to 15 bytes.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    try {
      fn();
    } catch (...) {
      DieOfFailure(name, std::current_exception());
    }
  });
  return t;
}

std::string FailureReport(std::string_view task, std::exception_ptr failure) {
  std::string message;
  std::string stack;
  try {
    // Rethrowing is the way to reach the type of the exception. An InternalFailure brings the
    // stack of its raise point; for others that stack is already unwound, so the current one is
    // used.
    std::rethrow_exception(failure);
  } catch (const InternalFailure& f) {
    message = f.what();
    stack = f.stack();
  } catch (const std::exception& e) {
    message = e.what();
    stack = CurrentStack(2);
  } catch (...) {
    message = "unknown exception";
    stack = CurrentStack(2);
  }
  std::string out = "internal failure in task \"";
  out += task;
  out += "\": ";
  out += message;
  out += "\n";
  out += stack;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

FailureHook SetFailureHook(FailureHook hook) { return g_hook.exchange(hook); }

void DieOfFailure(std::string_view task, std::exception_ptr failure) {
  std::string report = FailureReport(task, failure);
  FailureHook hook = g_hook.load();
  (hook ? hook : DefaultHook)(report);
  ExitNow(kExitTaskFailure);
}

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  // _exit skips the stdio buffers, so unwritten output would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

std::string CurrentThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace zq::base
