/*
 * Lends database connections to callers and runs statements and transactions on them. Core holds
 * the idle connections and the counters under one mutex; Acquire wraps a connection in a Lease,
 * and the Lease gives it back through Core::Release when it goes. Pool::Query ties the lease to
 * the stream of rows, Exec drops it on return, and a Tx keeps it until End. Connecting and closing
 * happen outside the mutex, so a slow server does not hold up other callers.
 */
#include "platform/mysql/pool.h"

#include <condition_variable>
#include <mutex>

#include "platform/mysql/errors.h"
#include "platform/mysql/internal.h"

namespace zq::platform::mysql {
namespace detail {

base::Error PoolClosed() { return base::Error(std::string(kPoolClosedText)); }

class Lease;

// Acquire calls shared_from_this, so a Core has to be owned by a shared_ptr, as Pool::Open
// arranges. Each lease holds a reference, so the destructor runs only after the leased connections
// have come back.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(ConnectionRecord r) : record(std::move(r)) {}
  ~Core() { Close(); }

  base::Result<std::unique_ptr<Lease>> Acquire();
  void Release(std::unique_ptr<Conn> c);
  void Close();
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  PoolStats Stats() const;

  const ConnectionRecord record;

 private:
  // Drops idle connections over the limit; the caller closes them unlocked.
  std::vector<std::unique_ptr<Conn>> TrimLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int max_open_ = 0;
  int max_idle_ = 2;
  int open_ = 0;    // idle, in use, or being connected
  int in_use_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;  // the last given back is taken first
  uint64_t waits_ = 0, connects_ = 0, replaced_ = 0;
};

// A connection taken from the pool, given back when the lease goes.
class Lease {
 public:
  Lease(std::shared_ptr<Core> core, std::unique_ptr<Conn> conn) : core_(std::move(core)), conn_(std::move(conn)) {}
  ~Lease() { Release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Conn* conn() const { return conn_.get(); }
  Core& core() const { return *core_; }
  void Release() {
    if (conn_) core_->Release(std::move(conn_));
  }

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<Conn> conn_;
};

// After a dead connection or a wake-up the loop starts again from the closed_ check, since
// anything may have changed while the mutex was free. The idle list is tried first, then a new
// connection, then waiting. With max_open_ 3 and open_ 3, two in use and one idle, the idle one is
// taken; with none idle the caller waits.
base::Result<std::unique_ptr<Lease>> Core::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return PoolClosed();
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      lock.unlock();
      if (c->LooksAlive()) {
        c->reused = true;
        return std::make_unique<Lease>(shared_from_this(), std::move(c));
      }
      c.reset();  // the server closed it while it was idle
      // open_ has counted the dead connection until now, so no other caller could take its slot.
      // Lowering it under the lock and looping lets this caller fill the slot itself.
      lock.lock();
      --in_use_;
      --open_;
      ++replaced_;
      continue;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // The slot is claimed before the lock is released; otherwise two callers could both see
      // open_ below the limit and connect past it.
      ++open_;
      ++in_use_;
      lock.unlock();
      auto c = Conn::Open(record);
      lock.lock();
      if (!c.ok()) {
        --open_;
        --in_use_;
        // A waiter may have been held back by this slot, and no connection will come back from
        // here to wake it.
        cv_.notify_one();
        return c.error();
      }
      ++connects_;
      lock.unlock();
      return std::make_unique<Lease>(shared_from_this(), std::move(*c));
    }
    if (!waited) ++waits_;
    waited = true;
    cv_.wait(lock);
  }
}

void Core::Release(std::unique_ptr<Conn> c) {
  // Declared outside the lock's scope so that the connection closes after the mutex is free.
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
    // A max-idle above the limit on open connections is cut to it: max_idle_ 10 with max_open_ 3
    // keeps 3, while max_open_ 0 leaves 10.
    int max_idle = max_open_ > 0 ? std::min(max_idle_, max_open_) : max_idle_;
    // A connection with active rows may still have unread data, which would get in the way of the
    // next statement, so it is closed like a broken one.
    if (closed_ || c->broken() || c->active || static_cast<int>(idle_.size()) >= max_idle) {
      --open_;
      drop.push_back(std::move(c));
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }
}

void Core::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    drop = std::move(idle_);
    idle_.clear();
    open_ -= static_cast<int>(drop.size());
    cv_.notify_all();
  }
}

std::vector<std::unique_ptr<Conn>> Core::TrimLocked() {
  std::vector<std::unique_ptr<Conn>> drop;
  int max_idle = max_open_ > 0 ? std::min(max_idle_, max_open_) : max_idle_;
  while (static_cast<int>(idle_.size()) > std::max(max_idle, 0)) {
    // The front was given back longest ago, so trimming keeps the most recently used connections.
    drop.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
  return drop;
}

void Core::SetMaxOpen(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard<std::mutex> lock(mu_);
  max_open_ = n;
  drop = TrimLocked();
  // A raised limit may let several waiters connect, so all are woken.
  cv_.notify_all();
}

void Core::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard<std::mutex> lock(mu_);
  max_idle_ = n;
  drop = TrimLocked();
}

PoolStats Core::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  PoolStats s;
  s.max_open = max_open_;
  s.open = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  s.waits = waits_;
  s.connects = connects_;
  s.replaced = replaced_;
  return s;
}

namespace {

// Whether a statement that failed on a reused connection may go once more.
bool SendAgain(const Conn& c, const base::Error& err, bool query) {
  if (!c.reused || err.kind() == base::ErrorKind::kServer) return false;
  return err.code() == kErrServerGone || (query && err.code() == kErrServerLost);
}

// Takes a connection and sends the statement, once more on another
// connection when a reused one turns out dead.
base::Result<std::unique_ptr<Lease>> SendOnPool(Core& core, std::string_view sql, const Args& args, bool query) {
  for (int attempt = 0;; ++attempt) {
    auto lease = core.Acquire();
    if (!lease.ok()) return lease.error();
    base::Error err = (*lease)->conn()->Send(sql, args);
    if (!err) return std::move(*lease);
    // Going round again lets the lease go first, and Core::Release drops the broken connection,
    // which frees its slot for the second Acquire. With max_open_ 1 the retry would otherwise wait
    // for its own connection.
    if (attempt == 0 && SendAgain(*(*lease)->conn(), err, query)) continue;
    return err;
  }
}

}  // namespace

}  // namespace detail

using detail::Core;
using detail::Lease;
using detail::PoolClosed;

// ---- Pool ----------------------------------------------------------------------

Pool::Pool() = default;
Pool::~Pool() = default;
Pool::Pool(const Pool&) = default;
Pool& Pool::operator=(const Pool&) = default;
Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&&) noexcept = default;
Pool::Pool(std::shared_ptr<Core> core) : core_(std::move(core)) {}

base::Result<Pool> Pool::Open(ConnectionRecord record) {
  if (auto err = Validate(record)) return err;
  return Pool(std::make_shared<Core>(std::move(record)));
}

const ConnectionRecord& Pool::record() const {
  static const ConnectionRecord none;
  return core_ ? core_->record : none;
}

void Pool::SetMaxOpen(int n) {
  if (core_) core_->SetMaxOpen(n);
}
void Pool::SetMaxIdle(int n) {
  if (core_) core_->SetMaxIdle(n);
}
PoolStats Pool::Stats() const { return core_ ? core_->Stats() : PoolStats{}; }

base::Error Pool::Ping() {
  if (!core_) return PoolClosed();
  auto lease = core_->Acquire();
  if (!lease.ok()) return lease.error();
  MYSQL* h = (*lease)->conn()->handle();
  if (mysql_ping(h) != 0) {
    base::Error err = detail::HandleError(h);
    (*lease)->conn()->MarkBroken();
    return err;
  }
  return base::Error();
}

base::Result<Rows> Pool::Query(std::string_view sql, const Args& args) {
  if (!core_) return PoolClosed();
  auto lease = detail::SendOnPool(*core_, sql, args, true);
  if (!lease.ok()) return lease.error();
  auto s = (*lease)->conn()->StartRows(core_->record.parse_time);
  if (!s.ok()) return s.error();
  if (!*s) return Rows();
  // std::function needs a copyable target, so the unique_ptr becomes a shared_ptr that the
  // callback can capture. The callback keeps the connection leased until the stream lets go of it.
  std::shared_ptr<Lease> held(std::move(*lease));
  (*s)->on_close = [held] { held->Release(); };
  return Rows(std::move(*s));
}

base::Result<ExecResult> Pool::Exec(std::string_view sql, const Args& args) {
  if (!core_) return PoolClosed();
  auto lease = detail::SendOnPool(*core_, sql, args, false);
  if (!lease.ok()) return lease.error();
  return (*lease)->conn()->FinishExec();
}

Row Pool::QueryRow(std::string_view sql, const Args& args) {
  auto r = Query(sql, args);
  if (!r.ok()) return Row(Rows(), r.error());
  return Row(std::move(*r), base::Error());
}

// ---- Tx ------------------------------------------------------------------------

struct Tx::State {
  std::unique_ptr<Lease> lease;
  bool parse_time = false;
};

namespace {
base::Error TxDone() { return base::Error("sql: transaction has already been committed or rolled back"); }
}  // namespace

base::Result<Tx> Pool::Begin() {
  if (!core_) return PoolClosed();
  auto lease = detail::SendOnPool(*core_, "START TRANSACTION", {}, false);
  if (!lease.ok()) return lease.error();
  auto done = (*lease)->conn()->FinishExec();
  if (!done.ok()) return done.error();
  auto s = std::make_unique<Tx::State>();
  s->lease = std::move(*lease);
  s->parse_time = core_->record.parse_time;
  return Tx(std::move(s));
}

void Pool::Close() {
  if (core_) core_->Close();
}

Tx::Tx() = default;
Tx::Tx(std::unique_ptr<State> s) : s_(std::move(s)) {}
Tx::~Tx() {
  if (s_ && s_->lease) End("ROLLBACK");
}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The transaction being replaced is ended first; overwriting s_ alone would hand back its
    // connection with the transaction still open.
    if (s_ && s_->lease) End("ROLLBACK");
    s_ = std::move(o.s_);
  }
  return *this;
}

base::Result<detail::Conn*> Tx::Send(std::string_view sql, const Args& args) {
  if (!s_ || !s_->lease) return TxDone();
  if (s_->lease->core().closed()) {
    // End empties the lease, so a later Commit or Rollback reports that the transaction is over.
    // The caller gets PoolClosed whatever the rollback itself returned.
    End("ROLLBACK");
    return PoolClosed();
  }
  detail::Conn* c = s_->lease->conn();
  if (auto err = c->Send(sql, args)) return err;
  return c;
}

base::Result<Rows> Tx::Query(std::string_view sql, const Args& args) {
  auto c = Send(sql, args);
  if (!c.ok()) return c.error();
  auto s = (*c)->StartRows(s_->parse_time);
  if (!s.ok()) return s.error();
  if (!*s) return Rows();
  return Rows(std::move(*s));
}

base::Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  auto c = Send(sql, args);
  if (!c.ok()) return c.error();
  return (*c)->FinishExec();
}

Row Tx::QueryRow(std::string_view sql, const Args& args) {
  auto r = Query(sql, args);
  if (!r.ok()) return Row(Rows(), r.error());
  return Row(std::move(*r), base::Error());
}

base::Error Tx::Commit() { return End("COMMIT"); }
base::Error Tx::Rollback() { return End("ROLLBACK"); }

base::Error Tx::End(std::string_view statement) {
  if (!s_ || !s_->lease) return TxDone();
  // Taking the lease out of the state first makes the transaction over whatever the server
  // answers, so a second End gets TxDone. The connection goes back when this local lease is
  // destroyed, which is after the MarkBroken below.
  std::unique_ptr<Lease> lease = std::move(s_->lease);
  detail::Conn* c = lease->conn();
  base::Error err = c->Send(statement, {});
  if (!err) {
    auto r = c->FinishExec();
    err = r.error();
  }
  // A connection whose transaction may still be open never goes back.
  if (err) c->MarkBroken();
  return err;
}

}  // namespace zq::platform::mysql
