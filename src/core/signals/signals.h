// The process-wide signal loop: hang-up, interrupt and terminate, and the
// agent's own interrupt, all go to one handler on one task.
//
//   base::Task t = base::Spawn("signals", [&] {
//     core::signals::HandleStandardSignals([](int sig) { Shutdown(sig); });
//   });
//   ...
//   core::signals::SelfInterrupt();   // the same as a SIGINT from outside
//
// The three signals are caught into a self-pipe (the catcher only writes one
// byte, which is all a signal context may safely do); a forwarding thread
// offers each to a queue of one place, from which the loop takes them. Once
// routed, the signals no longer end the process by their default action. A
// signal arriving while the queue is full is dropped, so a burst of signals
// during a shutdown neither restarts nor shortens it. Other signals (the
// real-time ones, SIGPROF) are left alone.
//
// Thread safety: both operations are safe from any thread; the queue's
// creation and SelfInterrupt are serialised by one lock.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "base/sync.h"

namespace zq::core::signals {

// Routes SIGHUP, SIGINT and SIGTERM to `handler`, which runs on the calling
// task, once per signal taken. Never returns. A second call is a defect of
// the caller: an internal failure "HandleStandardSignals called twice", the
// first loop staying in place.
[[noreturn]] void HandleStandardSignals(std::function<void(int sig)> handler);

// Waits until a HandleStandardSignals has routed the three signals, so that
// a start-up that spawned the loop can go on knowing a signal from now on
// reaches it.
void AwaitStandardSignalsRouted();

// Offers an interrupt to the loop without waiting. True when it was queued;
// false when the queue holds a signal already or the loop has not been set
// up yet (the offer is then lost).
bool SelfInterrupt();

// Routes each of `sigs` (signals the loop above leaves alone, such as the
// real-time signals 50 and 51 a supervisor sends) to `queue`: every caught
// one is offered without waiting, and dropped when the queue is full. The
// catcher and a forwarding thread work as for the loop above; the thread
// lives as long as the process; `queue` must too, and stay open. A signal
// routed twice, or one of the loop's own, is an internal failure.
void Notify(base::Chan<int>& queue, std::initializer_list<int> sigs);

// "hangup", "interrupt", "terminated"; "signal N" for any other.
std::string Name(int sig);

}  // namespace zq::core::signals
