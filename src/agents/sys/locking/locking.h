// The single-instance lock: an exclusive advisory lock on a file in the lock
// directory, one file per agent kind and monitored host.
//
//   if (!options::IsSupervisorChild()) {
//     if (base::Error err = locking::LockProcess(lock_dir, base::Sprintf("%s_%d", name, host_id))) {
//       ... "another instance appears to be running", exit status 5
//     }
//   }
//
// The lock belongs to the open file, which is kept open (never closed) for
// the life of the process, so the system releases it when the process ends,
// however it ends. The file itself is never written, truncated or removed.
// For the start-up thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::agents::sys::locking {

// Creates the directory with its missing parents (mode 0755; a failure is a
// fatal log line, status 1), opens "<directory>/<fileName>" (cleaned,
// created read-only with mode 0400 when absent; a symbolic link is refused)
// and locks it without waiting. No error: the lock is held until the
// process ends.
base::Error LockProcess(std::string_view directory, std::string_view fileName);

// An exclusive, non-blocking whole-file lock on the descriptor (-1 for no
// file fails with the bad-descriptor error). The system's error as it is:
// a held lock gives EWOULDBLOCK at once.
base::Error LockFile_NoBlock(int fd);

// The path cleaned lexically: repeated separators collapsed, "." and ".."
// resolved, no trailing separator ("" gives ".").
std::string CleanPath(std::string_view path);

}  // namespace zq::agents::sys::locking
