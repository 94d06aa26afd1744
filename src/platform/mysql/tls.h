// The process-wide TLS registry: configurations under a name that connection
// records refer to (`ConnectionRecord::tls`). "skip-verify" is built in:
// TLS without checking the server's certificate.
//
//   mysql::TlsConfig c{.ca_file = ca, .cert_file = crt, .key_file = key};
//   mysql::TlsLoadReport rep = mysql::RegisterTls("zqssl", c);
//   if (rep.client_cert) log(...);   // registered anyway, without the client certificate
//
// The files are read at registration: a broken file shows there, not at the
// first connect. A registration replaces the one of the same name for the
// connections made after it. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::platform::mysql {

inline constexpr std::string_view kSkipVerify = "skip-verify";

struct TlsConfig {
  // PEM root certificates; empty: the system's roots.
  std::string ca_file{};
  // PEM client certificate and its key; both or neither.
  std::string cert_file{};
  std::string key_file{};
  // Check the server's certificate chain and its name (the record's host).
  bool verify = true;
};

// What could not be used of a configuration. The configuration is registered
// in every case: without the client certificate when `client_cert` is set;
// with no usable root at all when `ca_read` or `ca_no_certificates` is set,
// so verified connections then fail with a certificate error.
struct TlsLoadReport {
  base::Error client_cert{};       // the pair did not load or does not match
  base::Error ca_read{};           // the CA file could not be read
  bool ca_no_certificates = false; // the CA file held no certificate
};

TlsLoadReport RegisterTls(std::string name, const TlsConfig& config);
// Removes a configuration; records naming it then fail to open. The
// built-in "skip-verify" stays.
void DeregisterTls(std::string_view name);
bool TlsRegistered(std::string_view name);

}  // namespace zq::platform::mysql
