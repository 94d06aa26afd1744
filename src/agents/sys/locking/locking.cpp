#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "log/log.h"

namespace zq::agents::sys::locking {

namespace {

// The open lock file; never closed, so the lock lasts as long as the process.
std::atomic<int> lock_file{-1};

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)), err);
}

bool IsDir(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (base::Error err = MkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by somebody else, or a trailing "." or "..".
    if (IsDir(path, false)) return {};
    return SysError("mkdir", path, err);
  }
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Error LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return base::Error(std::strerror(errno), errno);
  return {};
}

base::Error LockProcess(std::string_view directory, std::string_view fileName) {
  const std::string dir(directory);
  if (base::Error err = MkdirAll(dir, 0755)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  const std::string path = CleanPath(dir + "/" + std::string(fileName));
  // No-follow: a link planted in a shared lock directory must not make us
  // create or lock a file elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return SysError("open", path, errno);
  int previous = lock_file.exchange(fd);
  (void)previous;  // an earlier lock stays held: its file is never closed
  return LockFile_NoBlock(fd);
}

}  // namespace zq::agents::sys::locking
