/*
 * Reads a small text file to its end and keeps its first line; an open or read failure becomes an
 * error naming the operation and the path.
 */
#include "agents/sys/os_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zq::agents::sys {

namespace {

base::Error PathError(const char* op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

base::Result<std::string> ReadOsRelease(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string content;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted by a signal before any data came: try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may change errno.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto nl = content.find('\n'); nl != std::string::npos) content.resize(nl);
  return content;
}

base::Result<std::string> GetOsRelease() { return ReadOsRelease(kOsReleasePath); }

}  // namespace zq::agents::sys
