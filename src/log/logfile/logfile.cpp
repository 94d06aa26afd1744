/*
 * Appends bytes to a file and, when it would grow too large, renames it to a backup stamped with
 * the UTC minute. Each write first goes through a check that compares the path with the file
 * opened earlier; it may close, rotate and reopen before the bytes go out. Rotation finds existing
 * backups by name, prunes the oldest and picks a free index within the minute. A descriptor of -1
 * means no open file, and the next check opens one.
 */
#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace zq::log::logfile {

namespace {

// Takes the error number as an argument, so callers can save errno before another call changes it;
// the number is also kept as the error's code.
base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)), err);
}

// Empty input is refused, which rules out a suffix ending in a bare dot.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD.HHMM" with an optional ".N": the only suffixes taken for backups.
bool IsBackupSuffix(std::string_view s) {
  // The length is tested first, which keeps the fixed positions in range: 8 digits, a dot and 4
  // digits make 13.
  if (s.size() < 13 || !AllDigits(s.substr(0, 8)) || s[8] != '.' || !AllDigits(s.substr(9, 4))) return false;
  if (s.size() == 13) return true;
  return s[13] == '.' && AllDigits(s.substr(14));
}

// The file name taken literally inside a glob pattern.
std::string GlobEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // For example "a[b]" becomes "a\[b\]"; glob honours the backslashes because it is called
    // without flags.
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// UTC keeps stamps from repeating or running backwards when summer time ends. Seconds are dropped:
// 14:03:59 gives "20210805.1403".
std::string BackupStamp(base::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

base::Result<std::unique_ptr<logFileWriter>> New(std::string fileName, const Options& opts,
                                                 base::Clock* clock) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(fileName), opts, clock));
  // No file is open yet, so this check opens it and a bad path is reported here rather than on the
  // first write.
  if (base::Error err = w->check(0)) return err;
  return w;
}

logFileWriter::logFileWriter(std::string fileName, const Options& opts, base::Clock* clock)
    : fileName_(std::move(fileName)), opts_(opts), clock_(clock) {}

logFileWriter::~logFileWriter() { closeFile(); }

// The check runs once for the whole text, so a rotation never splits it. Short writes are
// continued and interrupted ones retried; on failure the result holds the bytes already written
// beside the error.
base::Result<size_t> logFileWriter::Write(std::string_view bytes) {
  if (base::Error err = check(bytes.size())) return err;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Result<size_t>(done, SysError("write", fileName_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Error logFileWriter::Close() {
  if (file_ < 0) return SysError("close", fileName_, EINVAL);
  int fd = file_;
  // Cleared before closing, so a failed close cannot lead to a second one on the same number.
  file_ = -1;
  if (::close(fd) != 0) return SysError("close", fileName_, errno);
  return {};
}

void logFileWriter::closeFile() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

base::Error logFileWriter::check(size_t n) {
  if (file_ >= 0) {
    // Device and inode identify the file. The size is read afresh too, so bytes added through
    // captured descriptors count.
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != stat_.st_dev || st.st_ino != stat_.st_ino) {
      // Moved away or deleted under us: start a new file at the path, the old
      // one is somebody else's now.
      closeFile();
    } else if (opts_.MaxSize > 0 && static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      closeFile();
      rotate();
    }
  }
  if (file_ < 0) return open();
  return {};
}

base::Error logFileWriter::open() {
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SysError("open", fileName_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("stat", fileName_, err);
  }
  // Recorded only on success; after a failure file_ stays -1 and the next write tries again.
  stat_ = st;
  file_ = fd;
  // dup2 leaves close-on-exec off on the copies, so children still inherit
  // the captured descriptors.
  if (opts_.CaptureStderr) ::dup2(fd, 2);
  if (opts_.CaptureStdout) ::dup2(fd, 1);
  return {};
}

std::vector<backupInfo> logFileWriter::listBackups() const {
  std::vector<backupInfo> out;
  std::string pattern = GlobEscape(fileName_) + ".????????.????*";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    // Measured on the unescaped name, since glob returns real paths.
    const size_t prefix = fileName_.size() + 1;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view match(g.gl_pathv[i]);
      if (match.size() <= prefix) continue;
      std::string_view rest = match.substr(prefix);
      if (!IsBackupSuffix(rest)) continue;
      backupInfo b;
      b.path = std::string(match);
      b.ts = std::string(rest.substr(0, 13));
      if (rest.size() > 13) {
        // An index too large for 64 bits is skipped, so such a file is never pruned.
        auto idx = base::ParseInt(rest.substr(14), 10, 64);
        if (!idx.ok()) continue;
        b.index = *idx;
      }
      out.push_back(std::move(b));
    }
  }
  ::globfree(&g);
  // Stamps have a fixed width, so text order is time order; indexes compare as numbers, putting 10
  // ahead of 2.
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string logFileWriter::backupName(const backupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index != 0) name += "." + std::to_string(b.index);
  return name;
}

void logFileWriter::rotate() {
  std::optional<std::vector<backupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = listBackups();
    // Leaves room for the backup about to be made: with MaxBackups 3 and four found, two stay and
    // two are removed.
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (listed->size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < listed->size(); ++i) ::unlink((*listed)[i].path.c_str());
      listed->resize(keep);
    }
  }
  std::string ts = BackupStamp((clock_ ? *clock_ : base::DefaultClock()).Now());
  if (!lastBackup_) {
    // Read once per writer: a restarted process continues the index
    // sequence of a minute in which an earlier run already rotated.
    if (!listed) listed = listBackups();
    lastBackup_ = listed->empty() ? backupInfo{} : backupInfo{listed->front().ts, listed->front().index, {}};
  }
  // Rotations in one minute give "1403", "1403.1", "1403.2"; a new minute starts again without an
  // index.
  if (ts == lastBackup_->ts) {
    ++lastBackup_->index;
  } else {
    lastBackup_ = backupInfo{ts, 0, {}};
  }
  // A failed rename leaves the file where it is; the next overflowing write
  // tries again.
  ::rename(fileName_.c_str(), backupName(*lastBackup_).c_str());
}

}  // namespace zq::log::logfile
