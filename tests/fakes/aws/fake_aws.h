// A fake AWS on loopback for tests: the Systems Manager JSON API (only
// GetParametersByPath), the RDS Query API (DescribeDBLogFiles and
// DownloadDBLogFilePortion over files on disk), the EC2 instance metadata
// service (IMDSv2 only) and a container credentials endpoint, on one HTTP
// server.
//
//   FakeAws aws;                                  // listens on 127.0.0.1:<free port>
//   aws.AcceptKeys({"AKID", "secret", ""});
//   aws.PutParameter("/zq/prod/api-token", "t0k");
//   setenv("AWS_ENDPOINT_URL_SSM", aws.Url().c_str(), 1);
//
// Every SSM and RDS request must carry a valid Signature Version 4 for the
// accepted keys, the service and the expected region; a bad one is answered
// like the service does (status 400, InvalidSignatureException or
// SignatureDoesNotMatch) and recorded.
//
// RDS log files are served from disk as they are at each request, by
// markers "<file id>:<byte offset>" ("0": the file's start). Without a
// marker a download gives the file's last NumberOfLines complete lines and a
// marker at its end; with one, up to NumberOfLines complete lines from it. A
// marker naming another file id (the file was rotated away) gives no data
// and the same marker back. Handlers run on the server's
// threads; every method here is safe from any thread.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/aws/shared_config.h"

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

struct QueryCall {
  std::string action;
  std::map<std::string, std::string> params;
  bool signature_ok = false;
  std::string region;
};

// One log file of the fake RDS instance.
struct RdsLogFile {
  std::string name;             // "slowquery/mysql-slowquery.log"
  std::string path;             // on disk; a missing file serves no data
  int64_t last_written_ms = 0;  // LastWritten as listed
  std::string id;               // the file id of its markers
};

class FakeAws {
 public:
  FakeAws();
  ~FakeAws();
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"

  // The environment of a client of this fake: the accepted keys, the
  // region, this fake as endpoint of SSM, RDS and the instance metadata, and
  // no shared files. Use with MapEnv.
  std::map<std::string, std::string> ClientEnv(const std::string& region) const;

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

  // ---- RDS (Query protocol) ----
  // The instance's log files, listed in this order (filtered by
  // FilenameContains and FileLastWritten).
  void SetRdsLogFiles(std::vector<RdsLogFile> files);
  // The next `times` requests of the action ("" any) fail with the status,
  // error code and message, in the <ErrorResponse> form.
  void FailNextQuery(std::string action, int status, std::string code, std::string message, int times = 1);
  // The next download's data is cut after `keep_bytes` bytes and ends with
  // the service's truncation notice; its marker stays where the whole
  // portion would have ended.
  void TruncateNextPortion(size_t keep_bytes);
  // The next reply of the action is this body, status 200.
  void ReplyRawOnce(std::string action, std::string body);
  std::vector<QueryCall> QueryCalls() const;
  size_t QueryCallCount(const std::string& action) const;

  // ---- Instance metadata ----
  // The identity document (JSON), its instanceId also served as the
  // meta-data "instance-id" unless SetMetadata gives that one.
  void SetInstanceIdentity(std::string document);
  // A meta-data entry by its path under /latest/meta-data/ ("iam/info").
  void SetMetadata(std::string path, std::string value);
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
  void HandleQuery(const httplib::Request& req, httplib::Response& res);
  void DescribeLogFiles(const QueryCall& call, httplib::Response& res);
  void DownloadPortion(const QueryCall& call, httplib::Response& res);
  bool SignatureValid(const httplib::Request& req, const std::string& service, std::string& region,
                      std::string& why);
  bool MetadataTokenValid(const httplib::Request& req, httplib::Response& res);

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
  std::vector<RdsLogFile> rds_files_;
  std::string query_fail_action_;
  int query_fail_times_ = 0;
  int query_fail_status_ = 0;
  std::string query_fail_code_, query_fail_message_;
  size_t truncate_keep_ = 0;
  bool truncate_next_ = false;
  std::string raw_action_, raw_body_;
  bool raw_once_ = false;
  std::vector<QueryCall> query_calls_;
  std::string identity_;
  std::string identity_instance_id_;
  std::map<std::string, std::string> metadata_;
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

// An environment of the given variables only.
platform::aws::Getenv MapEnv(std::map<std::string, std::string> vars);

}  // namespace zq::tests::fakes::aws
