// Statement arguments and results.
//
//   auto rows = pool.Query("SHOW GLOBAL STATUS LIKE ?", {"Threads%"});
//   if (!rows.ok()) return rows.error();
//   std::string name, value;
//   while (rows->Next()) {
//     if (auto err = rows->Scan(&name, &value)) return err;
//   }
//   if (auto err = rows->Err()) return err;   // an error after the last row
//
//   double lag;  std::optional<std::string> note;
//   base::Error err = pool.QueryRow("SELECT 1.5, NULL").Scan(&lag, &note);
//
// Arguments replace the '?' outside quotes and comments, escaped by the
// client library for the connection's character set and its
// NO_BACKSLASH_ESCAPES mode; a statement without arguments goes as it is.
//
// Rows stream from the server and hold their connection until they are
// closed (Close, the destructor, or Next returning false). One thread at a
// time per Rows; the pool itself is safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"

namespace zq::platform::mysql {

// One statement argument: NULL, a text, a number, a truth value or a time
// (written as UTC 'YYYY-MM-DD HH:MM:SS.ffffff').
class Arg {
 public:
  Arg(std::nullptr_t) {}                               // NOLINT: implicit by design
  Arg(const char* s) : v_(std::string(s)) {}           // NOLINT
  Arg(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Arg(std::string s) : v_(std::move(s)) {}             // NOLINT
  Arg(double d) : v_(d) {}                             // NOLINT
  Arg(base::WallTime t) : v_(t) {}                     // NOLINT
  template <std::integral T>
  Arg(T n) {                                           // NOLINT
    if constexpr (std::same_as<T, bool>) {
      v_ = static_cast<int64_t>(n ? 1 : 0);
    } else if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  template <class T>
  Arg(const std::optional<T>& o) {                     // NOLINT
    if (o) *this = Arg(*o);
  }

  using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, base::WallTime>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::vector<Arg>;

struct ExecResult {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

namespace detail {
class Stream;
}

// A scan target that takes a column without reading it:
//   mysql::Skip skip; rows.Scan(&name, &skip);
struct Skip {};

// The rows of one statement.
class Rows {
 public:
  Rows();  // no rows
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Moves to the next row; false at the end or on an error (see Err), and the
  // rows are closed then.
  bool Next();
  // The error that ended the rows early, or success. Ask after Next gave false.
  base::Error Err() const;
  // Gives the connection back; the rows not read are discarded. Idempotent.
  void Close();

  const std::vector<std::string>& Columns() const;
  size_t ColumnCount() const { return Columns().size(); }

  // The current row's column i (i < ColumnCount()): NULL apart from the empty
  // text; a NULL reads as "".
  bool IsNull(size_t i) const;
  std::string_view Text(size_t i) const;

  // Reads the current row into one target per column, in order. Targets:
  // std::string, int64_t, int, uint64_t, double, bool, base::WallTime (a date
  // or time column with parse_time), their std::optional forms (nullopt for
  // NULL), and Skip to pass over a column. NULL into a plain target, a text
  // that is no number into a number, or a count other than the columns is an
  // error: "sql: Scan error on column index 1, name \"Value\": ...".
  template <class... T>
  base::Error Scan(T*... out) {
    if (auto err = BeginScan(sizeof...(T))) return err;
    size_t i = 0;
    base::Error err;
    ((err ? void() : void(err = ScanInto(i++, out))), ...);
    return err;
  }

 private:
  friend class Pool;
  friend class Tx;
  explicit Rows(std::unique_ptr<detail::Stream> s);

  base::Error BeginScan(size_t targets) const;
  base::Error ScanInto(size_t i, std::string* out) const;
  base::Error ScanInto(size_t i, std::optional<std::string>* out) const;
  base::Error ScanInto(size_t i, int64_t* out) const;
  base::Error ScanInto(size_t i, std::optional<int64_t>* out) const;
  base::Error ScanInto(size_t i, int* out) const;
  base::Error ScanInto(size_t i, std::optional<int>* out) const;
  base::Error ScanInto(size_t i, uint64_t* out) const;
  base::Error ScanInto(size_t i, std::optional<uint64_t>* out) const;
  base::Error ScanInto(size_t i, double* out) const;
  base::Error ScanInto(size_t i, std::optional<double>* out) const;
  base::Error ScanInto(size_t i, bool* out) const;
  base::Error ScanInto(size_t i, std::optional<bool>* out) const;
  base::Error ScanInto(size_t i, base::WallTime* out) const;
  base::Error ScanInto(size_t i, std::optional<base::WallTime>* out) const;
  base::Error ScanInto(size_t, Skip*) const { return base::Error(); }

  std::unique_ptr<detail::Stream> s_;
};

// The first row of a statement, for statements that give one.
class Row {
 public:
  // Reads the first row as Rows::Scan does; no row gives IsNoRows. The rest
  // of the rows are discarded.
  template <class... T>
  base::Error Scan(T*... out) {
    if (err_) return err_;
    if (!rows_.Next()) {
      base::Error e = rows_.Err();
      return e ? e : NoRows();
    }
    base::Error e = rows_.Scan(out...);
    rows_.Close();
    return e;
  }
  const base::Error& error() const { return err_; }

 private:
  friend class Pool;
  friend class Tx;
  Row(Rows rows, base::Error err) : rows_(std::move(rows)), err_(std::move(err)) {}
  static base::Error NoRows();

  Rows rows_;
  base::Error err_;
};

}  // namespace zq::platform::mysql
