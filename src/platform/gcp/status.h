// The canonical status codes of Google's APIs, and the errors that carry them.
//
//   base::Error err = gcp::StatusError(gcp::kNotFound, "no such metric");
//   if (err.code() == gcp::kNotFound) ...
//   gcp::CodeName(err.code());                 // "NotFound"
//
// A failed call of this package returns a base::Error whose `code()` is one
// of these codes and whose text reads "rpc error: code = NotFound desc = ...".
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::platform::gcp {

inline constexpr int kOK = 0;
inline constexpr int kCanceled = 1;
inline constexpr int kUnknown = 2;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kDeadlineExceeded = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kAlreadyExists = 6;
inline constexpr int kPermissionDenied = 7;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kFailedPrecondition = 9;
inline constexpr int kAborted = 10;
inline constexpr int kOutOfRange = 11;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
inline constexpr int kDataLoss = 15;
inline constexpr int kUnauthenticated = 16;

// "OK", "Canceled", ..., "Unauthenticated"; "Code(n)" for any other number.
std::string CodeName(int code);
// The code of a status name as the REST answers give it ("NOT_FOUND",
// "INVALID_ARGUMENT", ...); kUnknown for a name it does not know.
int CodeFromStatusName(std::string_view name);
// The code Google's REST mapping gives an HTTP status without a body.
int CodeFromHTTPStatus(int status);

// "rpc error: code = <name> desc = <desc>" with the code.
base::Error StatusError(int code, std::string_view desc);

// The error of a non-200 answer: its body {"error":{"code","message",
// "status"}} when it has one, else the HTTP status alone. The message is
// cut to a few hundred bytes so that an oversized answer stays readable.
base::Error ErrorFromAnswer(int http_status, std::string_view body);

}  // namespace zq::platform::gcp
