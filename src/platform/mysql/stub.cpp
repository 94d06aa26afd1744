// Placeholder bodies while the layer is written; every call fails.
#include "platform/mysql/connect_hook.h"
#include "platform/mysql/errors.h"
#include "platform/mysql/pool.h"
#include "platform/mysql/tls.h"

namespace zq::platform::mysql {
namespace {
// One error text shared by the failing operations here. It is returned both where a plain
// base::Error and where a base::Result is expected, so value-returning calls fail through the same
// helper.
base::Error Todo() { return base::Error("mysql: not yet available"); }
}  // namespace

namespace detail {
// Defined as an empty class so that the type is complete where Rows destroys the stream it owns.
class Stream {};
// What a Pool points to. It is held through a shared_ptr, so copies of a pool report the same
// record.
class Core {
 public:
  ConnectionRecord record;
};
}  // namespace detail

std::string ConnectionRecord::Address() const { return ""; }
std::string ConnectionRecord::LogForm() const { return ""; }
// Appends without looking for the name: setting one name twice leaves two entries, in call order.
void ConnectionRecord::SetVariable(std::string name, std::string value, bool quoted) {
  variables.push_back({std::move(name), std::move(value), quoted});
}
base::Error Validate(const ConnectionRecord&) { return Todo(); }

// The one-argument overload is asked first, so an equal code on another kind of error does not
// match.
bool IsServerError(const base::Error& err, int number) { return IsServerError(err) && err.code() == number; }
bool IsNoTls(const base::Error& err) { return err.TypeName() == kNoTlsType; }
bool IsCertificateFailure(const base::Error& err) { return err.TypeName() == kCertificateType; }
// Recognised by its text, not by its type; an empty error is turned away before the texts are
// compared.
bool IsNoRows(const base::Error& err) { return err && err.text() == kNoRowsText; }
bool IsPoolClosed(const base::Error& err) { return err && err.text() == kPoolClosedText; }

TlsLoadReport RegisterTls(std::string, const TlsConfig&) { return {}; }
void DeregisterTls(std::string_view) {}
bool TlsRegistered(std::string_view) { return false; }
ConnectHook SetConnectHook(ConnectHook) { return {}; }

Rows::Rows() = default;
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::Rows(std::unique_ptr<detail::Stream> s) : s_(std::move(s)) {}
// A caller's loop ends before its first row, and Err then reports no failure. A failed query has
// to be noticed from its Result or Row instead.
bool Rows::Next() { return false; }
base::Error Rows::Err() const { return base::Error(); }
void Rows::Close() {}
// The return type is a reference, so the empty list must outlive the call; hence the static.
const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return none;
}
bool Rows::IsNull(size_t) const { return true; }
std::string_view Rows::Text(size_t) const { return {}; }
base::Error Rows::BeginScan(size_t) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::string*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::optional<std::string>*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, int64_t*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::optional<int64_t>*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, int*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::optional<int>*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, uint64_t*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::optional<uint64_t>*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, double*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::optional<double>*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, bool*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::optional<bool>*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, base::WallTime*) const { return Todo(); }
base::Error Rows::ScanInto(size_t, std::optional<base::WallTime>*) const { return Todo(); }
// Built from the same constant that IsNoRows compares with; changing the text in one place only
// would break the match.
base::Error Row::NoRows() { return base::Error(std::string(kNoRowsText)); }

// Must be complete before the members below, because destroying a Tx destroys the State it owns.
struct Tx::State {};
Tx::Tx() = default;
Tx::~Tx() = default;
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::Tx(std::unique_ptr<State> s) : s_(std::move(s)) {}
base::Result<Rows> Tx::Query(std::string_view, const Args&) { return Todo(); }
base::Result<ExecResult> Tx::Exec(std::string_view, const Args&) { return Todo(); }
// Row is not wrapped in a Result, so the error travels inside it, next to an empty Rows.
Row Tx::QueryRow(std::string_view, const Args&) { return Row(Rows(), Todo()); }
base::Error Tx::Commit() { return Todo(); }
base::Error Tx::Rollback() { return Todo(); }
base::Error Tx::End(std::string_view) { return Todo(); }

Pool::Pool() = default;
Pool::~Pool() = default;
Pool::Pool(const Pool&) = default;
Pool& Pool::operator=(const Pool&) = default;
Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&&) noexcept = default;
Pool::Pool(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
// Succeeds for whatever record it is given: it neither validates nor connects. The failure shows
// at the first operation, such as Ping or Begin.
base::Result<Pool> Pool::Open(ConnectionRecord record) {
  auto core = std::make_shared<detail::Core>();
  core->record = std::move(record);
  return Pool(core);
}
// A default-constructed or moved-from pool has no core and gets the static empty record. Otherwise
// the reference lives as long as some copy of the pool holds the core.
const ConnectionRecord& Pool::record() const {
  static const ConnectionRecord none;
  return core_ ? core_->record : none;
}
void Pool::SetMaxOpen(int) {}
void Pool::SetMaxIdle(int) {}
PoolStats Pool::Stats() const { return {}; }
base::Error Pool::Ping() { return Todo(); }
base::Result<Rows> Pool::Query(std::string_view, const Args&) { return Todo(); }
base::Result<ExecResult> Pool::Exec(std::string_view, const Args&) { return Todo(); }
Row Pool::QueryRow(std::string_view, const Args&) { return Row(Rows(), Todo()); }
base::Result<Tx> Pool::Begin() { return Todo(); }
void Pool::Close() {}

}  // namespace zq::platform::mysql
