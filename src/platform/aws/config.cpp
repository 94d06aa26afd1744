/*
 * Builds the AWS configuration from environment and shared files, and sends signed POST requests
 * with retries. LoadDefaultConfig wires up the clock, HTTP client, metadata client and
 * credentials; CallSigned resolves region and endpoint once, then signs and sends until a reply is
 * final or the attempts run out. CallJson is a thin layer over it for JSON services. Failures
 * carry a code and type that the two ErrorCode functions turn back into short names.
 */
#include "platform/aws/config.h"

#include "base/clock.h"

namespace zq::platform::aws {
namespace {

using namespace std::chrono_literals;

// Only connection, timeout and broken-transfer failures are worth repeating; any other libcurl
// code ends the call at once.
bool RetryableTransport(int code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// Throttling is also recognised by name, because it can arrive with a status such as 400. The
// names are compared whole, so type must already have been through ShortErrorType.
bool RetryableService(int status, const std::string& type) {
  if (status == 429 || status >= 500) return true;
  return type == "ThrottlingException" || type == "Throttling" || type == "ThrottledException" ||
         type == "RequestLimitExceeded" || type == "TooManyRequestsException" || type == "RequestThrottled";
}

// "com.amazonaws.ssm#AccessDeniedException" or "AccessDeniedException:http://..."
std::string ShortErrorType(std::string t) {
  // The colon is cut first: the text after it may be a URL containing a '#', which the next step
  // would otherwise take for the namespace separator.
  if (size_t colon = t.find(':'); colon != std::string::npos) t = t.substr(0, colon);
  if (size_t hash = t.rfind('#'); hash != std::string::npos) t = t.substr(hash + 1);
  return t;
}

ServiceError ParseJsonServiceError(const http::Response& r) {
  ServiceError e;
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
  // object. Type and message then stay empty, and the header below can still supply the type.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    for (const char* k : {"__type", "code", "Code"}) {
      auto it = j.find(k);
      if (it != j.end() && it->is_string()) {
        e.type = it->get<std::string>();
        break;
      }
    }
    for (const char* k : {"message", "Message", "errorMessage"}) {
      auto it = j.find(k);
      if (it != j.end() && it->is_string()) {
        e.message = it->get<std::string>();
        break;
      }
    }
  }
  // A non-empty header wins over the type found in the body.
  if (auto h = r.Header("X-Amzn-ErrorType"); h && !h->empty()) e.type = *h;
  return e;
}

}  // namespace

base::Result<std::string> Config::Region() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!region.empty()) return region;
  // Set before the request, so a failed lookup is not repeated by later calls. mu_ is held
  // meanwhile, so concurrent callers wait for this one answer instead of each asking.
  if (!region_asked_ && imds) {
    region_asked_ = true;
    auto r = imds->Get("/latest/meta-data/placement/region");
    if (r.ok()) region = std::string(base::TrimSpace(*r));
  }
  if (region.empty()) return base::Error("missing AWS region: set AWS_REGION");
  return region;
}

base::Result<std::string> Config::Endpoint(std::string_view service_id, std::string_view endpoint_prefix) {
  // The service's own variable wins over the general one, and either spares the region lookup. An
  // id "Some Service" is looked up as AWS_ENDPOINT_URL_SOME_SERVICE. Otherwise the host is built
  // from prefix and region, as in monitoring.eu-west-1.amazonaws.com. Trailing slashes are dropped
  // because CallSigned appends its own.
  std::string var = "AWS_ENDPOINT_URL_" + base::ReplaceAll(base::ToUpper(service_id), " ", "_");
  std::string url = EnvValue(env, var);
  if (url.empty()) url = EnvValue(env, "AWS_ENDPOINT_URL");
  if (url.empty()) {
    auto reg = Region();
    if (!reg.ok()) return reg.error();
    std::string suffix = reg->starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
    url = "https://" + std::string(endpoint_prefix) + "." + *reg + suffix;
  }
  while (url.ends_with("/")) url.pop_back();
  return url;
}

base::Result<std::shared_ptr<Config>> LoadDefaultConfig(const Getenv& env) {
  auto files = LoadSharedFiles(env);
  if (!files.ok()) return files.error();
  std::string profile = ProfileName(env);
  // Only a profile that was asked for must exist; without such a request, missing files or a
  // missing default profile are no error here.
  if (ProfileExplicit(env) && !files->HasProfile(profile)) {
    return base::Error("failed to get shared config profile, " + profile);
  }

  auto cfg = std::make_shared<Config>();
  cfg->env = env;
  cfg->now = [] { return base::DefaultClock().Now(); };
  cfg->sleep = [](base::Duration d) { base::DefaultClock().SleepFor(d); };
  cfg->http = std::make_shared<http::Client>();
  // Order matters from here on: http and now must be set before they are passed on, and imds
  // before the credentials chain receives it.
  cfg->imds = std::make_shared<ImdsClient>(env, cfg->http, cfg->now);
  cfg->region = EnvValue(env, "AWS_REGION");
  if (cfg->region.empty()) cfg->region = EnvValue(env, "AWS_DEFAULT_REGION");
  // May still be empty after this; Region then asks the metadata service on first use, so loading
  // does not wait for it.
  if (cfg->region.empty()) cfg->region = files->ConfigValue(profile, "region").value_or("");
  cfg->credentials = DefaultCredentialsChain(env, *files, cfg->http, cfg->imds, cfg->now);
  return cfg;
}

base::Result<http::Response> CallSigned(Config& cfg, const SignedCall& call) {
  const std::string what = call.service_id + " " + call.operation;
  auto region = cfg.Region();
  if (!region.ok()) return region.error().Wrap(what);
  auto endpoint = cfg.Endpoint(call.service_id, call.endpoint_prefix);
  if (!endpoint.ok()) return endpoint.error().Wrap(what);
  const int max_attempts = call.max_attempts > 0 ? call.max_attempts : cfg.max_attempts;

  base::Error last;
  for (int attempt = 1;; ++attempt) {
    // Credentials are fetched and the request rebuilt for every attempt, because a signature is
    // bound to its time and credentials may be replaced during the waits.
    auto creds = cfg.credentials->Retrieve();
    if (!creds.ok()) return creds.error().Wrap(what + ": get credentials");

    http::Request req;
    req.method = "POST";
    req.url = *endpoint + "/";
    req.headers = call.headers;
    req.body = call.body;
    req.timeout = cfg.request_timeout;
    req.connect_timeout = cfg.connect_timeout;
    req.max_body_bytes = 16 << 20;
    // Signing comes last, since the signature covers the URL, headers and body set above; changing
    // any of them afterwards would invalidate it.
    if (base::Error err = SignV4(req, *creds, *region, call.signing_name, cfg.now()); err) return err.Wrap(what);

    auto r = cfg.http->Do(req);
    bool retry = false;
    if (!r.ok()) {
      last = r.error().Wrap(what);
      retry = RetryableTransport(r.error().code());
    } else if (r->status == 200) {
      return std::move(*r);
    } else {
      ServiceError e = call.parse(*r);
      if (e.request_id.empty()) e.request_id = r->Header("X-Amzn-RequestId").value_or("");
      // Shortened before it is used, since the message, the error's type and the retry decision
      // below all need the bare name.
      e.type = ShortErrorType(e.type);
      std::string detail = base::Sprintf("status %d", r->status);
      if (!e.type.empty()) detail += ", " + e.type;
      // Gives for example "status 400, AccessDeniedException: denied (request id abc)"; without a
      // type the message follows the status after a comma.
      if (!e.message.empty()) detail += (e.type.empty() ? ", " : ": ") + e.message;
      if (!e.request_id.empty()) detail += " (request id " + e.request_id + ")";
      last = base::Error(what + ": " + detail, kErrService);
      // The type is stored as the error's type name, where ServiceErrorCode finds it.
      if (!e.type.empty()) last = last.WithKind(base::ErrorKind::kOther, e.type);
      retry = RetryableService(r->status, e.type);
    }
    if (!retry || attempt >= max_attempts) return last;
    // The wait doubles each time: 100 ms after the first attempt, then 200, then 400. None follows
    // the last attempt, which has returned above.
    if (cfg.sleep) cfg.sleep(std::chrono::milliseconds(100) * (1 << (attempt - 1)));
  }
}

std::string ServiceErrorCode(const base::Error& err) {
  // A service error whose reply named no type still has the default type name, and so yields an
  // empty code.
  if (err.ok() || err.code() != kErrService || err.TypeName() == "base.Error") return "";
  return err.TypeName();
}

std::string ClientErrorCode(const base::Error& err) {
  if (std::string code = ServiceErrorCode(err); !code.empty()) return code;
  // Transport failures keep libcurl's own code, which lies above 0 and below CURL_LAST.
  if (err && err.code() > 0 && err.code() < CURL_LAST) return "RequestError";
  return "";
}

base::Result<nlohmann::json> CallJson(Config& cfg, const JsonService& svc, std::string_view operation,
                                      const nlohmann::json& input) {
  // The operation travels in the X-Amz-Target header, not in the URL. The 0 leaves the number of
  // attempts to the Config.
  SignedCall call{svc.id,
                  svc.signing_name,
                  svc.endpoint_prefix,
                  std::string(operation),
                  {{"Content-Type", "application/x-amz-json-" + svc.json_version},
                   {"X-Amz-Target", svc.target_prefix + "." + std::string(operation)}},
                  input.dump(),
                  0,
                  ParseJsonServiceError};
  auto r = CallSigned(cfg, call);
  if (!r.ok()) return r.error();
  const std::string what = svc.id + " " + call.operation;
  // A blank body is an error even with status 200, so a caller who gets a value knows that it was
  // parsed from a reply.
  if (base::TrimSpace(r->body).empty()) return base::Error(what + ": unexpected EOF");
  nlohmann::json out = nlohmann::json::parse(r->body, nullptr, false);
  if (out.is_discarded()) return base::Error(what + ": reply is not JSON");
  return out;
}

}  // namespace zq::platform::aws
