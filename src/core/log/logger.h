// The logger interface handed to code that wants a logger object (the
// aggregator senders take one; the process log's line writer is one).
//
//   void Send(core::log::Logger* logger) {
//     if (logger) logger->Printf("Using aggregator URI %s", uri);
//   }
//
// The nine operations format their operands as the process log does (Print =
// base::Sprint, f = base::Sprintf, ln = base::Sprintln) and hand the text to
// `Output` together with the location of the calling statement; `Fatal*`
// then calls `Exit`, `Panic*` raises an internal failure with the text.
// Whether an implementation is safe from several threads is its own promise
// (the line writer is).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/text.h"

namespace zq::core::log {

// Where a logging call was made: the file as the compiler names it and the
// line, both filled in at the calling statement by the default arguments.
// (std::source_location is missing from some compilers the project builds
// with.)
struct SourceLocation {
  const char* file = nullptr;
  unsigned line = 0;

  static constexpr SourceLocation Here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
};

// A format text together with the location of the statement that passed it.
struct FormatAt {
  std::string_view format;
  SourceLocation loc;

  FormatAt(const char* f, SourceLocation l = SourceLocation::Here()) : format(f), loc(l) {}
  FormatAt(std::string_view f, SourceLocation l = SourceLocation::Here()) : format(f), loc(l) {}
  FormatAt(const std::string& f, SourceLocation l = SourceLocation::Here()) : format(f), loc(l) {}
};

// The first operand of a message, taken by reference (the call's full
// expression keeps it alive) and turned into text only when the message is
// formatted, together with the location of the calling statement.
class FirstOperand {
 public:
  template <class T>
  FirstOperand(const T& v, SourceLocation l = SourceLocation::Here())  // NOLINT: implicit by design
      : value_(&v), make_(&Make<T>), loc_(l) {}

  base::detail::Arg arg() const { return make_(value_); }
  const SourceLocation& loc() const { return loc_; }

 private:
  template <class T>
  static base::detail::Arg Make(const void* v) {
    return base::detail::MakeArg(*static_cast<const T*>(v));
  }

  const void* value_;
  base::detail::Arg (*make_)(const void*);
  SourceLocation loc_;
};

// base::Sprint and base::Sprintln of a message whose first operand is a
// FirstOperand.
template <class... Rest>
std::string Sprint(const FirstOperand& first, const Rest&... rest) {
  base::detail::Arg a[] = {first.arg(), base::detail::MakeArg(rest)...};
  return base::detail::SprintArgs(a, false);
}
template <class... Rest>
std::string Sprintln(const FirstOperand& first, const Rest&... rest) {
  base::detail::Arg a[] = {first.arg(), base::detail::MakeArg(rest)...};
  return base::detail::SprintArgs(a, true) + "\n";
}

class Logger {
 public:
  virtual ~Logger() = default;

  // One line: the text with the implementation's header, ended by a newline
  // unless it has one.
  virtual void Output(std::string_view text, const SourceLocation& loc) = 0;
  // Ends the process with status 1 (a test double may throw instead).
  [[noreturn]] virtual void Exit() = 0;

  template <class... R>
  [[noreturn]] void Fatal(FirstOperand first, const R&... rest) {
    Output(Sprint(first, rest...), first.loc());
    ExitNow();
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... args) {
    Output(base::Sprintf(format.format, args...), format.loc);
    ExitNow();
  }
  template <class... R>
  [[noreturn]] void Fatalln(FirstOperand first, const R&... rest) {
    Output(Sprintln(first, rest...), first.loc());
    ExitNow();
  }

  template <class... R>
  [[noreturn]] void Panic(FirstOperand first, const R&... rest) {
    PanicWith(Sprint(first, rest...), first.loc());
  }
  template <class... A>
  [[noreturn]] void Panicf(FormatAt format, const A&... args) {
    PanicWith(base::Sprintf(format.format, args...), format.loc);
  }
  template <class... R>
  [[noreturn]] void Panicln(FirstOperand first, const R&... rest) {
    PanicWith(Sprintln(first, rest...), first.loc());
  }

  template <class... R>
  void Print(FirstOperand first, const R&... rest) {
    Output(Sprint(first, rest...), first.loc());
  }
  template <class... A>
  void Printf(FormatAt format, const A&... args) {
    Output(base::Sprintf(format.format, args...), format.loc);
  }
  template <class... R>
  void Println(FirstOperand first, const R&... rest) {
    Output(Sprintln(first, rest...), first.loc());
  }

 private:
  [[noreturn]] void ExitNow() {
    Exit();
    std::abort();  // an Exit that returns breaks its contract
  }
  [[noreturn]] void PanicWith(const std::string& text, const SourceLocation& loc) {
    Output(text, loc);
    base::Fail(text);
  }
};

}  // namespace zq::core::log
