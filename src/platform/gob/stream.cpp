/*
 * Moves bytes between the record stream and memory or a file descriptor. A read may return fewer
 * bytes than asked for, while a descriptor write loops until everything is out. Calls interrupted
 * by a signal are repeated, and other system failures come back as kErrIo with the strerror text.
 */
#include "platform/gob/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/gob/wire.h"

namespace zq::platform::gob {

base::Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Error FdSink::Write(std::string_view data) {
  // Tries send first, as MSG_NOSIGNAL has no counterpart in write; ENOTSOCK switches the rest of
  // this call to write without losing data.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return MakeError(kErrIo, std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    return MakeError(kErrIo, std::string("read: ") + std::strerror(errno));
  }
}

}  // namespace zq::platform::gob
