// The text of the current thread's stack, for failure reports.
//
// Safe from any thread. `WriteStackToFd` is async-signal-safe enough for crash
// handlers (it writes raw frames without allocating).
#pragma once

#include <string>

namespace zq::base {

// Frames of the calling thread, one per line, innermost first, with demangled
// names where the symbol table has them. `skip` drops that many inner frames.
std::string CurrentStack(int skip = 1);

// Return addresses (as from backtrace) in the text form of CurrentStack.
std::string FormatStack(void* const* frames, int n);

// Writes the calling thread's frames to a file descriptor without allocating.
void WriteStackToFd(int fd);

}  // namespace zq::base
