// The fault tracker: shares faults with the other agents of the host
// through fault files in the log directory.
//
//   auto tracker = tracker::NewTracker(logDir, interlude, "zq-mysql-metrics", host);
//   tracker::StartTracker(*tracker, ticker, faultsToSend, faultsReceived);
//
// Two tasks, each restarted after a crash:
// - the recorder takes this agent's new faults from `faultsToSend` and
//   writes each as a fault file, "<agent>-<uuid>.fault": the event's JSON and
//   a line feed, written under the name + ".tmp" and renamed, mode 0640. A
//   fault older than `Interlude` at the last tick is dropped.
// - the detector lists the directory on every tick; each other agent's
//   ".fault" file (one whose name does not hold `AgentName`) that is new and
//   not older than `Interlude` is read once and its event offered on
//   `faultsReceived` without waiting; the first tick more than 5 s after a
//   file was first seen removes it. Only regular files of at most 64 KiB are
//   read: a symbolic link, a FIFO or a larger file is neither followed,
//   waited on nor loaded, and goes like an undecodable one.
// When either loop ends (its subscription closed by the ticker's stop or by
// `Stop`), it ends the other's subscription too.
//
// Files are removed by their readers, never by their writer. `FaultsSeen`
// belongs to the detector task, the last tick to the recorder; the tasks
// share nothing else. The public fields are set before `Start` and not
// changed afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/polytick/ticker.h"

namespace zq::agents::afd::tracker {

// The largest fault file a reader loads.
inline constexpr size_t kMaxFaultFileSize = 64 * 1024;
// How long after its first sight a reader removes another agent's file.
inline constexpr base::Duration kFaultFileLinger = std::chrono::seconds(5);

class Tracker {
 public:
  std::string NotifyDir;      // the fault files' directory (`log-dir`)
  base::Duration Interlude{};  // how old a fault may be and still be written or read
  std::string FaultFileName;  // the file name format, one "%s" for the event's UUID
  uint64_t Host = 0;          // not read here
  std::string AgentName;      // a file whose name holds it is this agent's own

  Tracker() = default;
  // Joins the tasks: their subscriptions must have been ended first.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts the recorder on the first subscription and `faultsToSend`, and
  // the detector on the second and `faultsReceived`; keeps the second for
  // Stop. The queues must outlive the tracker's tasks. Once only.
  void Start(std::shared_ptr<core::polytick::Subscriber> first, std::shared_ptr<core::polytick::Subscriber> second,
             base::Chan<api_client::Event>& faultsToSend, base::Chan<api_client::Event>& faultsReceived);
  // Ends the detector's subscription; the detector ends, and with it the
  // recorder.
  void Stop();
  // Waits for both tasks to return.
  void Join();

  // What the recorder does with one event, given the time of the last tick
  // (none before the first): writes its file unless it is too old. Failures
  // are logged.
  void RecordFault(const api_client::Event& event, std::optional<base::WallTime> lastTick);
  // What the detector does on the tick at `t`; the error when the directory
  // cannot be listed (nothing else is done then).
  base::Error DetectFaults(base::WallTime t, base::Chan<api_client::Event>& faultsReceived);

  // For tests: the files seen and when.
  const std::map<std::string, base::WallTime>& FaultsSeenForTest() const { return faultsSeen_; }

 private:
  void recordLoop(base::Chan<base::WallTime>& ticks, base::Chan<api_client::Event>& faultsToSend, checkin::State& st);
  void detectLoop(base::Chan<base::WallTime>& ticks, base::Chan<api_client::Event>& faultsReceived,
                  checkin::State& st);

  std::map<std::string, base::WallTime> faultsSeen_;  // the detector task's
  std::shared_ptr<core::polytick::Subscriber> subs_;
  base::Task recorder_;
  base::Task detector_;
};

// The tracker of the agent `programName` (its registry name): files in
// `logDir` named "<programName>-%s.fault".
std::unique_ptr<Tracker> NewTracker(std::string logDir, base::Duration interlude, std::string_view programName,
                                    uint64_t host);

// Reports "faultTracker.Start" as "Started", subscribes "faultTracker1" and
// then "faultTracker2" on the ticker and starts the tracker with them: it
// reads `faultsToSend` and writes `faultsReceived`.
void StartTracker(Tracker& tracker, core::polytick::Ticker& ticker, base::Chan<api_client::Event>& faultsToSend,
                  base::Chan<api_client::Event>& faultsReceived);

// The path of the event's fault file.
std::string FaultFilePath(const Tracker& tracker, const api_client::Event& event);

}  // namespace zq::agents::afd::tracker
