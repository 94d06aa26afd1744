/*
 * Captures return addresses and turns them into text, demangling names on the way; the descriptor
 * variant skips both the string building and the demangling.
 */
#include "base/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace zq::base {

namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; demangle the name part.
std::string Demangle(const char* frame) {
  std::string s(frame);
  auto open = s.find('(');
  // Searching from the parenthesis keeps a '+' in the binary's path, as in "/c++/app(_Z1fv+0x1f)",
  // from being taken for the offset.
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  // A plain C name such as "main" is not a mangled one, so its frame stays as it was.
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[128];
  int n = backtrace(frames, 128);
  if (skip < 0) skip = 0;
  if (skip > n) skip = n;
  return FormatStack(frames + skip, n - skip);
}

std::string FormatStack(void* const* frames, int n) {
  if (n <= 0) return std::string();
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    // backtrace_symbols returns null when it cannot allocate; each frame then still gets its line.
    out += symbols ? Demangle(symbols.get()[i]) : std::string("?");
    out += '\n';
  }
  return out;
}

void WriteStackToFd(int fd) {
  void* frames[128];
  int n = backtrace(frames, 128);
  backtrace_symbols_fd(frames, n, fd);
}

}  // namespace zq::base
