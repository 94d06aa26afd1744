/*
 * Keeps TLS configurations in a map by name, behind one mutex. Registration tries the PEM files
 * first, drops a client pair that fails, marks a CA file that yields no certificate, and then
 * stores the entry. Lookups hand out copies, so replacing or removing an entry does not disturb a
 * caller that already has one.
 */
#include "platform/mysql/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/mysql/internal.h"

namespace zq::platform::mysql {
namespace {

// Guards the map returned by Registry(), which does not lock by itself: take this before calling
// it.
std::mutex registry_mu;
// std::less<> lets find() take a string_view without building a std::string.
std::map<std::string, detail::TlsEntry, std::less<>>& Registry() {
  static std::map<std::string, detail::TlsEntry, std::less<>> r;
  return r;
}

// Reports the oldest queued error and drops the rest, so that a later failure on this thread does
// not pick up a stale reason.
std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct File {
  FILE* f = nullptr;
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

base::Error OpenError(const std::string& path) { return base::Error("open " + path + ": " + detail::ErrnoText(errno)); }

// Returns an empty error when the pair matches. EVP_PKEY_free accepts null, so a key that failed
// to load shares the cleanup at the end.
base::Error CheckKeyPair(const std::string& cert_path, const std::string& key_path) {
  File cf(cert_path);
  if (!cf.f) return OpenError(cert_path);
  X509* cert = PEM_read_X509(cf.f, nullptr, nullptr, nullptr);
  if (!cert) return base::Error("tls: failed to read the certificate in " + cert_path + ": " + OpenSslReason());
  File kf(key_path);
  if (!kf.f) {
    X509_free(cert);
    return OpenError(key_path);
  }
  EVP_PKEY* key = PEM_read_PrivateKey(kf.f, nullptr, nullptr, nullptr);
  base::Error err;
  if (!key) {
    err = base::Error("tls: failed to read the private key in " + key_path + ": " + OpenSslReason());
  } else if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    err = base::Error("tls: private key does not match public key");
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  return err;
}

// The number of certificates in a PEM file, or an error when it cannot be read.
base::Result<int> CountCertificates(const std::string& path) {
  File f(path);
  if (!f.f) return OpenError(path);
  int n = 0;
  while (X509* c = PEM_read_X509(f.f, nullptr, nullptr, nullptr)) {
    X509_free(c);
    ++n;
  }
  // The read that ended the loop leaves an error queued, even at an ordinary end of file.
  ERR_clear_error();
  return n;
}

}  // namespace

TlsLoadReport RegisterTls(std::string name, const TlsConfig& config) {
  TlsLoadReport report;
  detail::TlsEntry e;
  e.config = config;
  // Neither path set means no client certificate and no error; just one set is an error.
  if (!config.cert_file.empty() || !config.key_file.empty()) {
    if (config.cert_file.empty() || config.key_file.empty()) {
      report.client_cert = base::Error("tls: a client certificate needs both its certificate and its key file");
    } else {
      report.client_cert = CheckKeyPair(config.cert_file, config.key_file);
    }
    // Both paths are cleared together, so the stored entry never holds half a pair.
    if (report.client_cert) {
      e.config.cert_file.clear();
      e.config.key_file.clear();
    }
  }
  if (!config.ca_file.empty()) {
    auto n = CountCertificates(config.ca_file);
    if (!n.ok()) {
      report.ca_read = n.error();
    } else if (*n == 0) {
      report.ca_no_certificates = true;
    }
    // Kept apart from an empty ca_file, which selects the system's roots: an unusable file must
    // not fall back to them.
    e.no_roots = !n.ok() || *n == 0;
  }
  // Locked only now, so reading files does not hold up lookups.
  std::lock_guard<std::mutex> lock(registry_mu);
  Registry()[std::move(name)] = std::move(e);
  return report;
}

void DeregisterTls(std::string_view name) {
  std::lock_guard<std::mutex> lock(registry_mu);
  auto it = Registry().find(name);
  if (it != Registry().end()) Registry().erase(it);
}

bool TlsRegistered(std::string_view name) {
  // Answered before the map, so DeregisterTls cannot remove it.
  if (name == kSkipVerify) return true;
  std::lock_guard<std::mutex> lock(registry_mu);
  return Registry().find(name) != Registry().end();
}

namespace detail {

std::optional<TlsEntry> FindTls(std::string_view name) {
  if (name == kSkipVerify) {
    TlsEntry e;
    e.config.verify = false;
    return e;
  }
  std::lock_guard<std::mutex> lock(registry_mu);
  auto it = Registry().find(name);
  if (it == Registry().end()) return std::nullopt;
  return it->second;
}

}  // namespace detail
}  // namespace zq::platform::mysql
