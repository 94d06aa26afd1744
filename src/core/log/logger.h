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

#include <source_location>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/text.h"

namespace zq::core::log {

// A format text together with the location of the statement that passed it.
struct FormatAt {
  std::string_view format;
  std::source_location loc;

  FormatAt(const char* f, std::source_location l = std::source_location::current()) : format(f), loc(l) {}
  FormatAt(std::string_view f, std::source_location l = std::source_location::current()) : format(f), loc(l) {}
  FormatAt(const std::string& f, std::source_location l = std::source_location::current()) : format(f), loc(l) {}
};

// The first operand of a message, taken by reference (the call's full
// expression keeps it alive) and turned into text only when the message is
// formatted, together with the location of the calling statement.
class FirstOperand {
 public:
  template <class T>
  FirstOperand(const T& v, std::source_location l = std::source_location::current())  // NOLINT: implicit by design
      : value_(&v), make_(&Make<T>), loc_(l) {}

  base::detail::Arg arg() const { return make_(value_); }
  const std::source_location& loc() const { return loc_; }

 private:
  template <class T>
  static base::detail::Arg Make(const void* v) {
    return base::detail::MakeArg(*static_cast<const T*>(v));
  }

  const void* value_;
  base::detail::Arg (*make_)(const void*);
  std::source_location loc_;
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
  virtual void Output(std::string_view text, const std::source_location& loc) = 0;
  // Ends the process with status 1 (a test double may throw instead).
  [[noreturn]] virtual void Exit() = 0;

  template <class... R>
  [[noreturn]] void Fatal(FirstOperand first, const R&... rest) {
    Output(Sprint(first, rest...), first.loc());
    Exit();
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt format, const A&... args) {
    Output(base::Sprintf(format.format, args...), format.loc);
    Exit();
  }
  template <class... R>
  [[noreturn]] void Fatalln(FirstOperand first, const R&... rest) {
    Output(Sprintln(first, rest...), first.loc());
    Exit();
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
  [[noreturn]] void PanicWith(const std::string& text, const std::source_location& loc) {
    Output(text, loc);
    base::Fail(text);
  }
};

}  // namespace zq::core::log
