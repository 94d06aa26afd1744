// The running kernel's release ("5.4.0-42-generic"), for the checks of the
// database process that depend on the kernel.
//
//   auto r = sys::GetOsRelease();
//   if (r.ok()) auto v = version::Version::NewGeneric(r.value());
//
// Safe from any thread.
#pragma once

#include <string>

#include "base/errors.h"

namespace zq::agents::sys {

inline constexpr const char* kOsReleasePath = "/proc/sys/kernel/osrelease";

// The file's content up to, not including, the first newline (all of it
// when there is none); empty text with the error when it cannot be read.
base::Result<std::string> GetOsRelease();
// The same for another file (tests).
base::Result<std::string> ReadOsRelease(const std::string& path);

}  // namespace zq::agents::sys
