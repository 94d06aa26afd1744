/*
 * Drives the process-wide gperftools profiler and collects its output through a memory file. Start
 * and Stop alternate on one object, and the file descriptor is kept between cycles until the
 * destructor closes it. running_ records only a profile that this object started.
 */
#include "agents/prof/cpu_profile.h"

#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace zq::agents::prof {

namespace {

base::Error Errno(const char* what) { return base::Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

CpuProfile::~CpuProfile() {
  // A profile started elsewhere in the process is left running.
  if (running_) ProfilerStop();
  if (fd_ >= 0) ::close(fd_);
}

base::Error CpuProfile::Start() {
  if (running_) return base::Error("CPU profiling is already running");
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // running_ knows only this object; the profiler's own state also shows a profile started
  // elsewhere.
  if (state.enabled) return base::Error("CPU profiling is already running");
  if (fd_ < 0) {
    fd_ = memfd_create("zq-cpu-profile", MFD_CLOEXEC);
    if (fd_ < 0) return Errno("memfd_create");
  }
  if (::ftruncate(fd_, 0) != 0) return Errno("truncate profile buffer");
  // The profiler writes to a path: the memory file's own entry in /proc
  // opens the same file again.
  std::string path = base::Sprintf("/proc/self/fd/%d", fd_);
  if (!ProfilerStart(path.c_str())) {
    // A profile may have begun elsewhere since the check above; asking again tells that case from
    // a path that could not be opened.
    ProfilerGetCurrentState(&state);
    if (state.enabled) return base::Error("CPU profiling is already running");
    return base::Error("the profiler could not open " + path);
  }
  running_ = true;
  return {};
}

base::Error CpuProfile::Stop(std::string& out) {
  if (!running_) return base::Error("CPU profiling is not running");
  ProfilerStop();  // writes the rest and closes the profiler's descriptor
  // Cleared before the reading, so that Start works again even when the reading fails.
  running_ = false;
  // The profiler wrote through its own open of the file, so this descriptor's offset does not tell
  // the size.
  off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size < 0) return Errno("read profile buffer");
  size_t start = out.size();
  // With 10 bytes already in `out` and a profile of 100, it grows to 110 and the reads fill it
  // from byte 10.
  out.resize(start + static_cast<size_t>(size));
  size_t done = 0;
  while (done < static_cast<size_t>(size)) {
    ssize_t n = ::pread(fd_, out.data() + start + done, static_cast<size_t>(size) - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Gives the caller back the earlier content of `out`, without half a profile behind it.
      out.resize(start);
      return n < 0 ? Errno("read profile buffer") : base::Error("read profile buffer: short read");
    }
    done += static_cast<size_t>(n);
  }
  if (done == 0) return base::Error("the profiler wrote nothing");
  return {};
}

}  // namespace zq::agents::prof
