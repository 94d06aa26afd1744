// Random identifiers: n bytes from the kernel's random source as 2n
// lower-case hexadecimal digits (no hyphens, no version bits). Every event
// sent to the service carries one. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace zq::core::uuid {

// 32 hex digits by default. The buffer is always filled completely; a
// failing random source is an internal failure, never an all-zero id.
std::string Rand(size_t n = 16);

}  // namespace zq::core::uuid
