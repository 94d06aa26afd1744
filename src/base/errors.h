// Errors as values.
//
// An operation that can fail returns `Error` (empty on success) or `Result<T>`
// (a value and an error). Error texts are the system's own sentences and
// compose as "context: cause":
//
//   base::Result<int> r = ParsePort(text);
//   if (!r.ok()) return r.error().Wrap("bad address");
//
// Exceptions are reserved for programming errors the system treats as
// internal failures: `Fail` raises `InternalFailure`, which records the stack
// where it was raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zq::base {

// What a failure was, for callers that react to the kind rather than to the
// text: the connection loop drops later candidates of a host whose name did
// not resolve, or of an address that refused the connection, and names the
// kind in its log line. Most errors are kOther.
enum class ErrorKind : uint8_t {
  kOther = 0,
  kNetwork,  // a network operation (dial, read, write); `cause()` says why
  kRequest,  // a URL request; `cause()` says why
  kServer,   // a database server's answer; `code()` is the server's error number
};

class Error {
 public:
  // Success.
  Error() = default;
  // A failure with the given text and an optional numeric code (0 = none).
  explicit Error(std::string text, int code = 0) : set_(true), code_(code), text_(std::move(text)) {}

  bool ok() const { return !set_; }
  // True when this holds a failure, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return set_; }

  const std::string& text() const { return text_; }
  int code() const { return code_; }

  // "context: text" with the same code and kind; success stays success.
  Error Wrap(std::string_view context) const;

  // A copy marked with a kind, the name of the error's type as log lines show
  // it (empty: the kind's own name) and, for network and request errors, the
  // text of the underlying cause; `resolution` marks a cause that is a failed
  // name look-up. Success stays success.
  Error WithKind(ErrorKind kind, std::string_view type_name = {}, std::string_view cause = {},
                 bool resolution = false) const;
  ErrorKind kind() const { return detail_ ? detail_->kind : ErrorKind::kOther; }
  // "base.Error", "xnet.OpError", "http.RequestError", "mysql.ServerError"
  // unless the producer named its own type.
  std::string TypeName() const;
  // Empty when there is none.
  const std::string& cause() const;
  // A network or request error whose cause is a failed name look-up.
  bool IsNameResolution() const { return detail_ && detail_->resolution; }

  bool operator==(const Error& o) const { return set_ == o.set_ && code_ == o.code_ && text_ == o.text_; }

  // The text form used by the formatting verbs: the text, or "<nil>" on success.
  std::string String() const { return set_ ? text_ : std::string("<nil>"); }

 private:
  struct Detail {
    ErrorKind kind = ErrorKind::kOther;
    std::string type_name;
    std::string cause;
    bool resolution = false;
  };

  bool set_ = false;
  int code_ = 0;
  std::string text_;
  std::shared_ptr<const Detail> detail_;  // shared: errors are copied freely and never changed
};

// A value and an error. On failure the value is default-constructed unless the
// producer gave one (some operations return a partial result with an error).
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : value_(), err_(std::move(err)) {}  // NOLINT
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
  Error err_;
};

// The exception for internal failures (programming errors). It carries the
// stack of the thread at the point where it was raised.
class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& message);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Raises InternalFailure with the message.
[[noreturn]] void Fail(const std::string& message);

// Fails with the message when the condition does not hold.
inline void Check(bool condition, const char* message) {
  if (!condition) Fail(message);
}

}  // namespace zq::base

// Debug-build check of an invariant; compiled out with NDEBUG.
#ifdef NDEBUG
#define ZQ_DCHECK(cond) ((void)0)
#else
#define ZQ_DCHECK(cond) \
  ((cond) ? (void)0 : ::zq::base::Fail(std::string("check failed: ") + #cond + " at " + __FILE__ + ":" + std::to_string(__LINE__)))
#endif

// Returns the error of an expression yielding base::Error, if it failed.
#define ZQ_RETURN_IF_ERROR(expr)          \
  do {                                    \
    ::zq::base::Error zq_err_ = (expr);   \
    if (zq_err_) return zq_err_;          \
  } while (0)
