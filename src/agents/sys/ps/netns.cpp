/*
 * Finds the process that listens on given addresses inside another network namespace, and lets
 * threads of the agent enter that namespace and come back. EnableNamespaces, run by Start, must
 * first record the host's inode: while host_inode is 0, no process yields namespaced bindings.
 * SetupNetNamespace then matches the processes under /proc, enters the namespace of a single match
 * as a trial, keeps its file open and starts a watchdog that ends the agent once that process is
 * gone. From then on SetDefaultNetNamespace switches the calling thread through the kept file and
 * returns the function that switches it back.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "agents/sys/os_release.h"
#include "agents/sys/ps/probes.h"
#include "agents/sys/ps/ps.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/text.h"
#include "core/version/version.h"
#include "log/log.h"

namespace zq::agents::sys::ps {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWatchInterval = 5s;
constexpr base::Duration kExitDelay = 10s;
// The thread's own entry, since setns moves a single thread and /proc/self would show the main
// thread's namespace.
constexpr const char* kThreadNamespace = "/proc/thread-self/ns/net";

// Written by the start-up thread before any task that connects exists; read
// from any thread afterwards.
std::atomic<uint64_t> host_inode{0};
// 0 means nothing is joined. It is stored after joined_fd, so a thread that reads a nonzero PID
// also finds the descriptor in place.
std::atomic<uint64_t> joined_pid{0};
std::atomic<int> joined_fd{-1};  // the joined namespace's file, open for life
uint64_t joined_inode = 0;

std::mutex names_mu;
// Hold names_mu while using the returned set. Entries are lower case and matched exactly. The
// empty name counts as local, which makes getContainerName refuse a blank lxc name.
std::set<std::string>& LocalNames() {
  static auto* names = new std::set<std::string>{
      "",           "localhost",     "localhost.localdomain", "127.0.0.1",    "localhost6",   "localhost6.localdomain6",
      "ip6-localhost", "ip6-loopback", "ip6-localnet",        "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters"};
  return *names;
}

std::string& ProcRoot() {
  static auto* root = new std::string(kProcRoot);
  return *root;
}

// Reads until end of file, because /proc files do not report their size. A read error discards
// what was gathered, so callers get the whole text or nothing.
std::optional<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// True for an empty string as well; the callers check the length first.
bool AllHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The cgroup line holding `marker` (past the first byte): true with the text
// between the marker and the line's end; else a note of what was wrong.
struct CgroupEntry {
  bool found = false;
  std::string rest, note;
};
CgroupEntry FindCgroupEntry(const std::string& cgroup, const std::string& marker, const std::string& kind) {
  CgroupEntry e;
  // Searching from 1 leaves room for at least one digit of the line's number before the marker.
  size_t at = cgroup.size() > 1 ? cgroup.find(marker, 1) : std::string::npos;
  if (at == std::string::npos) {
    e.note = "/" + kind + "/ not found";
    return e;
  }
  size_t line = cgroup.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  // With "4:devices:/docker/ab\n" as the first line, `at` is 1 and `line` 0, so the number is "4"
  // and the rest becomes "ab".
  std::string_view number = std::string_view(cgroup).substr(line, at - line);
  if (!AllDigits(number) || base::ParseUint(number, 10, 64).value() < 1) {
    e.note = kind + " parse LN";
    return e;
  }
  size_t start = at + marker.size();
  size_t nl = cgroup.find('\n', start);
  // Without a newline the text may be cut off, and a shortened id must not pass for a name.
  if (nl == std::string::npos) {
    e.note = kind + " parse EOL";
    return e;
  }
  e.found = true;
  e.rest = cgroup.substr(start, nl - start);
  return e;
}

bool Enter(int fd) { return ::setns(fd, CLONE_NEWNET) == 0; }

// Allocated once and never freed, so the tasks in it are not destroyed when the process exits.
std::vector<base::Task>& Kept() {
  static auto* kept = new std::vector<base::Task>;
  return *kept;
}

void StartWatchdog(uint64_t pid, uint64_t inode) {
  // The task gets copies of the PID, inode and root, and shares no variable with the start-up
  // thread. Once pidWatch returns, the whole agent exits.
  Kept().push_back(base::Spawn("pidWatchdog", [pid, inode, root = ProcRoot()] {
    log::Debug("pidWatchdog(", pid, ")");
    pidWatch(pid, inode, root);
    base::ExitNow(0);
  }));
}

// Joins pid's namespace on the calling thread, records the first join and
// returns the thread to the namespace it was in. pid 0: the host's own.
bool setupNetNamespace(uint64_t pid) {
  const uint64_t joined = joined_pid.load();
  if (pid == 0) {
    if (joined == 0) return true;
    log::Warnln("Cannot change non-default namespace", joined, "to", 0);
    return false;
  }
  // One namespace per run, as joined_fd and the watchdog serve a single process. The same PID may
  // come again: that only tests entry and closes the new descriptor.
  if (joined != 0 && pid != joined) {
    log::Warnln("setupNetNamespace: tried to join a 2nd namespace");
    return false;
  }
  int fd = ::open((ProcRoot() + "/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  // Must be opened before the switch; afterwards the same path would name the joined namespace and
  // the way back would be lost.
  int own = ::open(kThreadNamespace, O_RDONLY | O_CLOEXEC);
  if (own < 0 || !Enter(fd)) {
    log::Warnln("Cannot join net namespace of PID", pid);
    if (own >= 0) ::close(own);
    ::close(fd);
    return false;
  }
  log::Println("Joined net namespace of PID", pid);
  if (joined == 0) {
    struct stat st{};
    ::fstat(fd, &st);
    joined_inode = st.st_ino;
    joined_fd.store(fd);
    joined_pid.store(pid);
    StartWatchdog(pid, joined_inode);
  } else {
    ::close(fd);
  }
  // Tasks the start-up makes later inherit its namespace: they stay in the
  // agent's own.
  if (!Enter(own)) base::Fail(std::string("cannot return to the agent's network namespace: ") + std::strerror(errno));
  ::close(own);
  return true;
}

}  // namespace

bool IsLocalHostName(const std::string& name) {
  std::lock_guard<std::mutex> lock(names_mu);
  return LocalNames().count(name) > 0;
}

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    char host[256] = {};
    // One byte less than the zeroed array, so a name that fills it still ends in a zero byte.
    if (::gethostname(host, sizeof host - 1) == 0) {
      std::lock_guard<std::mutex> lock(names_mu);
      LocalNames().insert(base::ToLower(base::TrimSpace(host)));
    }
    EnableNamespaces();
    const uint64_t self = static_cast<uint64_t>(::getpid());
    (void)ReadIOStats(self, 512);
    // Tries raw counting on the agent itself. The directory being read is an open descriptor too,
    // so a count of 0 can only mean failure, and counting then falls back to names.
    SetBulkCount(true);
    SetBulkCount(getFileDescriptorCount(self) != 0);
  });
}

void EnableNamespaces() {
  // A recorded inode is kept. After a failure it is still 0, so a later call tries again.
  if (host_inode.load() != 0) return;
  base::Result<std::string> release = GetOsRelease();
  if (!release.ok()) return;
  base::Result<core::version::Version> v = core::version::Version::NewGeneric(*release);
  // setns, on which every switch here depends, first appeared in Linux 3.0.
  if (!v.ok() || v->LessThan(core::version::Version::Must("3.0.0"))) return;
  // PID 1's namespace stands for the host's; if it cannot be read, the stored 0 leaves namespace
  // support off.
  host_inode.store(getNetNamespaceInode(1));
}

uint64_t getNetNamespaceInode(uint64_t pid, const std::string& root) {
  struct stat st{};
  // stat follows the link, so the inode identifies the namespace itself: processes sharing one
  // give the same number. 0 stands for failure.
  if (::stat((root + "/" + std::to_string(pid) + "/ns/net").c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return st.st_ino;
}

// Tries three sources in turn: HOSTNAME in the environment, a docker cgroup line, an lxc cgroup
// line. Each miss adds to `note`, so the final error tells why every source was rejected.
base::Result<std::string> getContainerName(uint64_t pid, const std::string& root) {
  if (host_inode.load() == 0) return base::Error("no NS support");
  const std::string dir = root + "/" + std::to_string(pid);
  std::string note;
  if (std::optional<std::string> env = ReadWhole(dir + "/environ")) {
    bool found = false;
    for (const std::string& entry : base::Split(*env, std::string_view("\0", 1))) {
      if (!entry.starts_with("HOSTNAME=")) continue;
      found = true;
      const std::string value = entry.substr(9);
      std::string_view trimmed = base::TrimSpace(value);
      // Docker's default host name is the first 12 hex digits of the container id, so this agrees
      // with the name cut from the 64-digit cgroup id below.
      if (trimmed.size() == 12 && AllHex(trimmed)) return "HN=" + base::ToLower(trimmed);
      note = "invalid environ.HOSTNAME " + value;
      break;
    }
    if (!found) note = "environ.HOSTNAME not found ";
  } else {
    note = "environ not found";
  }
  note += "; ";

  std::optional<std::string> cgroup = ReadWhole(dir + "/cgroup");
  if (!cgroup) return base::Error(note + "cgroup not found");

  CgroupEntry docker = FindCgroupEntry(*cgroup, ":devices:/docker/", "docker");
  if (docker.found) {
    if (docker.rest.size() != 64) {
      note += "docker id expected len 64: " + docker.rest;
    } else if (!AllHex(docker.rest)) {
      note += "docker id invalid hex: " + docker.rest;
    } else {
      return "HN=" + base::ToLower(docker.rest.substr(0, 12));
    }
  } else {
    note += docker.note;
  }
  note += "; ";

  CgroupEntry lxc = FindCgroupEntry(*cgroup, ":devices:/lxc/", "lxc");
  if (!lxc.found) return base::Error(note + lxc.note);
  const std::string& rest = lxc.rest;
  // "web1/system.slice/a.service" has its slash at 4 and gives the name "web1". Starting at 1
  // rules out an empty name.
  size_t slash = rest.size() > 1 ? rest.find('/', 1) : std::string::npos;
  if (slash == std::string::npos) return base::Error(note + "lxc parse no '/' suffix: " + rest);
  if (!std::string_view(rest).substr(slash).starts_with("/system.slice/")) {
    return base::Error(note + "lxc invalid suffix: " + rest);
  }
  const std::string name(base::TrimSpace(std::string_view(rest).substr(0, slash)));
  // These characters separate the parts of a printed binding, so a name holding one could not be
  // parsed back. A local host name would not tell the container from the host.
  if (name.find_first_of("@=:,") == std::string::npos && !IsLocalHostName(base::ToLower(name))) return "LX=" + name;
  return base::Error(note + "lxc invalid id: " + name + " suffix: " + rest);
}

MaybeBindings getProcessBindingsNS(uint64_t pid, bool resolve, const std::string& root) {
  const uint64_t host = host_inode.load();
  if (host == 0) return std::nullopt;
  const uint64_t inode = getNetNamespaceInode(pid, root);
  // A process in the host's own namespace needs no switch and so gets no namespaced bindings.
  if (inode == 0 || inode == host) return std::nullopt;
  base::Result<std::string> name = getContainerName(pid, root);
  if (!name.ok()) return std::nullopt;
  std::vector<std::string> endpoints;
  for (const SocketRow& row : getListenSockets(pid, root)) {
    if (std::optional<TcpAddr> a = parseAddrFromProc(row[kLocalAddressField])) endpoints.push_back(a->String());
  }
  std::vector<std::string> binds = sanitizedBinds(endpoints, resolve);
  if (binds.empty()) return std::nullopt;
  return Bindings(std::move(binds), std::move(*name));
}

// Lists the processes whose namespace name equals the wanted one and whose listeners include all
// wanted addresses; extra listeners do no harm. The PIDs come in text order, "10" before "9".
std::vector<uint64_t> getBindingsPIDs(const Bindings& want, const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    if (AllDigits(name) && e.is_directory(ec)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<uint64_t> pids;
  for (const std::string& name : names) {
    base::Result<uint64_t> pid = base::ParseUint(name, 10, 64);
    // Skips digit strings too large for 64 bits, and PID 1, whose namespace is the reference for
    // the host.
    if (!pid.ok() || *pid <= 1) continue;
    MaybeBindings b = getProcessBindingsNS(*pid, false, root);
    if (b && b->Contains(want)) pids.push_back(*pid);
  }
  return pids;
}

bool SetupNetNamespace(const MaybeBindings& b) {
  if (!b || b->GetNamespace().empty()) return setupNetNamespace(0);
  std::vector<uint64_t> pids = getBindingsPIDs(*b, ProcRoot());
  // Only a unique match is joined. Two processes holding the same listeners both match, and the
  // choice is then refused rather than guessed.
  if (pids.size() == 1) return setupNetNamespace(pids[0]);
  if (pids.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", b->String(), pids.size(), pids);
  } else {
    log::Warnln("SetupNetNamespace cannot match bindings", b->String());
  }
  return false;
}

void pidWatch(uint64_t pid, uint64_t inode, const std::string& root) {
  base::Clock& clock = base::DefaultClock();
  do {
    clock.SleepFor(kWatchInterval);
  } while (getNetNamespaceInode(pid, root) == inode);
  log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
  clock.SleepFor(kExitDelay);
}

base::Result<std::function<void()>> SetDefaultNetNamespace() {
  const uint64_t pid = joined_pid.load();
  if (pid == 0) return std::function<void()>([] {});
  int own = ::open(kThreadNamespace, O_RDONLY | O_CLOEXEC);
  if (own < 0 || !Enter(joined_fd.load())) {
    // Saved at once, because logging and close may change errno.
    const std::string cause = std::strerror(errno);
    log::Warnln("Cannot join net namespace of PID", pid);
    if (own >= 0) ::close(own);
    return base::Error("Cannot join net namespace of PID " + std::to_string(pid) + ": " + cause);
  }
  // Run the returned function exactly once and on the thread that made the switch: setns acts on
  // the calling thread, and the function closes `own`.
  return std::function<void()>([own] {
    if (!Enter(own)) base::Fail(std::string("cannot return to the thread's network namespace: ") + std::strerror(errno));
    ::close(own);
  });
}

uint64_t JoinedPid() { return joined_pid.load(); }

void SetHostNamespaceForTest(uint64_t inode) { host_inode.store(inode); }
uint64_t HostNamespaceForTest() { return host_inode.load(); }
void SetProcRootForTest(std::string root) { ProcRoot() = std::move(root); }

}  // namespace zq::agents::sys::ps
