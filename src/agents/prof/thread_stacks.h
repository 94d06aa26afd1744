// A snapshot of the stack of every thread of the process, as text: the
// profile of all tasks.
//
//   base::Error err = InstallThreadStacks();      // once, before the first snapshot
//   std::string text;
//   err = WriteThreadStacks(text);
//
// Each thread listed in /proc/self/task is asked in turn, with a directed
// real-time signal (kStackSignal), to write its return addresses into one
// preallocated slot; the asking thread waits up to kStackReplyLimit for the
// reply and symbolises the frames afterwards, outside the handler. A thread
// that does not answer in time (it blocks the signal, or the kernel holds
// it) is listed without a stack. The handler touches nothing but the slot,
// an atomic and a semaphore, and unwinds with gperftools' stack walker, the
// one its CPU profiler runs in its own signal handler (set up by a first
// call outside any handler).
//
// The handler is installed with SA_RESTART and stays installed for the life
// of the process: a late reply must never meet the signal's default action,
// which ends the process. Waits of base/sync survive the signal.
//
// Safe from any thread; snapshots are taken one at a time.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/errors.h"

namespace zq::agents::prof {

// One of the two real-time signals the agent keeps for its own use
// (SIGPROF belongs to the CPU profiler).
inline constexpr int kStackSignal = 50;
inline constexpr base::Duration kStackReplyLimit = std::chrono::milliseconds(100);

// Installs the signal handler. Fails when another handler holds the signal.
base::Error InstallThreadStacks();

// Appends the snapshot to `out`: a line with the number of threads, then per
// thread a blank line, "thread <tid> \"<name>\":" and its frames, innermost
// first, or the reason it has none. Installs the handler when needed.
base::Error WriteThreadStacks(std::string& out);

}  // namespace zq::agents::prof
