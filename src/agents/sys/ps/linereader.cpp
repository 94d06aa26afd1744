/*
 * Hands out newline-terminated lines from a descriptor, refilling one buffer with read whenever it
 * runs empty.
 */
#include "agents/sys/ps/linereader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zq::agents::sys::ps {

bool LineReader::Next(std::string& line) {
  line.clear();
  while (!done_) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return true;
      // The buffer ended inside a line: keep the piece in `line` and let the next round refill and
      // append the rest.
      continue;
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done_ = true;
      break;
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
  }
  line.clear();
  return false;
}

}  // namespace zq::agents::sys::ps
