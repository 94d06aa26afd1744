/*
 * Turns a log line into one framed message and pushes it into a Unix-domain socket. Dial hands out
 * an object only once connect has opened a socket; WriteLine then frames, sends and, when that
 * fails, connects and sends again. connect sets fd_ and type_ together, because send needs the
 * socket's type to decide whether a short write can be continued.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace zq::log {

namespace {

// kern (0) * 8 + info (6).
constexpr int kPriority = 6;

int ConnectUnix(const std::string& path, int type, int* err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too: addr is zeroed, so a shorter path keeps at least one NUL
  // behind it after the copy.
  if (path.size() >= sizeof(addr.sun_path)) {
    *err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  if (rc != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const std::vector<std::string>& DefaultSyslogPaths() {
  // Allocated once and not freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* paths = new std::vector<std::string>{"/dev/log", "/var/run/syslog", "/var/run/log"};
  return *paths;
}

std::string SyslogFrame(std::string_view tag, int pid, base::WallTime t, std::string_view line) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floored first, because to_time_t may either round or truncate a fraction of a second.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string frame = base::Sprintf("<%d>%s %s[%d]: ", kPriority, stamp, tag, pid);
  frame += line;
  if (line.empty() || line.back() != '\n') frame += '\n';
  return frame;
}

base::Result<std::unique_ptr<SyslogDestination>> SyslogDestination::Dial(std::string tag,
                                                                         const std::vector<std::string>& paths,
                                                                         base::Clock* clock) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SyslogDestination> d(new SyslogDestination(std::move(tag), paths, clock));
  if (base::Error err = d->connect()) return err;
  return d;
}

SyslogDestination::~SyslogDestination() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error SyslogDestination::connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // ENOENT is what gets reported when paths_ is empty; otherwise err ends up with the failure of
  // the last path tried as a stream.
  int err = ENOENT;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths_) {
      int fd = ConnectUnix(path, type, &err);
      if (fd >= 0) {
        fd_ = fd;
        type_ = type;
        return {};
      }
    }
  }
  return base::Errorf("cannot reach the local syslog daemon at %s: %s", base::Join(paths_, ", "),
                      std::strerror(err));
}

bool SyslogDestination::send(std::string_view frame) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL: a daemon gone away must not end the process with SIGPIPE.
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A datagram goes whole or not at all.
    if (type_ == SOCK_DGRAM) return static_cast<size_t>(n) == frame.size();
    done += static_cast<size_t>(n);
  }
  return true;
}

void SyslogDestination::WriteLine(std::string_view line) {
  base::Clock& clock = clock_ ? *clock_ : base::DefaultClock();
  std::string frame = SyslogFrame(tag_, static_cast<int>(::getpid()), clock.Now(), line);
  if (send(frame)) return;
  // A true Error means no socket could be opened: fd_ is then -1, so the next line's send fails at
  // once and dials again. On success the same frame goes out, still with its first time stamp.
  if (connect()) return;
  send(frame);
}

}  // namespace zq::log
