/*
 * Makes a throwaway certificate authority with OpenSSL and serves HTTP or HTTPS on loopback with
 * it. TestCA signs a server certificate with a fresh CA key and writes the PEM files; HttpsServer
 * loads them by path, so the TestCA must exist while the server is constructed. Handlers are
 * registered before Start(), which binds a port, and Url() is useful only after that. Setup steps
 * that are checked throw std::runtime_error.
 */
#include "tests/fakes/https/https.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

namespace zq::tests::fakes::https {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "key generation");
  return k;
}

// The context gives OpenSSL the certificates that values such as "hash" are computed from.
// X509_add_ext stores a copy, so the extension made here is still ours to free.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert c(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, which makes it the self-signed root.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is taken from the certificate's public key, so the key must be set before this.
    AddExt(c.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the address they connect to against these names, so the loopback forms must be
    // listed here.
    AddExt(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  Check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return c;
}

std::string CertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data still belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a password.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), name, nullptr, ca_key.get(), 1, true);
  Key server_key = NewKey();
  // Serial 2 differs from the root's 1, as serials must be unique per issuer.
  Cert server = NewCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  ca_pem_ = CertPEM(ca.get());
  ca_path_ = dir_.Write("ca.pem", ca_pem_);
  cert_path_ = dir_.Write("server.pem", CertPEM(server.get()));
  key_path_ = dir_.Write("server.key", KeyPEM(server_key.get()));
}

HttpsServer::HttpsServer(const TestCA& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert_path().c_str(), ca.key_path().c_str())), tls_(true) {
  Check(server_->is_valid(), "server certificate not accepted by httplib");
}

HttpsServer::HttpsServer() : server_(std::make_unique<httplib::Server>()), tls_(false) {}

void HttpsServer::Start() {
  // Idle kept-alive connections hold a worker until this passes, also when
  // the server stops.
  server_->set_keep_alive_timeout(1);
  // Binding happens before the thread starts, so port_ is final once Start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  Check(port_ > 0, "cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpsServer::~HttpsServer() {
  server_->stop();
  // The thread is not joinable if Start() was never called.
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace zq::tests::fakes::https
