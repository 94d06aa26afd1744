/*
 * Plays several AWS services from one HTTP server on the loopback address: SSM, CloudWatch Logs
 * and the form-encoded RDS, CloudWatch, EC2 and STS calls on POST /, and instance metadata and
 * container credentials on paths of their own. Tests script the answers through the setters, and
 * the handlers on the server's threads read them; mu_ guards that shared state, apart from a few
 * atomics for overlapping statistics requests. A service call has its signature recomputed and is
 * recorded before it is refused or answered, so tests can look at rejected calls too. Scripted
 * failures come next, then the normal answer built from the stored data.
 */
#include "tests/fakes/aws/fake_aws.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/aws/sigv4.h"

namespace zq::tests::fakes::aws {
namespace {

namespace paws = zq::platform::aws;

// Error layout of the JSON services, SSM and Logs: the error code travels in "__type".
void JsonError(httplib::Response& res, int status, const std::string& type, const std::string& message) {
  res.status = status;
  nlohmann::json j = {{"__type", type}, {"message", message}};
  res.set_header("X-Amzn-RequestId", "fake-request-id");
  res.set_content(j.dump(), "application/x-amz-json-1.1");
}

// Used for both the instance role and the container endpoint. The expiration is sent exactly as
// the test wrote it, without a check that it is a date.
nlohmann::json CredentialsJson(const FakeKeys& k, const std::string& expiration) {
  return {{"Code", "Success"},
          {"Type", "AWS-HMAC"},
          {"AccessKeyId", k.access_key_id},
          {"SecretAccessKey", k.secret_access_key},
          {"Token", k.session_token},
          {"Expiration", expiration}};
}

// "Credential=AKID/20240102/us-east-1/ssm/aws4_request, SignedHeaders=a;b, Signature=..."
std::map<std::string, std::string> AuthFields(std::string_view v) {
  // The word before the first space is stored under "algorithm", the comma-separated fields under
  // their own names. A value without a space gives an empty map, which SignatureValid then refuses
  // for its missing algorithm.
  std::map<std::string, std::string> out;
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return out;
  out["algorithm"] = std::string(v.substr(0, sp));
  for (const std::string& part : base::Split(v.substr(sp + 1), ",")) {
    std::string_view p = base::TrimSpace(part);
    // Splits at the first equals sign, so later ones stay in the value. A part without one is
    // skipped.
    size_t eq = p.find('=');
    if (eq != std::string_view::npos) out[std::string(p.substr(0, eq))] = std::string(p.substr(eq + 1));
  }
  return out;
}

std::string XmlEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // An XML parser turns a bare carriage return into a newline; written as a character
      // reference it survives, so log text with CRLF line ends arrives unchanged.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

// Error layout for RDS, CloudWatch and STS, and for whatever HandleQuery refuses before it picks a
// service. Errors found inside HandleEc2 have a different layout.
void QueryError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content("<ErrorResponse xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"><Error><Type>Sender</Type><Code>" +
                      XmlEscape(code) + "</Code><Message>" + XmlEscape(message) +
                      "</Message></Error><RequestId>fake-request-id</RequestId></ErrorResponse>",
                  "text/xml");
}

// Wraps inner in the Response and Result elements named after the action. inner goes in as it is,
// so the caller must already have escaped the values in it.
void QueryReply(httplib::Response& res, const std::string& action, const std::string& inner) {
  res.set_content("<" + action + "Response xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"><" + action + "Result>" +
                      inner + "</" + action + "Result><ResponseMetadata><RequestId>fake-request-id</RequestId>" +
                      "</ResponseMetadata></" + action + "Response>",
                  "text/xml");
}

// Reads from disk on each request, so a test can append to a log between two calls and see the new
// bytes served. Binary mode keeps offsets equal to file positions, which the download markers
// depend on. A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The end of the n-th complete line from `from` (or of the last one there is).
size_t AfterLines(const std::string& data, size_t from, int n) {
  // Moves only past newlines, so an unfinished last line is never included: in "a\nb\nc" from 0
  // with n = 5 the result is 4, just before "c".
  size_t end = from;
  for (int i = 0; i < n; ++i) {
    size_t nl = data.find('\n', end);
    if (nl == std::string::npos) break;
    end = nl + 1;
  }
  return end;
}

}  // namespace

// All routes are registered before the port is bound and the thread starts, so no request can meet
// a half-filled routing table.
FakeAws::FakeAws() {
  server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    // All services post to the same path, so headers tell them apart. Logs must be tested first:
    // it is JSON like SSM, and whatever matches neither test ends up in HandleSsm, which answers
    // unknown operations with an error.
    if (req.get_header_value("X-Amz-Target").starts_with("Logs_20140328.")) {
      HandleLogs(req, res);
    } else if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      // Searches the raw body because the form is parsed only later, inside HandleQuery with the
      // lock held.
      if (req.body.find("Action=GetMetricStatistics") == std::string::npos) return HandleQuery(req, res);
      // Statistics requests overlap: count them before taking the lock.
      int now = ++stats_in_flight_;
      // Raises the peak to now unless it is already as high. A failed exchange reloads peak: with
      // now = 3, if another thread has just stored 4, the loop sees 4 and stops.
      for (int peak = stats_peak_.load(); now > peak && !stats_peak_.compare_exchange_weak(peak, now);) {
      }
      // Sleeps without holding mu_, so other requests can arrive and be counted while this one is
      // in flight.
      std::this_thread::sleep_for(std::chrono::milliseconds(stats_delay_ms_.load()));
      HandleQuery(req, res);
      --stats_in_flight_;
    } else {
      HandleSsm(req, res);
    }
  });

  server_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the header check, so refused token requests are in the total too.
    ++imds_token_requests_;
    if (!req.has_header("X-aws-ec2-metadata-token-ttl-seconds")) {
      res.status = 400;
      return;
    }
    // Tokens are numbered by request ("imds-token-1" and so on). Earlier ones stay in the list and
    // remain valid; the requested lifetime is not applied.
    std::string token = "imds-token-" + std::to_string(imds_token_requests_);
    imds_tokens_.push_back(token);
    res.set_content(token, "text/plain");
  });
  server_.Get(R"(/latest/meta-data/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // Comes before the lookup, so a request without a valid token gets 401 even for a path that
    // does not exist.
    if (!MetadataTokenValid(req, res)) return;
    std::string what = req.matches[1];
    const std::string creds = "iam/security-credentials/";
    // The client first asks for the role's name, then for the keys under that name. The name is
    // sent with a trailing newline, which the client has to strip.
    if (what == creds && !role_.empty()) {
      res.set_content(role_ + "\n", "text/plain");
    } else if (!role_.empty() && what == creds + role_) {
      res.set_content(CredentialsJson(role_keys_, role_expiration_).dump(), "application/json");
    } else if (what == "placement/region" && !instance_region_.empty()) {
      res.set_content(instance_region_, "text/plain");
    } else if (metadata_.count(what)) {
      // Looked up before the identity document, so an instance-id set through SetMetadata wins
      // over the one in the document. A region from SetInstanceRegion, in turn, wins over a
      // placement/region set here.
      res.set_content(metadata_[what], "text/plain");
    } else if (what == "instance-id" && !identity_instance_id_.empty()) {
      res.set_content(identity_instance_id_, "text/plain");
    } else {
      res.status = 404;
    }
  });
  server_.Get("/latest/dynamic/instance-identity/document", [this](const httplib::Request& req,
                                                                   httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!MetadataTokenValid(req, res)) return;
    // No document set means that the path does not exist.
    if (identity_.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(identity_, "text/plain");
  });

  server_.Get(ContainerPath(), [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts each request, including those answered 404 or 403 below.
    ++container_requests_;
    // An empty key id means that the test has not set up container credentials.
    if (container_keys_.access_key_id.empty()) {
      res.status = 404;
      return;
    }
    // With no required authorization the endpoint answers anyone; otherwise the header must match
    // exactly, so a stray newline in the token is refused.
    if (!container_auth_.empty() && req.get_header_value("Authorization") != container_auth_) {
      res.status = 403;
      return;
    }
    res.set_content(CredentialsJson(container_keys_, container_expiration_).dump(), "application/json");
  });

  // Bound here and not on the thread, so port_ is known before the constructor returns and Url()
  // is usable at once.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would not end it: wait until it runs.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread must be joined before the members go away, since the handlers use mu_ and the
// scripted state.
FakeAws::~FakeAws() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Takes no lock, and must not: ClientEnv calls it while holding mu_, which cannot be locked twice.
// Reading port_ is fine because only the constructor sets it.
std::string FakeAws::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces the accepted keys; there is one set at a time. Call it before ClientEnv, which hands
// out the keys as they are at that moment.
void FakeAws::AcceptKeys(FakeKeys keys) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_ = std::move(keys);
}
// An empty region accepts any.
void FakeAws::ExpectRegion(std::string region) {
  std::lock_guard<std::mutex> lock(mu_);
  expect_region_ = std::move(region);
}
void FakeAws::PutParameter(std::string name, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  params_[std::move(name)] = std::move(value);
}
void FakeAws::SetPageSize(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  page_size_ = n;
}
// From here on SSM pages go by call number and the token the client sends is ignored. The number
// counts all SSM calls recorded since the fake was built, so set the script before the first call.
void FakeAws::SetTokenScript(std::vector<std::string> tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  token_script_ = std::move(tokens);
  scripted_ = true;
}
// Applies to the next `times` SSM calls that are signed and well formed; others are refused for
// their own fault and use none of them up. A second call replaces what is left of the first.
void FakeAws::FailNext(int status, std::string type, std::string message, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_status_ = status;
  fail_type_ = std::move(type);
  fail_message_ = std::move(message);
  fail_times_ = times;
}
// The next valid SSM call gets status 200 with no body at all.
void FakeAws::ReplyEmptyOnce() {
  std::lock_guard<std::mutex> lock(mu_);
  empty_once_ = true;
}
// Returns a copy, so the caller can walk it while requests are still coming in.
std::vector<SsmCall> FakeAws::SsmCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}
void FakeAws::SetInstanceRole(std::string role, FakeKeys keys, std::string expiration) {
  std::lock_guard<std::mutex> lock(mu_);
  role_ = std::move(role);
  role_keys_ = std::move(keys);
  role_expiration_ = std::move(expiration);
}
void FakeAws::SetInstanceRegion(std::string region) {
  std::lock_guard<std::mutex> lock(mu_);
  instance_region_ = std::move(region);
}
int FakeAws::ImdsTokenRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return imds_token_requests_;
}
int FakeAws::ImdsRequestsWithoutToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return imds_without_token_;
}
void FakeAws::SetContainerCredentials(std::string required_authorization, FakeKeys keys, std::string expiration) {
  std::lock_guard<std::mutex> lock(mu_);
  container_auth_ = std::move(required_authorization);
  container_keys_ = std::move(keys);
  container_expiration_ = std::move(expiration);
}
int FakeAws::ContainerRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return container_requests_;
}

void FakeAws::SetRdsLogFiles(std::vector<RdsLogFile> files) {
  std::lock_guard<std::mutex> lock(mu_);
  rds_files_ = std::move(files);
}
// An empty action matches every form-encoded call. The skip count is cleared so that an earlier
// FailQueryAt does not delay this failure.
void FakeAws::FailNextQuery(std::string action, int status, std::string code, std::string message, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  query_fail_action_ = std::move(action);
  query_fail_status_ = status;
  query_fail_code_ = std::move(code);
  query_fail_message_ = std::move(message);
  query_fail_times_ = times;
  query_fail_skip_ = 0;
}
// Cuts the next log portion to keep_bytes and adds a truncation notice; later portions are whole
// again.
void FakeAws::TruncateNextPortion(size_t keep_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  truncate_keep_ = keep_bytes;
  truncate_next_ = true;
}
// Sends body as it stands for the next call of this action. Calls of other actions pass by and
// leave it waiting.
void FakeAws::ReplyRawOnce(std::string action, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  raw_action_ = std::move(action);
  raw_body_ = std::move(body);
  raw_once_ = true;
}
std::vector<QueryCall> FakeAws::QueryCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return query_calls_;
}
// Includes calls that were refused or made to fail, so retries show up in the count.
size_t FakeAws::QueryCallCount(const std::string& action) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::count_if(query_calls_.begin(), query_calls_.end(),
                       [&](const QueryCall& c) { return c.action == action; });
}
// Lets nth - 1 matching calls through and fails the next one: with nth = 3, two succeed and the
// third fails. An nth of 0 or less arms nothing.
void FakeAws::FailQueryAt(std::string action, int nth, int status, std::string code, std::string message) {
  // Locks mu_ itself, so it has to run before the lock below is taken.
  FailNextQuery(std::move(action), status, std::move(code), std::move(message), nth > 0 ? 1 : 0);
  std::lock_guard<std::mutex> lock(mu_);
  query_fail_skip_ = nth > 0 ? nth - 1 : 0;
}
void FakeAws::AddDbInstance(FakeDbInstance instance) {
  std::lock_guard<std::mutex> lock(mu_);
  instances_.push_back(std::move(instance));
}
void FakeAws::AddDbCluster(FakeDbCluster cluster) {
  std::lock_guard<std::mutex> lock(mu_);
  clusters_.push_back(std::move(cluster));
}
void FakeAws::SetRdsTags(std::string arn, std::vector<std::pair<std::string, std::string>> tags) {
  std::lock_guard<std::mutex> lock(mu_);
  rds_tags_[std::move(arn)] = std::move(tags);
}
void FakeAws::AddCwMetric(std::string ns, std::string name,
                          std::vector<std::pair<std::string, std::string>> dimensions) {
  std::lock_guard<std::mutex> lock(mu_);
  platform::aws::Metric m{std::move(ns), std::move(name), {}};
  for (auto& [k, v] : dimensions) m.Dimensions.push_back({k, v});
  cw_metrics_.push_back(std::move(m));
}
void FakeAws::SetCwPageSize(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  cw_page_size_ = n;
}
// Restarts the call count, so the first token belongs to the next ListMetrics call. SetTokenScript
// differs: it counts from the first SSM call.
void FakeAws::SetCwTokenScript(std::vector<std::string> tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  cw_tokens_ = std::move(tokens);
  cw_scripted_ = true;
  cw_list_calls_ = 0;
}
void FakeAws::SetDatapoints(std::string metric, std::vector<FakeDatapoint> points) {
  std::lock_guard<std::mutex> lock(mu_);
  datapoints_[std::move(metric)] = std::move(points);
}
// Lasts for the life of the fake; there is no call that takes a metric off the list.
void FakeAws::FailStatsFor(std::string metric) {
  std::lock_guard<std::mutex> lock(mu_);
  failing_stats_.push_back(std::move(metric));
}
// Needs no lock: the value is an atomic, read by the POST handler before it holds mu_.
void FakeAws::SetStatsDelay(std::chrono::milliseconds d) { stats_delay_ms_ = d.count(); }
int FakeAws::StatsPeak() const { return stats_peak_.load(); }
void FakeAws::SetEc2Tags(std::string resource_id, std::vector<std::pair<std::string, std::string>> tags) {
  std::lock_guard<std::mutex> lock(mu_);
  ec2_tags_[std::move(resource_id)] = std::move(tags);
}
void FakeAws::SetAccount(std::string account) {
  std::lock_guard<std::mutex> lock(mu_);
  account_ = std::move(account);
}
// Also brings the stream into being: HandleLogs reports a stream without any added event as not
// found. Events may be added out of order, since they are sorted when read.
void FakeAws::AddLogEvent(std::string stream, int64_t timestamp_ms, std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  log_events_[std::move(stream)].emplace_back(timestamp_ms, std::move(message));
}
void FakeAws::FailNextLogs(std::string type, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  logs_fail_type_ = std::move(type);
  logs_fail_times_ = times;
}
std::vector<LogsCall> FakeAws::LogsCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logs_calls_;
}
void FakeAws::SetInstanceIdentity(std::string document) {
  std::lock_guard<std::mutex> lock(mu_);
  identity_ = std::move(document);
  // The last argument turns exceptions off. Text that is not JSON is still served as the document
  // but yields no instance id.
  nlohmann::json j = nlohmann::json::parse(identity_, nullptr, false);
  identity_instance_id_ = j.is_object() ? j.value("instanceId", "") : "";
}
// The path is relative to /latest/meta-data/.
void FakeAws::SetMetadata(std::string path, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  metadata_[std::move(path)] = std::move(value);
}

// Called with mu_ held. Answers 401 when the request has no valid token.
bool FakeAws::MetadataTokenValid(const httplib::Request& req, httplib::Response& res) {
  std::string token = req.get_header_value("X-aws-ec2-metadata-token");
  // A missing header reads as an empty string, which is never in the list because each issued
  // token starts with "imds-token-".
  if (std::find(imds_tokens_.begin(), imds_tokens_.end(), token) != imds_tokens_.end()) return true;
  // Counts wrong tokens as well as missing ones.
  ++imds_without_token_;
  res.status = 401;
  return false;
}

// Holds all a client needs to reach this fake and nothing else. The shared file paths lead nowhere
// on purpose, so profiles on the machine running the test cannot slip in.
std::map<std::string, std::string> FakeAws::ClientEnv(const std::string& region) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> vars = {{"AWS_ACCESS_KEY_ID", keys_.access_key_id},
                                             {"AWS_SECRET_ACCESS_KEY", keys_.secret_access_key},
                                             {"AWS_REGION", region},
                                             {"AWS_ENDPOINT_URL_SSM", Url()},
                                             {"AWS_ENDPOINT_URL_RDS", Url()},
                                             {"AWS_ENDPOINT_URL_CLOUDWATCH", Url()},
                                             {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", Url()},
                                             {"AWS_ENDPOINT_URL_EC2", Url()},
                                             {"AWS_ENDPOINT_URL_STS", Url()},
                                             {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
                                             {"AWS_CONFIG_FILE", "/nonexistent/config"},
                                             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", Url()}};
  // Left out when empty, so that the client sees no token at all instead of an empty one.
  if (!keys_.session_token.empty()) vars["AWS_SESSION_TOKEN"] = keys_.session_token;
  return vars;
}

// The returned function owns its copy of the map, so it may outlive the caller's. A name not in
// the map is reported as unset; the process environment is never asked.
paws::Getenv MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Called with mu_ held.
bool FakeAws::SignatureValid(const httplib::Request& req, const std::string& service, std::string& region,
                             std::string& why) {
  std::string auth = req.get_header_value("Authorization");
  // Indexing this map creates missing fields as empty strings, so an absent Credential or
  // SignedHeaders fails the checks below instead of throwing.
  auto f = AuthFields(auth);
  if (f["algorithm"] != "AWS4-HMAC-SHA256") {
    why = "missing or unknown signature algorithm";
    return false;
  }
  std::vector<std::string> scope = base::Split(f["Credential"], "/");
  // The five parts are key id, date, region, service and a fixed ending, as in
  // AKID/20240102/us-east-1/ssm/aws4_request.
  if (scope.size() != 5 || scope[4] != "aws4_request") {
    why = "malformed credential scope";
    return false;
  }
  // Set before the remaining checks, so the recorded call shows the region even when one of them
  // fails.
  region = scope[2];
  std::string date = req.get_header_value("X-Amz-Date");
  if (scope[0] != keys_.access_key_id) {
    why = "unknown access key";
    return false;
  }
  // The timestamp looks like 20240102T030405Z, 16 characters, and its first eight must equal the
  // date in the scope.
  if (date.size() != 16 || scope[1] != date.substr(0, 8)) {
    why = "credential date does not match X-Amz-Date";
    return false;
  }
  // The service is the one the caller worked out from the request, so a call signed for another
  // service is refused here.
  if (scope[3] != service || (!expect_region_.empty() && region != expect_region_)) {
    why = "credential scope names the wrong region or service";
    return false;
  }
  std::vector<std::string> names = base::Split(f["SignedHeaders"], ";");
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // The JSON services name their operation in x-amz-target, so it has to be covered by the
  // signature.
  if (!has("host") || !has("x-amz-date") || ((service == "ssm" || service == "logs") && !has("x-amz-target"))) {
    why = "host, x-amz-date and (for JSON services) x-amz-target must be signed";
    return false;
  }
  // Without a session token both sides are empty and this passes; a token sent when none is
  // expected is refused. An expected token must also be among the signed headers.
  if (req.get_header_value("X-Amz-Security-Token") != keys_.session_token ||
      (!keys_.session_token.empty() && !has("x-amz-security-token"))) {
    why = "security token missing, wrong or unsigned";
    return false;
  }

  paws::SigningInput in;
  in.method = req.method;
  // Splits "/x?a=1" into "/x" and "a=1". Without a question mark q is npos, so substr returns the
  // whole target and the query stays empty.
  size_t q = req.target.find('?');
  in.path = req.target.substr(0, q);
  if (q != std::string::npos) in.query = req.target.substr(q + 1);
  // All received headers are handed over; names decides which of them enter the signature.
  for (const auto& [k, v] : req.headers) in.headers.push_back({k, v});
  in.body = req.body;
  paws::Credentials c{keys_.access_key_id, keys_.secret_access_key, keys_.session_token, std::nullopt, ""};
  std::string want = paws::AuthorizationValue(in, names, c, region, service, date);
  // Compares the complete header value, so a different field order or spacing fails as well as a
  // wrong signature.
  if (want != auth) {
    why = "The request signature we calculated does not match the signature you provided.";
    return false;
  }
  return true;
}

// The checks run in a fixed order: signature, operation, input, scripted failure, scripted empty
// reply. Only a call that passes them all gets parameters.
void FakeAws::HandleSsm(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu_);
  SsmCall call;
  std::string why;
  call.signature_ok = SignatureValid(req, "ssm", call.region, why);
  // Invalid JSON does not throw here but gives a value that is not an object. The call is then
  // recorded with its default fields and refused below.
  nlohmann::json in = nlohmann::json::parse(req.body, nullptr, false);
  if (in.is_object()) {
    call.path = in.value("Path", "");
    call.next_token = in.value("NextToken", "");
    call.recursive = in.value("Recursive", false);
    call.with_decryption = in.value("WithDecryption", false);
  }
  // Taken before the call is added, so the first call has index 0, the first entry of the token
  // script.
  size_t index = calls_.size();
  calls_.push_back(call);

  if (!call.signature_ok) return JsonError(res, 400, "InvalidSignatureException", why);
  if (req.get_header_value("X-Amz-Target") != "AmazonSSM.GetParametersByPath" ||
      req.get_header_value("Content-Type") != "application/x-amz-json-1.1") {
    return JsonError(res, 400, "UnknownOperationException", "unknown operation");
  }
  if (!in.is_object() || call.path.empty() || call.path.front() != '/') {
    return JsonError(res, 400, "ValidationException", "bad request");
  }
  if (fail_times_ > 0) {
    --fail_times_;
    return JsonError(res, fail_status_, fail_type_, fail_message_);
  }
  if (empty_once_) {
    empty_once_ = false;
    res.status = 200;
    return;
  }

  // Direct children of the path only.
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [name, value] : params_) {
    // The prefix test alone would also return a parameter named exactly like the path; the size
    // test leaves it out.
    if (!name.starts_with(call.path) || name.size() == call.path.size()) continue;
    // Looks for a further slash after the path. For "/app/", "/app/host" is kept and
    // "/app/db/host" is dropped unless the call is recursive.
    if (!call.recursive && name.find('/', call.path.size()) != std::string::npos) continue;
    found.emplace_back(name, value);
  }

  size_t page = 0;
  if (scripted_) {
    // The call number picks the page, whatever token the client sent, so a script can repeat a
    // token or send an empty one and the data still moves on.
    page = index;
  } else if (!call.next_token.empty()) {
    if (!call.next_token.starts_with("tok-")) return JsonError(res, 400, "ValidationException", "invalid token");
    // Turns "tok-1" into page 1.
    page = std::stoul(call.next_token.substr(4));
  }
  nlohmann::json out = {{"Parameters", nlohmann::json::array()}};
  // Page 1 with a page size of 10 covers indexes 10 to 19. A page past the end gives an empty
  // list, not an error.
  for (size_t i = page * page_size_; i < found.size() && i < (page + 1) * page_size_; ++i) {
    out["Parameters"].push_back({{"Name", found[i].first},
                                 {"Value", found[i].second},
                                 {"Type", "String"},
                                 {"Version", 1}});
  }
  if (scripted_) {
    // Calls beyond the end of the script get no token, which ends the paging.
    if (index < token_script_.size()) out["NextToken"] = token_script_[index];
  } else if ((page + 1) * page_size_ < found.size()) {
    // With three parameters and a page size of 2, page 0 gives "tok-1" because 2 < 3; page 1 gives
    // none because 4 is not below 3.
    out["NextToken"] = "tok-" + std::to_string(page + 1);
  }
  res.set_content(out.dump(), "application/x-amz-json-1.1");
}

// Common entry for the form-encoded services: it parses the form, finds the service, checks and
// records the call, applies scripted replies, then passes the call on. The lock is held
// throughout, so the handlers it calls must not take it again.
void FakeAws::HandleQuery(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu_);
  QueryCall call;
  httplib::Params form;
  httplib::detail::parse_query_text(req.body, form);
  for (const auto& [k, v] : form) call.params[k] = v;
  call.action = call.params["Action"];
  // The API version tells the services apart, since they share one path. The value is the name the
  // service is signed under, which for CloudWatch is "monitoring".
  static const std::map<std::string, std::string> kSigningNames = {
      {"2014-10-31", "rds"}, {"2010-08-01", "monitoring"}, {"2016-11-15", "ec2"}, {"2011-06-15", "sts"}};
  auto service = kSigningNames.find(call.params["Version"]);
  std::string why = "unknown version";
  // With an unknown version the signature is not looked at and why keeps its first text; otherwise
  // a failed check overwrites it.
  call.signature_ok = service != kSigningNames.end() && SignatureValid(req, service->second, call.region, why);
  query_calls_.push_back(call);

  if (service == kSigningNames.end()) return QueryError(res, 400, "InvalidAction", why);
  if (!call.signature_ok) return QueryError(res, 403, "SignatureDoesNotMatch", why);
  if (query_fail_times_ > 0 && (query_fail_action_.empty() || query_fail_action_ == call.action)) {
    // Only matching calls reach this point, so other actions in between do not shorten the wait
    // for the nth one.
    if (query_fail_skip_ > 0) {
      --query_fail_skip_;
    } else {
      --query_fail_times_;
      return QueryError(res, query_fail_status_, query_fail_code_, query_fail_message_);
    }
  }
  // Comes after the scripted failures: when both are armed for an action, the failures are used up
  // first and the raw body waits.
  if (raw_once_ && raw_action_ == call.action) {
    raw_once_ = false;
    res.set_content(raw_body_, "text/xml");
    return;
  }
  if (service->second == "rds") return HandleRds(call, res);
  if (service->second == "monitoring") return HandleCloudWatch(call, res);
  if (service->second == "ec2") return HandleEc2(call, res);
  // Only STS is left at this point, and one action of it is known.
  if (call.action != "GetCallerIdentity") return QueryError(res, 400, "InvalidAction", "unknown action");
  // Until a test calls SetAccount the caller has no identity.
  if (account_.empty()) return QueryError(res, 403, "AccessDenied", "no identity for these keys");
  QueryReply(res, call.action,
             "<Arn>arn:aws:iam::" + XmlEscape(account_) + ":user/agent</Arn><UserId>AIDAFAKE</UserId><Account>" +
                 XmlEscape(account_) + "</Account>");
}

namespace {

// An absent parameter and an empty one look the same to the caller, and unlike operator[] this
// works on the const call.
std::string Param(const QueryCall& call, const std::string& k) {
  auto it = call.params.find(k);
  return it == call.params.end() ? std::string() : it->second;
}

// element is the tag name wrapped around each pair. Keys and values are escaped here, so callers
// pass plain text.
std::string TagXml(const char* element, const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string out;
  for (const auto& [k, v] : tags) {
    out += std::string("<") + element + "><Key>" + XmlEscape(k) + "</Key><Value>" + XmlEscape(v) + "</Value></" +
           element + ">";
  }
  return out;
}

}  // namespace

// Called with mu_ held.
void FakeAws::HandleRds(const QueryCall& call, httplib::Response& res) {
  if (call.action == "DescribeDBLogFiles" || call.action == "DownloadDBLogFilePortion") {
    // The id must be present, but it is not compared with the added instances: log files belong to
    // the fake as a whole.
    if (Param(call, "DBInstanceIdentifier").empty()) {
      return QueryError(res, 400, "MissingParameter", "DBInstanceIdentifier is required");
    }
    if (call.action == "DescribeDBLogFiles") return DescribeLogFiles(call, res);
    return DownloadPortion(call, res);
  }
  if (call.action == "DescribeDBInstances") {
    std::string inner = "<DBInstances>";
    for (const auto& i : instances_) {
      // A call without an identifier therefore matches no named instance and ends in the not-found
      // error, not in a list of all.
      if (i.id != Param(call, "DBInstanceIdentifier")) continue;
      inner += "<DBInstance><DBInstanceIdentifier>" + XmlEscape(i.id) + "</DBInstanceIdentifier>";
      // An empty class is sent as no element at all, so a client can be tested on a field that is
      // missing.
      if (!i.instance_class.empty()) inner += "<DBInstanceClass>" + XmlEscape(i.instance_class) + "</DBInstanceClass>";
      inner += "<Engine>" + XmlEscape(i.engine) + "</Engine><EngineVersion>" + XmlEscape(i.engine_version) +
               "</EngineVersion><MasterUsername>admin</MasterUsername>";
      if (!i.monitoring_arn.empty()) {
        inner += "<EnhancedMonitoringResourceArn>" + XmlEscape(i.monitoring_arn) + "</EnhancedMonitoringResourceArn>";
      }
      // 0 is a real value and is sent; a negative interval means that the element is missing.
      if (i.monitoring_interval >= 0) {
        inner += "<MonitoringInterval>" + std::to_string(i.monitoring_interval) + "</MonitoringInterval>";
      }
      inner += "</DBInstance>";
    }
    // Nothing was added to the opening tag, so no instance matched.
    if (inner == "<DBInstances>") return QueryError(res, 404, "DBInstanceNotFound", "DBInstance not found");
    return QueryReply(res, call.action, inner + "</DBInstances>");
  }
  if (call.action == "DescribeDBClusters") {
    for (const auto& c : clusters_) {
      if (c.id != Param(call, "DBClusterIdentifier")) continue;
      return QueryReply(res, call.action,
                        "<DBClusters><DBCluster><DBClusterIdentifier>" + XmlEscape(c.id) +
                            "</DBClusterIdentifier><Engine>" + XmlEscape(c.engine) + "</Engine><EngineVersion>" +
                            XmlEscape(c.engine_version) + "</EngineVersion><MultiAZ>" +
                            (c.multi_az ? "true" : "false") + "</MultiAZ></DBCluster></DBClusters>");
    }
    return QueryError(res, 404, "DBClusterNotFoundFault", "DBCluster not found");
  }
  if (call.action == "ListTagsForResource") {
    auto it = rds_tags_.find(Param(call, "ResourceName"));
    // A resource with an empty tag list is known and answers with no tags; only one never set is
    // an error.
    if (it == rds_tags_.end()) return QueryError(res, 404, "DBInstanceNotFound", "resource not found");
    return QueryReply(res, call.action, "<TagList>" + TagXml("Tag", it->second) + "</TagList>");
  }
  QueryError(res, 400, "InvalidAction", "unknown action");
}

// Called with mu_ held.
void FakeAws::HandleCloudWatch(const QueryCall& call, httplib::Response& res) {
  if (call.action == "ListMetrics") {
    std::vector<std::pair<std::string, std::string>> filters;
    // Filters are numbered from 1, and the first number without a name ends the list.
    for (int i = 1; !Param(call, base::Sprintf("Dimensions.member.%d.Name", i)).empty(); ++i) {
      filters.emplace_back(Param(call, base::Sprintf("Dimensions.member.%d.Name", i)),
                           Param(call, base::Sprintf("Dimensions.member.%d.Value", i)));
    }
    // Points into cw_metrics_, which cannot change while mu_ is held.
    std::vector<const platform::aws::Metric*> found;
    for (const auto& m : cw_metrics_) {
      if (m.Namespace != Param(call, "Namespace")) continue;
      // Each filter must match some dimension by both name and value. A metric may have further
      // dimensions, and without filters the namespace alone decides.
      bool all = true;
      for (const auto& [n, v] : filters) {
        all = all && std::any_of(m.Dimensions.begin(), m.Dimensions.end(),
                                 [&](const platform::aws::Dimension& d) { return d.Name == n && d.Value == v; });
      }
      if (all) found.push_back(&m);
    }
    // Counts in both modes, but only a token script uses it as the page number; otherwise the
    // token sent decides.
    size_t index = cw_list_calls_++;
    size_t page = index;
    std::string token;
    if (cw_scripted_) {
      if (index < cw_tokens_.size()) token = cw_tokens_[index];
    } else {
      std::string sent = Param(call, "NextToken");
      if (!sent.empty() && !sent.starts_with("cw-")) return QueryError(res, 400, "InvalidNextToken", "bad token");
      // No token means the first page; "cw-1" means page 1.
      page = sent.empty() ? 0 : std::stoul(sent.substr(3));
      // Another page exists only if metrics remain: three found with a page size of 2 give a token
      // after page 0 and none after page 1.
      if ((page + 1) * cw_page_size_ < found.size()) token = "cw-" + std::to_string(page + 1);
    }
    std::string inner = "<Metrics>";
    for (size_t i = page * cw_page_size_; i < found.size() && i < (page + 1) * cw_page_size_; ++i) {
      inner += "<member><Namespace>" + XmlEscape(found[i]->Namespace) + "</Namespace><MetricName>" +
               XmlEscape(found[i]->MetricName) + "</MetricName><Dimensions>";
      for (const auto& d : found[i]->Dimensions) {
        inner += "<member><Name>" + XmlEscape(d.Name) + "</Name><Value>" + XmlEscape(d.Value) + "</Value></member>";
      }
      inner += "</Dimensions></member>";
    }
    inner += "</Metrics>";
    if (!token.empty()) inner += "<NextToken>" + XmlEscape(token) + "</NextToken>";
    return QueryReply(res, call.action, inner);
  }
  if (call.action == "GetMetricStatistics") {
    std::string name = Param(call, "MetricName");
    // Accepts just one shape of request: one-minute periods, both ends of the range, and
    // SampleCount first with Maximum fourth. The two statistics in between are not checked.
    if (Param(call, "Period") != "60" || Param(call, "StartTime").empty() || Param(call, "EndTime").empty() ||
        Param(call, "Statistics.member.1") != "SampleCount" || Param(call, "Statistics.member.4") != "Maximum") {
      return QueryError(res, 400, "InvalidParameterCombination", "unexpected parameters");
    }
    if (std::find(failing_stats_.begin(), failing_stats_.end(), name) != failing_stats_.end()) {
      return QueryError(res, 400, "InvalidParameterValue", "no statistics for " + name);
    }
    std::string inner = "<Label>" + XmlEscape(name) + "</Label><Datapoints>";
    // A metric without points gets a successful reply with an empty list. The points are sent in
    // the order the test gave them, without regard to the requested range.
    for (const auto& p : datapoints_[name]) {
      inner += "<member>";
      // 0 stands for a point without a timestamp, not for 1970.
      if (p.unix_seconds != 0) {
        inner += "<Timestamp>" + base::FormatRFC3339(base::FromUnixNano(p.unix_seconds * 1'000'000'000)) +
                 "</Timestamp>";
      }
      inner += base::Sprintf("<SampleCount>%v</SampleCount><Sum>%v</Sum><Minimum>%v</Minimum><Maximum>%v</Maximum>",
                             p.sample_count, p.sum, p.minimum, p.maximum) +
               "<Unit>Percent</Unit></member>";
    }
    return QueryReply(res, call.action, inner + "</Datapoints>");
  }
  QueryError(res, 400, "InvalidAction", "unknown action");
}

// Called with mu_ held. EC2 answers in its own form: no Result element,
// lower-case members, "item" lists, errors in <Response><Errors>.
void FakeAws::HandleEc2(const QueryCall& call, httplib::Response& res) {
  auto ec2Error = [&](int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content("<Response><Errors><Error><Code>" + XmlEscape(code) + "</Code><Message>" + XmlEscape(message) +
                        "</Message></Error></Errors><RequestID>fake-request-id</RequestID></Response>",
                    "text/xml");
  };
  if (call.action != "DescribeTags") return ec2Error(400, "InvalidAction", "unknown action");
  // Only the first filter and its first value are read.
  if (Param(call, "Filter.1.Name") != "resource-id") return ec2Error(400, "InvalidParameterValue", "filter");
  std::string id = Param(call, "Filter.1.Value.1");
  std::string inner;
  // An id that has no tags gives an empty tagSet, which is a success.
  for (const auto& [k, v] : ec2_tags_[id]) {
    inner += "<item><resourceId>" + XmlEscape(id) + "</resourceId><resourceType>instance</resourceType><key>" +
             XmlEscape(k) + "</key><value>" + XmlEscape(v) + "</value></item>";
  }
  res.set_content("<DescribeTagsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>fake</requestId>"
                  "<tagSet>" + inner + "</tagSet></DescribeTagsResponse>",
                  "text/xml");
}

// Same order as HandleSsm: check the signature, record the call, refuse what is malformed, apply
// the scripted failures, then answer.
void FakeAws::HandleLogs(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mu_);
  LogsCall call;
  std::string why, region;
  call.signature_ok = SignatureValid(req, "logs", region, why);
  nlohmann::json in = nlohmann::json::parse(req.body, nullptr, false);
  if (in.is_object()) {
    call.group = in.value("logGroupName", "");
    call.stream = in.value("logStreamName", "");
    // The defaults show what the client left out: -1 is no start time, and startFromHead counts as
    // true unless the client sends false.
    call.start_time = in.value("startTime", int64_t{-1});
    call.start_from_head = in.value("startFromHead", true);
    call.limit = in.value("limit", 0);
  }
  logs_calls_.push_back(call);
  if (!call.signature_ok) return JsonError(res, 400, "InvalidSignatureException", why);
  if (req.get_header_value("X-Amz-Target") != "Logs_20140328.GetLogEvents" ||
      req.get_header_value("Content-Type") != "application/x-amz-json-1.1") {
    return JsonError(res, 400, "UnknownOperationException", "unknown operation");
  }
  if (logs_fail_times_ > 0) {
    --logs_fail_times_;
    return JsonError(res, 400, logs_fail_type_, "scripted failure");
  }
  // Testing with count first matters, because the indexing below would create an unknown stream.
  if (call.group != "RDSOSMetrics" || !log_events_.count(call.stream)) {
    return JsonError(res, 400, "ResourceNotFoundException", "The specified log stream does not exist.");
  }
  std::vector<std::pair<int64_t, std::string>> found;
  for (const auto& e : log_events_[call.stream]) {
    // The start time is inclusive: an event at exactly that millisecond is returned.
    if (call.start_time < 0 || e.first >= call.start_time) found.push_back(e);
  }
  // Events with equal timestamps keep the order in which they were added.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t limit = call.limit > 0 ? static_cast<size_t>(call.limit) : 10000;
  // Reading from the tail skips all but the newest `limit` events: three events with a limit of 1
  // start at index 2. The size test keeps the unsigned subtraction from wrapping. The chosen
  // events are still sent oldest first.
  size_t from = call.start_from_head || found.size() <= limit ? 0 : found.size() - limit;
  nlohmann::json out = {{"events", nlohmann::json::array()}, {"nextForwardToken", "f/1"}, {"nextBackwardToken", "b/1"}};
  for (size_t i = from; i < found.size() && i < from + limit; ++i) {
    out["events"].push_back({{"timestamp", found[i].first}, {"message", found[i].second}, {"ingestionTime", found[i].first + 500}});
  }
  res.set_content(out.dump(), "application/x-amz-json-1.1");
}

// Called with mu_ held.
void FakeAws::DescribeLogFiles(const QueryCall& call, httplib::Response& res) {
  auto param = [&](const char* k) {
    auto it = call.params.find(k);
    return it == call.params.end() ? std::string() : it->second;
  };
  std::string contains = param("FilenameContains");
  // Without a time, 0 lets all files with a non-negative write time through.
  int64_t since = param("FileLastWritten").empty() ? 0 : std::stoll(param("FileLastWritten"));
  size_t max = param("MaxRecords").empty() ? 100 : std::stoul(param("MaxRecords"));
  std::string inner = "<DescribeDBLogFiles>";
  size_t n = 0;
  for (const auto& f : rds_files_) {
    // An empty search text is found in every name, so leaving FilenameContains out filters
    // nothing.
    if (f.name.find(contains) == std::string::npos || f.last_written_ms < since) continue;
    // n counts only files that passed the filter, so exactly max of them are listed. The reply
    // carries no marker for the rest.
    if (n++ == max) break;
    // The size on disk at this moment, including an unfinished last line that DownloadPortion
    // would hold back.
    std::string size = std::to_string(ReadFile(f.path).size());
    inner += "<DescribeDBLogFilesDetails><LastWritten>" + std::to_string(f.last_written_ms) +
             "</LastWritten><LogFileName>" + XmlEscape(f.name) + "</LogFileName><Size>" + size +
             "</Size></DescribeDBLogFilesDetails>";
  }
  inner += "</DescribeDBLogFiles>";
  QueryReply(res, call.action, inner);
}

// Called with mu_ held.
void FakeAws::DownloadPortion(const QueryCall& call, httplib::Response& res) {
  auto name = call.params.find("LogFileName");
  const RdsLogFile* file = nullptr;
  for (const auto& f : rds_files_) {
    // The loop does not stop at a match, so if two entries share a name the later one is served.
    if (name != call.params.end() && f.name == name->second) file = &f;
  }
  if (file == nullptr) return QueryError(res, 404, "DBLogFileNotFoundFault", "log file not found");
  std::string data = ReadFile(file->path);
  // The offset just after the last newline. A line still being written is held back until its
  // newline arrives: "a\nbc" serves 2 bytes.
  size_t complete = data.rfind('\n') == std::string::npos ? 0 : data.rfind('\n') + 1;
  int lines = 0;
  if (auto it = call.params.find("NumberOfLines"); it != call.params.end()) lines = std::stoi(it->second);
  if (lines <= 0) lines = 10000;

  size_t from = 0, to = 0;
  auto marker = call.params.find("Marker");
  // Without a marker the reply is the tail of the file; with one, reading goes forward from the
  // marker.
  if (marker == call.params.end()) {
    // The last `lines` complete lines.
    to = complete;
    from = to;
    for (int i = 0; i < lines && from > 0; ++i) {
      // Searches from from - 2 to step over the newline that ends the line itself. In "a\nb\n"
      // with one line wanted, from is 4, the newline at 1 is found and the portion starts at 2.
      size_t nl = from >= 2 ? data.rfind('\n', from - 2) : std::string::npos;
      from = nl == std::string::npos ? 0 : nl + 1;
    }
  } else {
    // "0" asks for the start of the file. Other markers are the file's id, a colon and a byte
    // offset, as written at the end of this method.
    if (marker->second != "0") {
      size_t colon = marker->second.find(':');
      if (colon == std::string::npos) return QueryError(res, 400, "InvalidParameterValue", "bad marker");
      if (marker->second.substr(0, colon) != file->id) {
        // A marker of a file that has been rotated away: nothing new.
        return QueryReply(res, call.action,
                          "<LogFileData></LogFileData><AdditionalDataPending>false</AdditionalDataPending><Marker>" +
                              XmlEscape(marker->second) + "</Marker>");
      }
      from = std::stoull(marker->second.substr(colon + 1));
    }
    // An offset past the end, as when the file has shrunk, is pulled back; substr below would
    // throw on it.
    from = std::min(from, complete);
    to = AfterLines(data, from, lines);
  }
  std::string portion = data.substr(from, to - from);
  if (truncate_next_) {
    truncate_next_ = false;
    // Only the text is cut. The marker below still moves on to the end of the full portion, so a
    // client that follows it does not get the lost bytes again.
    portion = portion.substr(0, std::min(truncate_keep_, portion.size())) + "\n [Your log message was truncated]\n";
  }
  // True only while complete lines remain; an unfinished last line does not count as pending.
  bool pending = to < complete;
  QueryReply(res, call.action,
             "<LogFileData>" + XmlEscape(portion) + "</LogFileData><AdditionalDataPending>" +
                 (pending ? "true" : "false") + "</AdditionalDataPending><Marker>" + file->id + ":" +
                 std::to_string(to) + "</Marker>");
}

}  // namespace zq::tests::fakes::aws
