// Lines of a file read through one buffer of a fixed size, the way the /proc
// readers want them: each with its newline, and a last line without one
// left out (so is everything after a read error).
#pragma once

#include <string>
#include <vector>

namespace zq::agents::sys::ps {

class LineReader {
 public:
  // Reads `fd` (owned by the caller) in chunks of `buffer_size` bytes.
  LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(buffer_size) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next whole line with its newline; false at the end or on an error.
  bool Next(std::string& line);

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool done_ = false;
};

}  // namespace zq::agents::sys::ps
