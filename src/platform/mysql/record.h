// What a pool connects to and how: a connection record, built field by field
// and never spliced into or parsed out of a connection string, so every byte
// of the user, password and database reaches the server as it is.
//
//   mysql::ConnectionRecord r;
//   r.host = "10.0.0.5"; r.port = 3306; r.user = "kavrimot"; r.password = pass;
//   r.tls = std::string(mysql::kSkipVerify);
//   r.variables = {{"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "300"}};
//   log(r.LogForm());   // kavrimot:****@tcp(10.0.0.5:3306)/?...&tls=skip-verify
//
// A record is a plain value; copy it freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace zq::platform::mysql {

// When the clear-text password method may answer a server's request for it.
enum class Cleartext : uint8_t {
  kRefused,          // never
  // Only where nobody between us and the server can read it: a unix socket,
  // TCP to an address of the loopback, or TLS whose server certificate was
  // verified. Elsewhere the request fails before the password leaves.
  kSecureTransport,
  kAlways,           // on any transport: an explicit choice of the user
};

// The socket settings of every physical connection.
struct SocketSettings {
  base::Duration connect_timeout = std::chrono::seconds(60);  // name resolution not included
  base::Duration read_timeout = std::chrono::seconds(80);     // whole seconds, at least 1
  base::Duration write_timeout = std::chrono::seconds(80);
  base::Duration keep_alive = std::chrono::seconds(45);       // idle time and interval; 0: off
  // SO_LINGER on TCP sockets: unset leaves the system's default; 0 resets the
  // connection on close.
  std::optional<base::Duration> linger{};
};

// A server variable set on every new connection, before the pool hands it
// out. Names are letters, digits, '_' and '.' (e.g. "sql_notes",
// "session.wait_timeout"). A value is written as it is when `quoted` is false
// and it is a number or a bare word (letters, digits, '_', '.', '-', '+'
// only); with `quoted` it is sent as an escaped text literal. Anything else
// makes the pool's Open fail, so no variable can carry SQL of its own.
struct ServerVariable {
  std::string name;
  std::string value;
  bool quoted = false;

  bool operator==(const ServerVariable&) const = default;
};

struct ConnectionRecord {
  // A unix socket when set (an empty path too, which fails at connect time),
  // else TCP to host and port.
  std::optional<std::string> unix_socket{};
  std::string host{};
  uint16_t port = 3306;

  std::string user{};
  std::string password{};
  std::string database{};  // empty: no default database

  // Client settings.
  Cleartext cleartext = Cleartext::kRefused;
  bool allow_old_passwords = false;     // the old (pre-4.1) password method
  bool allow_native_passwords = true;   // mysql_native_password
  bool parse_time = false;              // date and time columns scan into base::WallTime (UTC)
  // "" plain; kSkipVerify (TLS without checking the server's certificate);
  // or the name of a configuration in the TLS registry (tls.h).
  std::string tls{};
  SocketSettings socket{};

  // Set in this order on every new connection (later entries of the same
  // name win, as the server applies them in turn).
  std::vector<ServerVariable> variables{};

  // True when the record is for a unix socket.
  bool IsUnix() const { return unix_socket.has_value(); }
  // "unix(/run/mysqld.sock)", "tcp(10.0.0.5:3306)", "tcp([::1]:3306)".
  std::string Address() const;
  // The record as a connection string for log lines, the password shown as
  // "****" ("***" when empty): "u:****@tcp(h:3306)/db?allowNativePasswords=true&...".
  // Never parse it back.
  std::string LogForm() const;
  // Also the log form, so the formatting verbs never print the password.
  std::string String() const { return LogForm(); }

  // Sets `variables[name]` (replacing an earlier entry of that name in place,
  // else appending).
  void SetVariable(std::string name, std::string value, bool quoted = false);
};

// Checks what Open checks: no NUL byte in a text field, valid variable names
// and values, a known TLS name. Connect-time problems are not found here.
base::Error Validate(const ConnectionRecord& record);

}  // namespace zq::platform::mysql
