/*
 * Exchanges fault events between agents through files in a common directory. One task writes
 * events from a queue to files; the other scans the directory on each tick and puts other agents'
 * events on a second queue. A file gets its final name only once it is complete, so a scan does
 * not pick up half-written ones. The scan remembers when it first saw a file, and uses that to
 * skip known files and to time their removal. When either loop returns, its task closes the
 * other's subscription, so both stop together.
 */
#include "agents/afd/tracker/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "log/log.h"
#include "robustly/run.h"

namespace zq::agents::afd::tracker {

using api_client::Event;

namespace {

constexpr std::string_view kFaultSuffix = ".fault";

// Takes the error number as an argument because cleanup calls made before this one may overwrite
// errno.
base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)), err);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  // An empty directory gives the bare name, relative to the working directory, rather than "/name"
  // at the root.
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

base::WallTime FromTimespec(const struct timespec& ts) {
  // Widened before multiplying, so the product does not overflow where time_t is 32 bits wide.
  return base::FromUnixNano(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

// The event field by field, for debug lines.
std::string DebugText(const Event& e) {
  return base::Sprintf(
      "api_client.Event{Start:%d, UUID:%q, Host:%d, Type:%q, Category:%q, Group:%q, Metric:%q, Duration:%v, "
      "Level:%q, Score:%v, Digest:%d, Message:%q, Meta:%q, Action:%q, Alert:%d, Internal:%t, Resolved:%t}",
      e.Start, e.UUID, e.Host, e.Type, e.Category, e.Group, e.Metric, e.Duration, e.Level, e.Score, e.Digest,
      e.Message, e.Meta, e.Action, e.Alert, e.Internal, e.Resolved);
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept only part of the data, so the loop drops what was taken and offers the
    // rest; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::strerror(errno), errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Writes the file under path + ".tmp" and renames it into place, mode 0640.
// A ".tmp" that is a symbolic link is not followed; what a failed attempt
// left is removed.
base::Error writeFaultFile(const std::string& path, const Event& event) {
  // Encoded before anything is opened, so an event that cannot be encoded leaves no file behind.
  base::Result<std::string> json = base::json::Marshal(event);
  if (!json.ok()) return json.error().Wrap("encode fault event");
  std::string text = std::move(json).value() + "\n";
  const std::string tmp = path + ".tmp";
  // The mode given here is cut down by the umask and applies only to a file being created, hence
  // the fchmod that follows.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return SysError("open", tmp, errno);
  // A ".tmp" left by an earlier attempt keeps its own mode through the open.
  if (::fchmod(fd, 0640) != 0) {
    // Saved first, since close and unlink may change errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError("chmod", tmp, err);
  }
  if (base::Error e = WriteAll(fd, text)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e.Wrap("write " + tmp);
  }
  // Some file systems report a failed write only at close, so the file is not renamed until this
  // succeeds. The descriptor is not closed again on failure, because its number may already belong
  // to another file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("close", tmp, err);
  }
  // The rename is atomic: a reader finds the whole file or none. Until then the name ends in
  // ".tmp", which the detector's suffix test passes over.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Error(base::Sprintf("rename %s %s: %s", tmp, path, std::strerror(err)), err);
  }
  return {};
}

// The content of a regular file of at most kMaxFaultFileSize bytes. Opening
// neither follows a symbolic link nor waits for a FIFO's writer.
base::Result<std::string> readFaultFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st{};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("read %s: not a regular file", path);
  }
  std::string data;
  // The extra byte tells a file of exactly 65536 bytes, which is accepted, from a larger one,
  // without reading the rest of it.
  data.resize(kMaxFaultFileSize + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got > kMaxFaultFileSize) return base::Errorf("read %s: larger than %d bytes", path, kMaxFaultFileSize);
  data.resize(got);
  return data;
}

// The directory's entry names, sorted.
base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart. It is
  // cleared before each call, because code in the loop body may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string FaultFilePath(const Tracker& tracker, const Event& event) {
  return JoinPath(tracker.NotifyDir, base::Sprintf(tracker.FaultFileName, event.UUID));
}

Tracker::~Tracker() { Join(); }

void Tracker::Join() {
  recorder_.Join();
  detector_.Join();
}

namespace {

using Loop = std::function<void(base::Chan<base::WallTime>& ticks, checkin::State& st)>;

// One of the tracker's tasks, restarted after a crash: its loop runs on its
// own subscription's ticks; when it ends, the other task's subscription is
// closed too, its own given up and its check-in exited.
base::Task spawnLoop(std::string task, std::string checkinName, std::shared_ptr<core::polytick::Subscriber> mine,
                     std::shared_ptr<core::polytick::Subscriber> other, Loop loop) {
  return base::Spawn(std::move(task), [checkinName = std::move(checkinName), mine = std::move(mine),
                                       other = std::move(other), loop = std::move(loop)] {
    robustly::Run([&] {
      // Made inside the function that is run again after a crash, so each run has its own
      // check-in.
      auto st = checkin::StartWithTimeout(checkinName, base::Duration::zero());
      checkin::ExitGuard exit(st);
      loop(mine->C(), *st);
      // Reached only when the loop returns. If it throws, both subscriptions stay open and the
      // next run goes on with the same ticks.
      other->Nuke();
      mine->Unsubscribe();
    });
  });
}

}  // namespace

void Tracker::Start(std::shared_ptr<core::polytick::Subscriber> first, std::shared_ptr<core::polytick::Subscriber> second,
                    base::Chan<Event>& faultsToSend, base::Chan<Event>& faultsReceived) {
  base::Check(!recorder_.joinable() && !detector_.joinable(), "tracker: started twice");
  // Stop needs to close only this one: the detector then returns and closes the recorder's.
  subs_ = second;
  recorder_ = spawnLoop("tracker.record", "tracker.recordFaults", first, second,
                        [this, &faultsToSend](base::Chan<base::WallTime>& ticks, checkin::State& st) {
                          recordLoop(ticks, faultsToSend, st);
                        });
  detector_ = spawnLoop("tracker.detect", "tracker.detectFaults", second, first,
                        [this, &faultsReceived](base::Chan<base::WallTime>& ticks, checkin::State& st) {
                          detectLoop(ticks, faultsReceived, st);
                        });
}

void Tracker::Stop() {
  // Does nothing before Start, when there is no subscription yet.
  if (subs_) subs_->Nuke();
}

void Tracker::recordLoop(base::Chan<base::WallTime>& ticks, base::Chan<Event>& faultsToSend, checkin::State& st) {
  // Before the first tick no fault counts as too old.
  std::optional<base::WallTime> lastTick;
  for (;;) {
    base::Select sel;
    std::optional<base::WallTime> tick;
    std::optional<Event> event;
    const int kTick = sel.AddReceive(ticks, &tick);
    sel.AddReceive(faultsToSend, &event);
    if (sel.Wait() == kTick) {
      // A receive that completes without a value means the channel was closed. Either channel
      // closing ends the loop, and with it the detector.
      if (!tick) return;
      st.Ok();
      lastTick = *tick;
    } else {
      if (!event) return;
      RecordFault(*event, lastTick);
    }
  }
}

void Tracker::RecordFault(const Event& event, std::optional<base::WallTime> lastTick) {
  const base::WallTime start = base::FromUnixNano(int64_t(event.Start) * 1000000000);
  // With an Interlude of 60 s and a last tick at 1000 s, a fault from 940 s is still written and
  // one from 939 s is dropped.
  if (lastTick && start + Interlude < *lastTick) {
    log::Debugf("fault is too old, ignoring: %s", DebugText(event));
    return;
  }
  log::Debugf("fault is recent (%v now:%v): %s", base::FormatTime(start),
              lastTick ? base::FormatTime(*lastTick) : std::string("none"), DebugText(event));
  // A failed write is only logged; the event is not tried again.
  if (base::Error e = writeFaultFile(FaultFilePath(*this, event), event)) log::Warnln(e);
}

void Tracker::detectLoop(base::Chan<base::WallTime>& ticks, base::Chan<Event>& faultsReceived, checkin::State& st) {
  while (std::optional<base::WallTime> t = ticks.Receive()) {
    if (base::Error e = DetectFaults(*t, faultsReceived)) {
      // A directory that cannot be listed fails this tick only; the next one tries again.
      st.Error("");
      log::Warnln(e);
    } else {
      st.Ok();
    }
  }
}

base::Error Tracker::DetectFaults(base::WallTime t, base::Chan<Event>& faultsReceived) {
  base::Result<std::vector<std::string>> names = listDir(NotifyDir);
  if (!names.ok()) return names.error();
  std::set<std::string> present;
  for (const std::string& name : *names) {
    // The agent name may stand anywhere in the file name, not just at the front. An empty
    // AgentName matches every name, so no file would be read.
    if (!name.ends_with(kFaultSuffix) || name.find(AgentName) != std::string::npos) continue;
    present.insert(name);
    const std::string path = JoinPath(NotifyDir, name);
    auto seen = faultsSeen_.find(name);
    if (seen != faultsSeen_.end()) {
      // For a file first seen at 100 s, a tick at 105 s keeps it and one at 106 s removes it. The
      // wait gives other agents time to read it.
      if (t - seen->second > kFaultFileLinger) {
        if (::unlink(path.c_str()) != 0) log::Debugln(SysError("remove", path, errno));
        faultsSeen_.erase(seen);
      }
      continue;
    }
    // Recorded before the checks below, so a file that is stale or cannot be decoded is not looked
    // at again on each tick, yet is still removed in time.
    faultsSeen_[name] = t;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone already
    // The age is that of the file's last change, not the event's Start. lstat describes a symbolic
    // link itself, not its target.
    if (FromTimespec(st.st_mtim) < t - Interlude) continue;
    base::Result<std::string> data = readFaultFile(path);
    if (!data.ok()) {
      log::Warnln(data.error());
      continue;
    }
    Event event;
    if (base::Error e = base::json::Unmarshal(*data, event)) {
      log::Warnf("Couldn't unmarshall JSON for fault file %v: %v", name, e);
      continue;
    }
    if (faultsReceived.TrySend(std::move(event))) {
      log::Println("acknowledged fault", name);
    } else {
      log::Debugln("couldn't send fault notification to channel");
      // The queue was full. Forgetting the file makes it new again on the next tick, so the event
      // is offered once more, as long as the file is recent enough.
      faultsSeen_.erase(name);
    }
  }
  // Files that went (another reader removed them) are forgotten, so the
  // table only holds what is still there.
  std::erase_if(faultsSeen_, [&](const auto& entry) { return !present.contains(entry.first); });
  // Trouble with a single file is logged above and does not fail the tick.
  return {};
}

std::unique_ptr<Tracker> NewTracker(std::string logDir, base::Duration interlude, std::string_view programName,
                                    uint64_t host) {
  auto t = std::make_unique<Tracker>();
  t->NotifyDir = std::move(logDir);
  t->Interlude = interlude;
  // The "%s" is filled in by FaultFilePath: program "agent" and UUID "ab12" give
  // "agent-ab12.fault".
  t->FaultFileName = std::string(programName) + "-%s.fault";
  t->Host = host;
  // The same name that starts the file names, which is how the detector recognizes this agent's
  // own files and leaves them to others.
  t->AgentName = std::string(programName);
  return t;
}

void StartTracker(Tracker& tracker, core::polytick::Ticker& ticker, base::Chan<Event>& faultsToSend,
                  base::Chan<Event>& faultsReceived) {
  checkin::Update("faultTracker.Start", checkin::kStarted, "");
  auto first = ticker.Subscribe("faultTracker1");
  auto second = ticker.Subscribe("faultTracker2");
  // The order matters: the first subscription drives the recorder, the second the detector.
  tracker.Start(std::move(first), std::move(second), faultsToSend, faultsReceived);
}

}  // namespace zq::agents::afd::tracker
