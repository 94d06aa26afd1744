// CPU profiles of the whole process from gperftools' CPU profiler, written
// to memory rather than to a file, in the profiler's own format (the one
// google-pprof reads).
//
//   CpuProfile cpu;
//   if (base::Error err = cpu.Start()) ...      // the sampling begins
//   ... the interval ...
//   std::string profile;
//   err = cpu.Stop(profile);                    // the profile of the interval
//
// The profiler samples every thread at 100 Hz of CPU time through SIGPROF,
// whose handler is installed with SA_RESTART; waits of base/sync survive the
// signal. One profile at a time per process: Start fails while another is
// running, also one that the CPUPROFILE environment variable started.
//
// A CpuProfile belongs to one thread; the destructor stops a profile it
// started.
#pragma once

#include <string>

#include "base/errors.h"

namespace zq::agents::prof {

class CpuProfile {
 public:
  CpuProfile() = default;
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  // Starts a profile into an in-memory file (made on the first call, emptied
  // on every call).
  base::Error Start();
  // Stops the profile this object started and appends its bytes to `out`.
  base::Error Stop(std::string& out);
  bool running() const { return running_; }

 private:
  int fd_ = -1;
  bool running_ = false;
};

}  // namespace zq::agents::prof
