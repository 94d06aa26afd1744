// The pieces of the MySQL layer its own files share: one physical
// connection, the stream of rows reading from it, and the registry and hook
// look-ups. Not for use outside src/platform/mysql.
#pragma once

#include <mysql.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/mysql/connect_hook.h"
#include "platform/mysql/record.h"
#include "platform/mysql/rows.h"
#include "platform/mysql/tls.h"

namespace zq::platform::mysql::detail {

struct TlsEntry {
  TlsConfig config;
  bool no_roots = false;  // a CA file was named and gave no certificate
};
std::optional<TlsEntry> FindTls(std::string_view name);
ConnectHook CurrentConnectHook();

// strerror as the rest of an error sentence: "connection refused".
std::string ErrnoText(int code);

// The error of the last call on a handle, in the layer's kinds.
base::Error HandleError(MYSQL* h);

// The statement with its arguments in place of the '?' outside quotes and
// comments, escaped for the connection.
base::Result<std::string> Interpolate(MYSQL* h, std::string_view sql, const Args& args);

class Stream;

// One physical connection. Used by one thread at a time: the pool hands it
// to one caller, who gives it back.
class Conn {
 public:
  // Connects as the record says, through the connect hook.
  static base::Result<std::unique_ptr<Conn>> Open(const ConnectionRecord& record);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes the rows still reading, then sends the statement. A failure from
  // the client library (2000 and up) marks the connection broken.
  base::Error Send(std::string_view sql, const Args& args);
  // After Send: the rows of the statement (none when it gave no result set).
  base::Result<std::unique_ptr<Stream>> StartRows(bool parse_time);
  // After Send: the counts of a statement; any result set is discarded.
  base::Result<ExecResult> FinishExec();
  // True when an idle connection shows nothing to read: the server has not
  // closed it.
  bool LooksAlive() const;

  MYSQL* handle() { return h_; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // Rows reading from this connection, or none.
  Stream* active = nullptr;
  // Whether the connection came from the idle list (a statement that fails
  // on it may be sent again once).
  bool reused = false;

 private:
  explicit Conn(MYSQL* h) : h_(h) {}
  base::Error Fail();  // the handle's error, marking the connection broken when it is the client's

  MYSQL* h_;
  bool broken_ = false;
};

// The rows of one statement as they arrive (mysql_use_result).
class Stream {
 public:
  Stream(Conn* conn, MYSQL_RES* res, bool parse_time);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool Next();
  // Reads and discards what is left, then lets go of the connection.
  void Close();

  Conn* conn = nullptr;  // none once closed
  MYSQL_RES* res = nullptr;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  std::vector<std::string> columns;
  std::vector<enum_field_types> types;
  bool parse_time = false;
  base::Error err;
  // Run once when the stream lets go of its connection (the pool's lease).
  std::function<void()> on_close;
};

}  // namespace zq::platform::mysql::detail
