// Tasks: named threads that their owners join, and what happens when a
// failure escapes one.
//
//   base::Task t = base::Spawn("TagSyncer", [&] { syncer.Run(); });
//   ...
//   t.Join();   // also done by ~Task
//
// A failure (InternalFailure or any other exception) that escapes the
// function of a spawned task ends the whole process with exit status 2,
// after writing the task's name, the failure and its stack trace to standard
// error. No destructor of static objects runs then, since other tasks still
// use them. The report goes through a replaceable hook so that the logger
// can take it.
//
// Thread safety: Spawn is safe from any thread. A Task object belongs to its
// owner; Join it from one thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace zq::base {

// Exit status of the process when a failure escapes a spawned task.
inline constexpr int kExitTaskFailure = 2;

// A named thread. Joins in its destructor; never detached.
class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept = default;
  // Moving into a task that still runs is an internal failure.
  Task& operator=(Task&& other);
  ~Task() { Join(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Waits for the function to return. No effect on an empty or joined task;
  // joining from the task itself is an internal failure.
  void Join();
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  friend Task Spawn(std::string name, std::function<void()> fn);
  std::thread thread_;
  std::string name_;
};

// Starts `fn` on a new thread named `name` (the kernel keeps the first 15
// bytes, which show in `top -H`, /proc and debuggers).
Task Spawn(std::string name, std::function<void()> fn);

// Marks the calling thread as bulk work for the scheduler (Linux
// SCHED_BATCH, same nice value): when another thread wakes it, it waits for
// its turn instead of preempting the waker. For pipelines of tasks that hand
// over many small items through queues on one processor, where preemption
// on every hand-over would cost two context switches per item. Best effort:
// false when the system refuses.
bool SetBatchScheduling();

// The text written for a failure that escaped task `task`: the failure's
// message, then its stack (where it was raised, for an InternalFailure).
std::string FailureReport(std::string_view task, std::exception_ptr failure);

// Where the report of an escaped failure goes before the process ends. The
// default writes it to standard error. Returns the previous hook; nullptr
// restores the default. The hook must not return control to the task: the
// process ends right after it returns.
using FailureHook = void (*)(const std::string& report);
FailureHook SetFailureHook(FailureHook hook);

// Reports the failure through the hook and ends the process with status 2.
// For wrappers that run task functions themselves (Spawn calls it).
[[noreturn]] void DieOfFailure(std::string_view task, std::exception_ptr failure);

// Flushes standard output and error and ends the process at once with the
// status, without running destructors of static objects or exit handlers.
[[noreturn]] void ExitNow(int status);

// The name of the calling thread as the kernel keeps it.
std::string CurrentThreadName();

}  // namespace zq::base
