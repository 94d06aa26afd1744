// Reading the target of a symbolic link of any length (the /proc descriptor
// links of the database process, for one). Safe from any thread.
#pragma once

#include <string>

#include "base/errors.h"

namespace zq::core::os {

// The link's target up to its first NUL byte; a relative path is taken from
// the current directory. Fails with "readlink <path>: <cause>".
base::Result<std::string> Readlink(const std::string& path);

}  // namespace zq::core::os
