/*
 * Translates between status codes, their two spellings and HTTP statuses, and builds the errors
 * that carry them. One table serves both name lookups, and ErrorFromAnswer starts from the HTTP
 * status and then lets the answer's body refine the code and text.
 */
#include "platform/gcp/status.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zq::platform::gcp {
namespace {

// Two spellings are kept because one cannot be derived from the other by changing case: "Canceled"
// against "CANCELLED".
struct Named {
  int code;
  const char* name;         // as our texts show it
  const char* status_name;  // as the REST answers give it
};

// Searched by value, so the order of rows does not matter. A code without a row would print as
// "Code(n)", and its REST name would read as kUnknown.
constexpr Named kCodes[] = {
    {kOK, "OK", "OK"},
    {kCanceled, "Canceled", "CANCELLED"},
    {kUnknown, "Unknown", "UNKNOWN"},
    {kInvalidArgument, "InvalidArgument", "INVALID_ARGUMENT"},
    {kDeadlineExceeded, "DeadlineExceeded", "DEADLINE_EXCEEDED"},
    {kNotFound, "NotFound", "NOT_FOUND"},
    {kAlreadyExists, "AlreadyExists", "ALREADY_EXISTS"},
    {kPermissionDenied, "PermissionDenied", "PERMISSION_DENIED"},
    {kResourceExhausted, "ResourceExhausted", "RESOURCE_EXHAUSTED"},
    {kFailedPrecondition, "FailedPrecondition", "FAILED_PRECONDITION"},
    {kAborted, "Aborted", "ABORTED"},
    {kOutOfRange, "OutOfRange", "OUT_OF_RANGE"},
    {kUnimplemented, "Unimplemented", "UNIMPLEMENTED"},
    {kInternal, "Internal", "INTERNAL"},
    {kUnavailable, "Unavailable", "UNAVAILABLE"},
    {kDataLoss, "DataLoss", "DATA_LOSS"},
    {kUnauthenticated, "Unauthenticated", "UNAUTHENTICATED"},
};

// In bytes, before the "..." is added, so a cut message has 515.
constexpr size_t kMaxMessage = 512;

}  // namespace

std::string CodeName(int code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return c.name;
  }
  return base::Sprintf("Code(%d)", code);
}

int CodeFromStatusName(std::string_view name) {
  for (const auto& c : kCodes) {
    // The match is exact and case-sensitive: "NOT_FOUND" gives kNotFound, "NotFound" gives
    // kUnknown.
    if (name == c.status_name) return c.code;
  }
  return kUnknown;
}

int CodeFromHTTPStatus(int status) {
  switch (status) {
    case 200: return kOK;
    case 400: return kInvalidArgument;
    case 401: return kUnauthenticated;
    case 403: return kPermissionDenied;
    case 404: return kNotFound;
    // Several codes can share an HTTP status, as kAlreadyExists and kAborted do here; only a
    // status name in the body tells them apart.
    case 409: return kAborted;
    case 416: return kOutOfRange;
    case 429: return kResourceExhausted;
    case 499: return kCanceled;
    case 501: return kUnimplemented;
    case 503: return kUnavailable;
    case 504: return kDeadlineExceeded;
    default: break;
  }
  // So 502 becomes kInternal, while 302 or 418 falls through to kUnknown.
  if (status >= 500) return kInternal;
  return kUnknown;
}

base::Error StatusError(int code, std::string_view desc) {
  return base::Error(base::Sprintf("rpc error: code = %s desc = %s", CodeName(code), desc), code);
}

base::Error ErrorFromAnswer(int http_status, std::string_view body) {
  int code = CodeFromHTTPStatus(http_status);
  // Keeps a call made with status 200 from starting out with the success code.
  if (code == kOK) code = kUnknown;
  std::string message = base::Sprintf("HTTP status %d", http_status);
  // Parsing without exceptions lets an HTML or empty body fall back to the HTTP status text.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    // The body's name wins over the HTTP status: 400 with "FAILED_PRECONDITION" gives
    // kFailedPrecondition, not kInvalidArgument. An unfamiliar name gives kUnknown, even on a 404.
    if (e.contains("status") && e["status"].is_string()) code = CodeFromStatusName(e["status"].get<std::string>());
    // Read independently of the status name, so a body with only one of the two still contributes
    // it.
    if (e.contains("message") && e["message"].is_string()) {
      std::string m = e["message"].get<std::string>();
      if (m.size() > kMaxMessage) m = m.substr(0, kMaxMessage) + "...";
      message = m;
    }
  }
  return StatusError(code, message);
}

}  // namespace zq::platform::gcp
