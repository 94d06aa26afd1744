// The SQL connection pool over libmariadb.
//
//   auto pool = mysql::Pool::Open(record);       // checks the record; connects lazily
//   if (!pool.ok()) return pool.error();
//   pool->SetMaxOpen(10); pool->SetMaxIdle(10);
//   auto n = pool->Exec("SET GLOBAL x = ?", {1});
//   auto tx = pool->Begin();                      // pinned to one connection
//   ...
//   pool->Close();
//
// A Pool is a handle: copies share one pool, which closes its connections
// when Close is called or when the last handle and everything made from it
// (rows, transactions) are gone. The pool is safe from any
// thread; a Rows, Row or Tx is used by one thread at a time.
//
// Connections: made on demand, at most max-open at once (0: no limit); a
// caller over the limit waits until one comes back, and Close wakes it with
// IsPoolClosed. Up to max-idle (2 until set) finished connections are kept
// for reuse. An idle connection the server closed (KILL, wait_timeout, a
// restart) is found when it is taken and replaced by a new one. A statement
// that still fails as the first on a reused connection with 2006 (it was not
// sent) or, for queries only, 2013 (an update may have run) goes once more
// on another connection.
//
// Every connection: local-infile, multiple statements and reconnect off; the
// password methods native, SHA-256, caching SHA-2, clear-text and old only,
// as the record allows; the record's socket settings and server variables;
// utf8mb4. Each physical connect runs the connect hook (connect_hook.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/errors.h"
#include "platform/mysql/record.h"
#include "platform/mysql/rows.h"

namespace zq::platform::mysql {

namespace detail {
class Core;
class Conn;
}

struct PoolStats {
  int max_open = 0;
  int open = 0;      // connections that exist, in use or idle
  int in_use = 0;
  int idle = 0;
  uint64_t waits = 0;      // calls that had to wait for a connection
  uint64_t connects = 0;   // physical connects that succeeded
  uint64_t replaced = 0;   // reused connections found dead and replaced
};

// A transaction on one connection, from Begin to Commit or Rollback. One
// still open when it goes is rolled back; one whose pool was closed is
// rolled back at its next statement, which fails with IsPoolClosed. A
// connection whose commit or rollback failed is dropped, never reused.
class Tx {
 public:
  Tx();
  ~Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // A statement closes the rows of the previous one first.
  base::Result<Rows> Query(std::string_view sql, const Args& args = {});
  base::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {});
  // Both end the transaction and give the connection back; a second call
  // fails with "sql: transaction has already been committed or rolled back".
  base::Error Commit();
  base::Error Rollback();

 private:
  friend class Pool;
  struct State;
  explicit Tx(std::unique_ptr<State> s);
  // Checks that the transaction is open, then sends the statement.
  base::Result<detail::Conn*> Send(std::string_view sql, const Args& args);
  base::Error End(std::string_view statement);
  std::unique_ptr<State> s_;
};

class Pool {
 public:
  Pool();  // no pool: every call fails with IsPoolClosed
  ~Pool();
  Pool(const Pool&);
  Pool& operator=(const Pool&);
  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;

  // A pool for the record, without connecting. Fails when the record does not
  // validate (record.h's Validate).
  static base::Result<Pool> Open(ConnectionRecord record);

  const ConnectionRecord& record() const;

  // Limits; safe at any time. Max idle above max open is cut to it.
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  PoolStats Stats() const;

  // Connects when no idle connection is there, then asks the server.
  base::Error Ping();
  base::Result<Rows> Query(std::string_view sql, const Args& args = {});
  base::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {});
  // START TRANSACTION on a connection that stays with the Tx.
  base::Result<Tx> Begin();

  // Closes the idle connections, wakes every waiter and makes later calls
  // fail; connections still held by rows or transactions close when given
  // back. Idempotent.
  void Close();

 private:
  explicit Pool(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace zq::platform::mysql
