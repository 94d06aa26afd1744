// The errors of the MySQL layer, told apart by kind and type name so callers
// never match library texts:
//
//   server      kind kServer, code() the server's error number, text
//               "Error 1045 (28000): Access denied for user ..."
//   network     kind kNetwork, text "dial tcp 10.0.0.5:3306: connect: connection refused"
//               or "dial tcp: lookup db.example: no such host" (IsNameResolution()),
//               cause() the part after the address ("connect: connection refused")
//   no TLS      IsNoTls(): TLS was asked for and the server does not offer it
//   certificate IsCertificateFailure(): the server's certificate did not verify;
//               the text contains "x509"
//   other       kind kOther, type "mysql.ClientError", code() the client
//               library's number (2000-2999) when there is one
//
//   if (mysql::IsServerError(err, mysql::kErrAccessDenied)) { ... }
#pragma once

#include <string_view>

#include "base/errors.h"

namespace zq::platform::mysql {

// Server error numbers the agent reacts to.
inline constexpr int kErrTooManyConnections = 1040;
inline constexpr int kErrDbAccessDenied = 1044;
inline constexpr int kErrAccessDenied = 1045;
inline constexpr int kErrBadDb = 1049;
inline constexpr int kErrTooManyUserConnections = 1203;
inline constexpr int kErrSpecificAccessDenied = 1227;
inline constexpr int kErrOptionPreventsStatement = 1290;  // e.g. --skip-grant-tables
inline constexpr int kErrCannotUser = 1396;
inline constexpr int kErrBadField = 1054;
inline constexpr int kErrParse = 1064;  // the server does not know the statement's syntax
inline constexpr int kErrUnknownTable = 1109;
inline constexpr int kErrTableAccessDenied = 1142;
inline constexpr int kErrNoSuchTable = 1146;
inline constexpr int kErrLockWaitTimeout = 1205;
inline constexpr int kErrNotSupportedYet = 1235;
inline constexpr int kErrUnknownStorageEngine = 1286;
inline constexpr int kErrViewNoExplain = 1345;
inline constexpr int kErrUnknownExplainFormat = 1791;
inline constexpr int kErrShowCompatibility = 3167;  // MySQL 5.7 with show_compatibility_56 off

// Client error numbers of a connection that broke.
inline constexpr int kErrServerGone = 2006;
inline constexpr int kErrServerLost = 2013;

// Type names as log lines show them ("%T").
inline constexpr std::string_view kServerErrorType = "mysql.MySQLError";
inline constexpr std::string_view kNoTlsType = "mysql.NoTLSError";
inline constexpr std::string_view kCertificateType = "x509.CertificateError";
inline constexpr std::string_view kClientErrorType = "mysql.ClientError";

// The texts of the fixed errors.
inline constexpr std::string_view kNoTlsText = "TLS requested but server does not support TLS";
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";
inline constexpr std::string_view kPoolClosedText = "sql: database is closed";

bool IsServerError(const base::Error& err, int number);
inline bool IsServerError(const base::Error& err) { return err.kind() == base::ErrorKind::kServer; }
bool IsNoTls(const base::Error& err);
bool IsCertificateFailure(const base::Error& err);
// QueryRow found no row.
bool IsNoRows(const base::Error& err);
// The pool was closed before or while the call waited.
bool IsPoolClosed(const base::Error& err);
// The connection broke under the statement (the server went away or the
// link was lost), after the pool's one retry on another connection.
bool IsBrokenConnection(const base::Error& err);

}  // namespace zq::platform::mysql
