// The process-wide default HTTP client: requests through it follow the
// default transport of the moment (default_transport.h) and, when they set
// no limit of their own, get the default client limit.
//
//   http::SetDefaultClientTimeout(60s);             // start-up thread
//   auto r = http::DefaultDo(request);              // any thread
//
// Safe from any thread; the limit is meant to be set once at start-up.
#pragma once

#include "base/errors.h"
#include "platform/http/http.h"

namespace zq::platform::http {

// The limit given to requests without one; 0 (the initial value): none.
base::Duration DefaultClientTimeout();
void SetDefaultClientTimeout(base::Duration timeout);

// Sends the request through the default client, first giving it the default
// limit when it has none. The request object is the exchange's identity
// for the transport's CancelRequest, hence taken by reference.
base::Result<Response> DefaultDo(Request& request);
inline base::Result<Response> DefaultDo(Request&& request) { return DefaultDo(request); }

}  // namespace zq::platform::http
