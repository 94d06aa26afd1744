// A fake AWS on loopback for tests: the Systems Manager JSON API (only
// GetParametersByPath), the EC2 instance metadata service (IMDSv2 only) and a
// container credentials endpoint, on one HTTP server.
//
//   FakeAws aws;                                  // listens on 127.0.0.1:<free port>
//   aws.AcceptKeys({"AKID", "secret", ""});
//   aws.PutParameter("/zq/prod/api-token", "t0k");
//   setenv("AWS_ENDPOINT_URL_SSM", aws.Url().c_str(), 1);
//
// Every SSM request must carry a valid Signature Version 4 for the accepted
// keys; a bad one is answered like the service does (status 400,
// InvalidSignatureException) and recorded. Handlers run on the server's
// threads; every method here is safe from any thread.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::tests::fakes::aws {

struct FakeKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

struct SsmCall {
  std::string path;
  std::string next_token;
  bool recursive = false;
  bool with_decryption = false;
  bool signature_ok = false;
  std::string region;  // of the credential scope
};

class FakeAws {
 public:
  FakeAws();
  ~FakeAws();
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"

  // ---- Parameter store ----
  void AcceptKeys(FakeKeys keys);
  // The region the credential scope must name; empty accepts any.
  void ExpectRegion(std::string region);
  void PutParameter(std::string name, std::string value);
  void SetPageSize(size_t n);
  // Replies carry these next-page tokens in turn, whatever token was sent;
  // reply k holds the k-th page of parameters. Past the end: no token.
  void SetTokenScript(std::vector<std::string> tokens);
  // The next `times` SSM requests fail with the status and error type.
  void FailNext(int status, std::string type, std::string message, int times = 1);
  // The next SSM reply has status 200 and an empty body.
  void ReplyEmptyOnce();
  std::vector<SsmCall> SsmCalls() const;

  // ---- Instance metadata ----
  void SetInstanceRole(std::string role, FakeKeys keys, std::string expiration);
  void SetInstanceRegion(std::string region);
  int ImdsTokenRequests() const;
  int ImdsRequestsWithoutToken() const;

  // ---- Container credentials, served at ContainerPath() ----
  void SetContainerCredentials(std::string required_authorization, FakeKeys keys, std::string expiration);
  static std::string ContainerPath() { return "/container/credentials"; }
  int ContainerRequests() const;

 private:
  void HandleSsm(const httplib::Request& req, httplib::Response& res);
  bool SignatureValid(const httplib::Request& req, std::string& region, std::string& why);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  FakeKeys keys_;
  std::string expect_region_;
  std::map<std::string, std::string> params_;
  size_t page_size_ = 10;
  std::vector<std::string> token_script_;
  bool scripted_ = false;
  int fail_times_ = 0;
  int fail_status_ = 0;
  std::string fail_type_, fail_message_;
  bool empty_once_ = false;
  std::vector<SsmCall> calls_;
  std::string role_;
  FakeKeys role_keys_;
  std::string role_expiration_;
  std::string instance_region_;
  std::vector<std::string> imds_tokens_;
  int imds_token_requests_ = 0;
  int imds_without_token_ = 0;
  std::string container_auth_;
  FakeKeys container_keys_;
  std::string container_expiration_;
  int container_requests_ = 0;
};

}  // namespace zq::tests::fakes::aws
