/*
 * Reads a statement's result row by row from the client library and converts column texts into
 * typed targets. Rows is a thin owner of a Stream, which holds the connection while rows remain
 * and gives it up in Close. Scan first calls BeginScan, then one ScanInto per target; most of
 * those pass a parser to ScanWith or ScanOptional, which deal with NULL and build the error. Next
 * must return true before a row can be scanned, and Err tells a normal end from a failure.
 */
#include "platform/mysql/rows.h"

#include <charconv>
#include <chrono>

#include "base/text.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/internal.h"

namespace zq::platform::mysql {

namespace detail {

// A null result, as from a statement without rows, leaves the columns empty and makes Next return
// false. The names are copied, so Columns still works after the result is freed.
Stream::Stream(Conn* c, MYSQL_RES* r, bool pt) : conn(c), res(r), parse_time(pt) {
  if (conn) conn->active = this;
  if (!res) return;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* f = mysql_fetch_fields(res);
  columns.reserve(n);
  types.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    columns.emplace_back(f[i].name, f[i].name_length);
    types.push_back(f[i].type);
  }
}

Stream::~Stream() { Close(); }

bool Stream::Next() {
  if (!res) return false;
  row = mysql_fetch_row(res);
  if (!row) {
    // mysql_fetch_row returns null both at the end and on failure; only the error number tells
    // them apart.
    if (mysql_errno(conn->handle()) != 0) {
      err = HandleError(conn->handle());
      // An error reported by the server leaves the connection usable, any other kind does not.
      // Marking it before Close keeps the loop there from asking a broken connection for further
      // results.
      if (err.kind() != base::ErrorKind::kServer) conn->MarkBroken();
    }
    Close();
    return false;
  }
  // Columns may contain NUL bytes, so the lengths are needed to read them. They belong to this row
  // and must be fetched again after each step.
  lengths = mysql_fetch_lengths(res);
  return true;
}

// Runs at the end of the rows, on an explicit call and from the destructor. Clearing conn and
// on_close makes later calls do nothing. The current result has to be freed before the next one is
// requested, or the client library reports commands out of sync.
void Stream::Close() {
  row = nullptr;
  if (conn) {
    MYSQL* h = conn->handle();
    if (res) {
      mysql_free_result(res);  // reads what is left of the rows
      res = nullptr;
      // Keeps the first error, so one already found by Next is not replaced by a later one.
      if (mysql_errno(h) != 0 && !err) err = HandleError(h);
    }
    // Further results (a procedure's) are read and dropped.
    while (!conn->broken() && mysql_more_results(h)) {
      if (mysql_next_result(h) != 0) {
        if (!err) err = HandleError(h);
        break;
      }
      // A null result here can be a statement that returns no rows, so there is nothing to free
      // and the loop goes on.
      if (MYSQL_RES* r = mysql_use_result(h)) mysql_free_result(r);
    }
    if (err && err.kind() != base::ErrorKind::kServer) conn->MarkBroken();
    conn->active = nullptr;
    conn = nullptr;
  }
  if (on_close) {
    // The callback is moved out and cleared before it runs, so a Close made from inside it cannot
    // run it twice.
    auto f = std::move(on_close);
    on_close = nullptr;
    f();
  }
}

}  // namespace detail

namespace {

base::Error ScanError(const detail::Stream& s, size_t i, const std::string& why) {
  return base::Error(base::Sprintf("sql: Scan error on column index %d, name %q: %s", i, s.columns[i], why));
}

// The whole text must be consumed: "1.5" into an int stops at the point and fails, as do an empty
// text, a leading '+' and a value too large for T.
template <class T>
bool ParseNumber(std::string_view t, T* out) {
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && p == t.data() + t.size();
}

bool ParseBool(std::string_view t, bool* out) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == s) return *out = true, true;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == s) return *out = false, true;
  }
  return false;
}

bool IsDateType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}

// "2024-01-02", "2024-01-02 03:04:05", "2024-01-02 03:04:05.123456" as UTC.
bool ParseDateTime(std::string_view t, base::WallTime* out, bool* zero) {
  // Reads n digits at a fixed position; the bounds check comes first because substr throws when
  // the position is past the end.
  auto num = [&](size_t at, size_t n, int* v) {
    if (at + n > t.size()) return false;
    return ParseNumber(t.substr(at, n), v);
  };
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d)) return false;
  int64_t frac_ns = 0;
  if (t.size() > 10) {
    if (t.size() < 19 || t[10] != ' ' || t[13] != ':' || t[16] != ':' || !num(11, 2, &h) || !num(14, 2, &mi) ||
        !num(17, 2, &s)) {
      return false;
    }
    if (t.size() > 19) {
      if (t[19] != '.' || t.size() > 29 || t.size() == 20) return false;
      int64_t f = 0;
      if (!ParseNumber(t.substr(20), &f)) return false;
      // Scales the fraction to nanoseconds by its digit count: ".123456" has 6 digits, so three
      // rounds turn 123456 into 123456000.
      for (size_t k = t.size() - 20; k < 9; ++k) f *= 10;
      frac_ns = f;
    }
  }
  *zero = y == 0 && mo == 0 && d == 0;
  // An all-zero date is reported through the flag, because the calendar check below would refuse
  // month 0. In that case out is left untouched.
  if (*zero) return true;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February, and also a date that is only partly zero, such as
  // 2024-00-00.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return false;
  // The clock's nanoseconds reach from 1678 to 2262.
  if (y < 1678 || y > 2261) return false;
  *out = base::WallTime(duration_cast<base::WallTime::duration>(sys_days(ymd).time_since_epoch() + hours(h) +
                                                                 minutes(mi) + seconds(s) + nanoseconds(frac_ns)));
  return true;
}

}  // namespace

// Defined here because the header only declares Stream, and unique_ptr needs the full type to
// destroy it. Destroying or overwriting a Rows closes the stream it held.
Rows::Rows() = default;
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::Rows(std::unique_ptr<detail::Stream> s) : s_(std::move(s)) {}

bool Rows::Next() { return s_ && s_->Next(); }
base::Error Rows::Err() const { return s_ ? s_->err : base::Error(); }
void Rows::Close() {
  if (s_) s_->Close();
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return s_ ? s_->columns : none;
}

bool Rows::IsNull(size_t i) const { return !s_ || !s_->row || i >= s_->columns.size() || s_->row[i] == nullptr; }

// The view points into the client library's row, so it must be copied to outlive the next call of
// Next or Close.
std::string_view Rows::Text(size_t i) const {
  if (IsNull(i)) return {};
  return std::string_view(s_->row[i], s_->lengths[i]);
}

// The ScanInto overloads use the stream and row without checking them, so this has to succeed
// first. Close clears the row, which makes a Scan after the last row fail here too.
base::Error Rows::BeginScan(size_t targets) const {
  if (!s_ || !s_->row) return base::Error("sql: Scan called without calling Next");
  if (targets != s_->columns.size()) {
    return base::Error(base::Sprintf("sql: expected %d destination arguments in Scan, not %d", s_->columns.size(), targets));
  }
  return base::Error();
}

namespace {

// Scans one column with `parse`, which reads a non-NULL text into the target.
template <class T, class Parse>
base::Error ScanWith(const detail::Stream& s, size_t i, T* out, const char* type, Parse parse) {
  if (s.row[i] == nullptr) return ScanError(s, i, base::Sprintf("converting NULL to %s is unsupported", type));
  std::string_view t(s.row[i], s.lengths[i]);
  if (!parse(t, out)) return ScanError(s, i, base::Sprintf("converting %q to %s: invalid syntax", t, type));
  return base::Error();
}

// Parses into a local value, so a failed conversion leaves the target as it was. NULL empties it
// and counts as success.
template <class T, class Parse>
base::Error ScanOptional(const detail::Stream& s, size_t i, std::optional<T>* out, const char* type, Parse parse) {
  if (s.row[i] == nullptr) {
    out->reset();
    return base::Error();
  }
  T v{};
  if (auto err = ScanWith(s, i, &v, type, parse)) return err;
  *out = v;
  return base::Error();
}

auto kText = [](std::string_view t, std::string* out) {
  out->assign(t.data(), t.size());
  return true;
};
// The target's type picks the conversion: "-1" is read into an int64_t but fails for a uint64_t.
auto kNumber = [](std::string_view t, auto* out) { return ParseNumber(t, out); };
auto kBool = [](std::string_view t, bool* out) { return ParseBool(t, out); };

}  // namespace

base::Error Rows::ScanInto(size_t i, std::string* out) const { return ScanWith(*s_, i, out, "string", kText); }
base::Error Rows::ScanInto(size_t i, std::optional<std::string>* out) const {
  if (s_->row[i] == nullptr) {
    out->reset();
  } else {
    out->emplace(s_->row[i], s_->lengths[i]);
  }
  return base::Error();
}
base::Error Rows::ScanInto(size_t i, int64_t* out) const { return ScanWith(*s_, i, out, "int64", kNumber); }
base::Error Rows::ScanInto(size_t i, std::optional<int64_t>* out) const {
  return ScanOptional(*s_, i, out, "int64", kNumber);
}
base::Error Rows::ScanInto(size_t i, int* out) const { return ScanWith(*s_, i, out, "int", kNumber); }
base::Error Rows::ScanInto(size_t i, std::optional<int>* out) const { return ScanOptional(*s_, i, out, "int", kNumber); }
base::Error Rows::ScanInto(size_t i, uint64_t* out) const { return ScanWith(*s_, i, out, "uint64", kNumber); }
base::Error Rows::ScanInto(size_t i, std::optional<uint64_t>* out) const {
  return ScanOptional(*s_, i, out, "uint64", kNumber);
}
base::Error Rows::ScanInto(size_t i, double* out) const { return ScanWith(*s_, i, out, "float64", kNumber); }
base::Error Rows::ScanInto(size_t i, std::optional<double>* out) const {
  return ScanOptional(*s_, i, out, "float64", kNumber);
}
base::Error Rows::ScanInto(size_t i, bool* out) const { return ScanWith(*s_, i, out, "bool", kBool); }
base::Error Rows::ScanInto(size_t i, std::optional<bool>* out) const { return ScanOptional(*s_, i, out, "bool", kBool); }

base::Error Rows::ScanInto(size_t i, std::optional<base::WallTime>* out) const {
  if (s_->row[i] == nullptr) {
    out->reset();
    return base::Error();
  }
  // The column's type is checked as well as the setting, so a text column holding "2024-01-02" is
  // still refused.
  if (!s_->parse_time || !IsDateType(s_->types[i])) {
    return ScanError(*s_, i, "unsupported Scan, storing a text into a time (only date and time columns with parse_time)");
  }
  std::string_view t(s_->row[i], s_->lengths[i]);
  base::WallTime w;
  bool zero = false;
  if (!ParseDateTime(t, &w, &zero)) return ScanError(*s_, i, base::Sprintf("parsing time %q: out of range", t));
  // A zero date such as 0000-00-00 has no point in time, so it reads as empty, just like NULL.
  if (zero) {
    out->reset();
  } else {
    *out = w;
  }
  return base::Error();
}

base::Error Rows::ScanInto(size_t i, base::WallTime* out) const {
  std::optional<base::WallTime> v;
  // Goes through the optional form, where NULL and a zero date both come back empty; a plain time
  // cannot express that, so both become an error.
  if (auto err = ScanInto(i, &v)) return err;
  if (!v) return ScanError(*s_, i, "converting NULL or a zero date to a time is unsupported");
  *out = *v;
  return base::Error();
}

base::Error Row::NoRows() { return base::Error(std::string(kNoRowsText)); }

}  // namespace zq::platform::mysql
