// A fake AWS on loopback for tests: the Systems Manager JSON API (only
// GetParametersByPath), the RDS Query API (DescribeDBLogFiles and
// DownloadDBLogFilePortion over files on disk, DescribeDBInstances,
// DescribeDBClusters, ListTagsForResource), CloudWatch (ListMetrics,
// GetMetricStatistics), CloudWatch Logs (GetLogEvents), EC2 DescribeTags,
// STS GetCallerIdentity, the EC2 instance metadata service (IMDSv2 only)
// and a container credentials endpoint, on one HTTP server.
//
//   FakeAws aws;                                  // listens on 127.0.0.1:<free port>
//   aws.AcceptKeys({"AKID", "secret", ""});
//   aws.PutParameter("/zq/prod/api-token", "t0k");
//   setenv("AWS_ENDPOINT_URL_SSM", aws.Url().c_str(), 1);
//
// Query requests are told apart by their Version (each service's API
// version), JSON ones by their X-Amz-Target. Every SSM, Logs and Query
// request must carry a valid Signature Version 4 for the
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

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/aws/cloudwatch.h"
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

struct FakeDbInstance {
  std::string id;
  std::string instance_class;  // empty: no DBInstanceClass member
  std::string engine = "mysql";
  std::string engine_version = "8.0.35";
  std::string monitoring_arn;  // empty: no EnhancedMonitoringResourceArn member
  int monitoring_interval = -1;  // < 0: no MonitoringInterval member
};

struct FakeDbCluster {
  std::string id;
  std::string engine = "aurora-mysql";
  std::string engine_version = "8.0.mysql_aurora.3.05.2";
  bool multi_az = false;
};

struct FakeDatapoint {
  int64_t unix_seconds = 0;  // 0: no Timestamp member
  double sample_count = 0, sum = 0, minimum = 0, maximum = 0;
};

struct LogsCall {
  std::string group;
  std::string stream;
  int64_t start_time = -1;  // -1: not sent
  bool start_from_head = true;
  int limit = 0;
  bool signature_ok = false;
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
  // region, this fake as endpoint of every service and the instance metadata, and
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

  // The next reply of the action fails once it is the n-th (1-based,
  // counted from now) request of that action: FailNextQuery after n-1
  // requests of it, replacing a failure armed before.
  void FailQueryAt(std::string action, int nth, int status, std::string code, std::string message);
  void AddDbInstance(FakeDbInstance instance);
  void AddDbCluster(FakeDbCluster cluster);
  // ListTagsForResource of the ARN; an unknown ARN is DBInstanceNotFound.
  void SetRdsTags(std::string arn, std::vector<std::pair<std::string, std::string>> tags);

  // ---- CloudWatch ----
  // A metric listed by ListMetrics when its namespace and the dimension
  // filters sent match it.
  void AddCwMetric(std::string ns, std::string name, std::vector<std::pair<std::string, std::string>> dimensions);
  void SetCwPageSize(size_t n);
  // ListMetrics replies carry these tokens in turn, whatever token was
  // sent; reply k holds the k-th page. Past the end: no token.
  void SetCwTokenScript(std::vector<std::string> tokens);
  void SetDatapoints(std::string metric, std::vector<FakeDatapoint> points);
  // GetMetricStatistics of the metric fails (status 400, "InvalidParameterValue").
  void FailStatsFor(std::string metric);
  // Each GetMetricStatistics answer waits this long first (outside any lock).
  void SetStatsDelay(std::chrono::milliseconds d);
  // The most GetMetricStatistics requests that were in flight at once.
  int StatsPeak() const;

  // ---- EC2 and STS ----
  void SetEc2Tags(std::string resource_id, std::vector<std::pair<std::string, std::string>> tags);
  void SetAccount(std::string account);

  // ---- CloudWatch Logs ----
  // An event of the RDSOSMetrics stream. GetLogEvents answers the newest
  // `limit` events stamped at or after the start time.
  void AddLogEvent(std::string stream, int64_t timestamp_ms, std::string message);
  // The next `times` GetLogEvents requests fail (status 400, the type).
  void FailNextLogs(std::string type, int times = 1);
  std::vector<LogsCall> LogsCalls() const;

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
  void HandleLogs(const httplib::Request& req, httplib::Response& res);
  void HandleRds(const QueryCall& call, httplib::Response& res);
  void HandleCloudWatch(const QueryCall& call, httplib::Response& res);
  void HandleEc2(const QueryCall& call, httplib::Response& res);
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
  int query_fail_skip_ = 0;  // matching requests let through before the failures
  int query_fail_status_ = 0;
  std::string query_fail_code_, query_fail_message_;
  size_t truncate_keep_ = 0;
  bool truncate_next_ = false;
  std::string raw_action_, raw_body_;
  bool raw_once_ = false;
  std::vector<QueryCall> query_calls_;
  std::vector<FakeDbInstance> instances_;
  std::vector<FakeDbCluster> clusters_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> rds_tags_;
  std::vector<platform::aws::Metric> cw_metrics_;
  size_t cw_page_size_ = 500;
  std::vector<std::string> cw_tokens_;
  bool cw_scripted_ = false;
  size_t cw_list_calls_ = 0;
  std::map<std::string, std::vector<FakeDatapoint>> datapoints_;
  std::vector<std::string> failing_stats_;
  std::atomic<int64_t> stats_delay_ms_{0};
  std::atomic<int> stats_in_flight_{0};
  std::atomic<int> stats_peak_{0};
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> ec2_tags_;
  std::string account_;
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> log_events_;
  std::string logs_fail_type_;
  int logs_fail_times_ = 0;
  std::vector<LogsCall> logs_calls_;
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
