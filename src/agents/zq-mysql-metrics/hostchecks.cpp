/*
 * Inspects the MySQL server's process and files on the local host and queues the findings for
 * sending. getDbPid asks the server for its process id, accepts it after a cross-check against
 * /proc, and stores the answer; the root and descriptor-limit checks read that process's /proc
 * files. The file-privilege check needs no process id and works from the server's path variables.
 * Failures are logged, not returned: the two process checks then send nothing, while the file
 * check sends empty values.
 */
#include "agents/zq-mysql-metrics/hostchecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "agents/metricagent/metricagent.h"
#include "agents/zq-mysql-metrics/util/dbcolumn.h"
#include "base/text.h"
#include "core/version/version.h"
#include "log/log.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLineBuffer = 4096;
constexpr size_t kUpgradeInfoLimit = 1024;

// `looked` tells "not asked yet" from "asked, nothing usable found"; pid is 0 in both cases.
struct storedPid {
  std::mutex mu;
  bool looked = false;
  pid_t pid = 0;
};

storedPid& dbPid() {
  // Allocated once and not freed, so the mutex stays valid for threads still running while static
  // objects are destroyed at exit.
  static storedPid* s = new storedPid;
  return *s;
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A file of /proc opened for the line reader; -1 with errno set on failure.
class procFile {
 public:
  explicit procFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~procFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  procFile(const procFile&) = delete;
  procFile& operator=(const procFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

base::Error errnoError(const std::string& op, const std::string& path, int err) {
  return base::Error(op + " " + path + ": " + std::strerror(err));
}

// The whole of a small file under /proc.
base::Result<std::string> readProc(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errnoError("open", path, errno);
  // Files under /proc commonly report a size of 0, so the content is read through to the end of
  // the stream instead of by size.
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server's Uptime in seconds.
base::Result<int64_t> serverUptime(util::Db& db) {
  auto rs = db.Query(metricagent::Marker() + "SHOW GLOBAL STATUS LIKE 'Uptime'");
  if (!rs.ok()) return rs.error();
  util::ResultSet& r = **rs;
  if (!r.Next()) {
    // Next returning false can mean a failed read or no row; Err tells the two apart.
    base::Error err = r.Err();
    return err ? err : base::Error("no Uptime in the global status");
  }
  std::string value;
  base::Error err = util::ExpectColumns(r, 2);
  if (!err) err = util::ScanText(r, 1, &value);
  // Closed before the error is looked at, so the result set is released on both paths.
  r.Close();
  if (err) return err;
  return base::ParseInt(value, 10);
}

// Returns 0 whenever the id can't be found or confirmed. The id comes from the server, which may
// run on another host or in another PID namespace, where the same number names an unrelated local
// process or none. Comparing the process's age with the server's Uptime catches this: a local
// process 90000s old against an Uptime of 120s is 89880s apart.
pid_t lookUpDbPid(util::Db& db, const std::string& procRoot) {
  if (util::DbColumnExists(db, "performance_schema", "threads", "thread_os_id").IsFalse()) {
    log::Println("P_S.threads.thread_os_id not found");
    return 0;
  }
  auto id = util::QueryNullableInt(
      db, metricagent::Marker() + "SELECT thread_os_id FROM performance_schema.threads WHERE name='thread/sql/main'");
  if (!id.ok()) {
    log::Warnln("error fetching db PID:", id.error());
    return 0;
  }
  // The range test has to come before the cast to pid_t, which could otherwise turn a large value
  // into some other process's id.
  if (!id->has_value() || **id <= 0 || **id > std::numeric_limits<pid_t>::max()) {
    log::Warnln("error fetching db PID:");
    return 0;
  }
  const pid_t pid = static_cast<pid_t>(**id);
  auto uptime = serverUptime(db);
  if (!uptime.ok()) {
    log::Warnf("db PID %d from P_S.threads.thread_os_id not used, cannot read the server's Uptime: %v", pid,
               uptime.error());
    return 0;
  }
  auto age = processAge(procRoot, pid);
  if (!age.ok()) {
    log::Warnf("db PID %d from P_S.threads.thread_os_id not used: %v", pid, age.error());
    return 0;
  }
  if (std::fabs(*age - static_cast<double>(*uptime)) > kPidAgeTolerance) {
    log::Warnf("db PID %d from P_S.threads.thread_os_id not used: process %d is %.0fs old, the server %ds", pid, pid,
               *age, *uptime);
    return 0;
  }
  return pid;
}

// The mode text as the service knows it: the one letter of the path's
// special property (or '-'), then rwx for owner, group and others. Two
// properties give a longer text.
std::string modeText(mode_t m) {
  // The file type is a code, not a set of flags: S_IFBLK contains the bits of both S_IFDIR and
  // S_IFCHR. Hence the comparisons for equality, where the set-id and sticky bits are tested by
  // mask.
  const mode_t type = m & S_IFMT;
  std::string s;
  if (type == S_IFDIR) s += 'd';
  if (type == S_IFBLK || type == S_IFCHR) s += 'D';
  if (type == S_IFIFO) s += 'p';
  if (type == S_IFSOCK) s += 'S';
  if (m & S_ISUID) s += 'u';
  if (m & S_ISGID) s += 'g';
  if (type == S_IFCHR) s += 'c';
  if (m & S_ISVTX) s += 't';
  if (type != S_IFREG && type != S_IFDIR && type != S_IFBLK && type != S_IFCHR && type != S_IFIFO &&
      type != S_IFSOCK)
    s += '?';
  if (s.empty()) s = "-";
  const char rwx[] = "rwxrwxrwx";
  // Runs from bit 8 (owner read) down to bit 0 (others execute), so 0640 gives "rw-r-----".
  for (int i = 0; i < 9; ++i) s += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

// The version in the data directory's upgrade file, or empty. The file is
// opened only when it is a regular file, without waiting on a FIFO, and
// read only when it is small.
std::string upgradeVersion(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / "mysql_upgrade_info").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string text;
  struct stat st {};
  // Checked on the open descriptor, so the file tested is the file read, even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kUpgradeInfoLimit)) {
    // One byte above the limit, so a file that grew after fstat shows itself: 1025 bytes read
    // means too large, and the text is dropped.
    char buf[kUpgradeInfoLimit + 1];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got <= kUpgradeInfoLimit) text.assign(buf, got);
  }
  ::close(fd);
  if (text.empty()) return "";
  // Text that does not parse as a version gives an empty string, the same as no file.
  auto v = core::version::Version::New(trim(text));
  return v.ok() ? v->String() : "";
}

const char* const kFsVariables[] = {"plugin_dir", "pid_file", "datadir", "slow_query_log_file"};

std::string pathVariable(const std::string& name) { return "path|" + name + "|privileges"; }

}  // namespace

// Age in seconds: the host's uptime minus the process's start, which /proc counts in clock ticks
// since boot. With an uptime of 5000.00, a start of 100000 and 100 ticks per second, the process
// began at 1000s and is 4000s old.
base::Result<double> processAge(const std::string& procRoot, pid_t pid) {
  auto uptime = readProc(procRoot + "/uptime");
  if (!uptime.ok()) return uptime.error();
  auto stat = readProc(procRoot + "/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return stat.error();
  std::vector<std::string> up = fields(*uptime);
  auto upSeconds = up.empty() ? base::Result<double>(base::Error("empty")) : base::ParseFloat(up[0]);
  if (!upSeconds.ok()) return base::Errorf("parsing %s/uptime: %v", procRoot, upSeconds.error());
  // The command name in parentheses may hold blanks; the start time is the
  // 20th field after it.
  const size_t close = stat->rfind(')');
  // Searching for the last ')' matters because the command name may contain one itself. Without
  // any, the list is empty and the field count check reports it.
  std::vector<std::string> rest = fields(close == std::string::npos ? "" : std::string_view(*stat).substr(close + 1));
  if (rest.size() < 20) return base::Errorf("parsing %s/%d/stat: too few fields", procRoot, pid);
  auto start = base::ParseInt(rest[19], 10);
  if (!start.ok()) return base::Errorf("parsing %s/%d/stat: %v", procRoot, pid, start.error());
  // sysconf returns -1 on failure; the fallback also keeps the division away from zero.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return *upSeconds - static_cast<double>(*start) / static_cast<double>(ticks > 0 ? ticks : 100);
}

// The lookup runs under the lock, so concurrent callers wait for the first one and share its
// answer. A failed lookup is stored too: 0 stays for the life of the process and is not retried.
pid_t getDbPid(util::Db& db, const std::string& procRoot) {
  storedPid& s = dbPid();
  std::lock_guard<std::mutex> l(s.mu);
  if (!s.looked) {
    s.looked = true;
    s.pid = lookUpDbPid(db, procRoot);
  }
  return s.pid;
}

void ResetDbPidForTest() {
  storedPid& s = dbPid();
  std::lock_guard<std::mutex> l(s.mu);
  s.looked = false;
  s.pid = 0;
}

// Marks the lookup as done, so getDbPid returns this value without querying; 0 stands for a server
// whose process was not found.
void SetDbPidForTest(pid_t pid) {
  storedPid& s = dbPid();
  std::lock_guard<std::mutex> l(s.mu);
  s.looked = true;
  s.pid = pid;
}

// Uid and Gid lines carry four ids each (real, effective, saved, filesystem), and a single 0 among
// them is enough to set the flag. A malformed line fails the whole parse instead of counting as
// not root.
base::Result<RootFlags> checkUserAndGroupFromStatus(sys::ps::LineReader& lines) {
  RootFlags flags;
  bool uid = false, gid = false, groups = false;
  std::string raw;
  while (lines.Next(raw)) {
    const std::string line = trim(raw);
    const bool isUid = line.rfind("Uid:", 0) == 0;
    const bool isGid = line.rfind("Gid:", 0) == 0;
    if (isUid || isGid) {
      (isUid ? uid : gid) = true;
      std::vector<std::string> f = fields(line);
      if (f.size() < 5)
        return base::Errorf("invalid number of fields [%d < %d] parsing status line %q", f.size(), 5, line);
      for (size_t i = 1; i <= 4; ++i) {
        auto n = base::ParseInt(f[i], 10);
        if (!n.ok() || *n < 0)
          return base::Errorf("invalid integer parsing element %d of status line %q: %v", i, line, n.error());
        if (*n == 0) {
          (isUid ? flags.user : flags.group) = true;
          break;
        }
      }
    } else if (line.rfind("Groups:", 0) == 0) {
      groups = true;
      std::vector<std::string> f = fields(line);
      // A process may have no supplementary groups, so a bare "Groups:" is accepted. Otherwise the
      // first id listed is the one examined.
      if (f.size() > 1) {
        auto n = base::ParseInt(f[1], 10);
        if (!n.ok() || *n < 0)
          return base::Errorf("invalid integer parsing element %d of status line %q: %v", 1, line, n.error());
        if (*n == 0) flags.group = true;
      }
    }
  }
  // All three lines are required, so a status text cut short gives an error and not a false "not
  // root".
  if (uid && gid && groups) return flags;
  return base::Errorf("did not find Uid[%v]/Gid[%v]/Groups[%v] while parsing status", uid, gid, groups);
}

void getDbUserGroupRoot(util::Db& db, VarsQueue& vars, const std::string& procRoot) {
  const pid_t pid = getDbPid(db, procRoot);
  if (pid == 0) return;
  const std::string path = base::Sprintf("%s/%d/status", procRoot, pid);
  procFile f(path);
  if (f.fd() < 0) {
    log::Warnln("error getting status info for db PID:", errnoError("open", path, errno));
    return;
  }
  // The reader gets just the descriptor, so f must stay open for as long as lines is used.
  sys::ps::LineReader lines(f.fd(), kLineBuffer);
  auto flags = checkUserAndGroupFromStatus(lines);
  if (!flags.ok()) {
    log::Warnln("error getting uid and gid from status:", flags.error());
    return;
  }
  // User takes precedence: a process with both flags set is reported as "user".
  vars.Send({{"backend_is_root", flags->user ? "user" : flags->group ? "group" : "false"}});
}

void getDbFdLimit(util::Db& db, VarsQueue& vars, const std::string& procRoot) {
  const pid_t pid = getDbPid(db, procRoot);
  if (pid == 0) return;
  const std::string path = base::Sprintf("%s/%d/limits", procRoot, pid);
  procFile f(path);
  if (f.fd() < 0) {
    log::Warnf("error opening limits file for PID %d: %v", pid, errnoError("open", path, errno));
    return;
  }
  sys::ps::LineReader lines(f.fd(), kLineBuffer);
  std::string raw;
  // Stays "EOF" if the line is never found; cleared once it is found but unusable, so the closing
  // warning tells the two cases apart.
  base::Error ended("EOF");
  while (lines.Next(raw)) {
    const std::string line = trim(raw);
    if (line.rfind("Max open files", 0) != 0 || line.size() < 5 || line.compare(line.size() - 5, 5, "files") != 0)
      continue;
    std::vector<std::string> f = fields(line);
    // "Max open files 1024 524288 files" splits into six fields: three words of the name, then the
    // soft limit at index 3, the hard limit and the unit.
    if (f.size() == 6) {
      const std::string& soft = f[3];
      auto n = base::ParseInt(soft, 10);
      // "unlimited" does not parse as a number and is accepted by its text; a limit of 0 is
      // refused.
      if (soft == "unlimited" || (n.ok() && *n > 0)) {
        log::Printf("soft_fd_limit for PID %d is %s", pid, soft);
        vars.Send({{"soft_fd_limit", soft}});
        return;
      }
      log::Warnf("error parsing %q in limits file: %v", line, n.error());
    } else {
      log::Warnf("error parsing %q in limits file", line);
    }
    ended = base::Error();
    break;
  }
  log::Warnf("error parsing limits file for PID %d: %v", pid, ended);
}

// stat follows symbolic links, so the mode is the target's. Ten characters means one property
// letter plus nine permissions; a sticky directory of mode 1777 gives "dtrwxrwxrwx", eleven, and
// is returned as an error.
base::Result<std::string> getFileAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  std::string text = modeText(st.st_mode);
  if (text.size() != 10) return base::Errorf("unexpected length of file attr %d: %q", text.size(), text);
  return text;
}

void getDbFsPrivileges(VarsQueue& vars, VariableChecker* checker, base::Clock& clock) {
  // Every key is filled in up front, so the message has the same set of keys whichever paths fail
  // below.
  common::sendstuff::Vars out{{"mysql_upgrade_version", ""}};
  for (const char* name : kFsVariables) out[pathVariable(name)] = "";
  const std::vector<std::string> names(std::begin(kFsVariables), std::end(kFsVariables));

  VarMap values;
  // One non-empty variable is enough to go on. If all are empty, the thread sleeps 10 seconds and
  // asks once more; a null checker counts as an empty answer both times.
  for (int attempt = 0; attempt < 2; ++attempt) {
    values = checker ? checker->GetVariables(names) : VarMap{};
    bool any = false;
    for (const auto& [name, value] : values) any = any || !value.empty();
    if (any) break;
    if (attempt == 0) {
      clock.SleepFor(10s);
      continue;
    }
    log::Println("getDbFsPrivileges: skipped, can't access MySQL variables");
    vars.Send(std::move(out));
    return;
  }

  for (const auto& [name, raw] : values) {
    const std::string value = trim(raw);
    // A relative value names a path against the server's working directory,
    // which is not known here.
    if (value.empty() || value[0] != '/') continue;
    // The directory keeps its slash, so a file directly under the root still has "/" to resolve.
    // "/var/lib/mysql" splits into "/var/lib/" and "mysql", while "/var/lib/mysql/" leaves the
    // file part empty and the directory itself is examined.
    const size_t slash = value.rfind('/');
    const std::string dir = value.substr(0, slash + 1);
    const std::string file = value.substr(slash + 1);
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(dir, ec);
    if (ec || resolved.empty()) {
      log::Warnf("getDbFsPrivileges: EvalSymlinks(%q) failed: %v", dir, base::Error(ec ? ec.message() : "empty"));
      continue;
    }
    const std::string joined = file.empty() ? resolved.string() : (resolved / file).string();
    auto mode = getFileAccess(joined);
    if (!mode.ok()) {
      log::Warnf("getDbFsPrivileges: getFileAccess(%q) failed: %v", joined, mode.error());
      continue;
    }
    out[pathVariable(name)] = *mode;
    // The upgrade file lies in the data directory itself, whether or not its
    // value ends in '/'.
    if (name == "datadir") out["mysql_upgrade_version"] = upgradeVersion(joined);
  }
  vars.Send(std::move(out));
}

// The first check triggers the process lookup and the second reuses its stored answer. The file
// check may sleep, and coming last it does not hold up the other two.
void runHostChecks(util::Db& db, VarsQueue& vars, VariableChecker* checker) {
  getDbUserGroupRoot(db, vars);
  getDbFdLimit(db, vars);
  getDbFsPrivileges(vars, checker);
}

}  // namespace zq::agents::zq_mysql_metrics
