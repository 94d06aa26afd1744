#include "core/os/readlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace zq::core::os {

base::Result<std::string> Readlink(const std::string& path) {
  // readlink does not say how long the target is: a result that fills the
  // buffer may have been cut, so read again with twice the room.
  for (size_t size = 128;; size *= 2) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      return base::Error(base::Sprintf("readlink %s: %s", path, std::strerror(err)), err);
    }
    if (static_cast<size_t>(n) < size) {
      std::string target(buf.data(), static_cast<size_t>(n));
      size_t nul = target.find('\0');
      if (nul != std::string::npos) target.resize(nul);
      return target;
    }
  }
}

}  // namespace zq::core::os
