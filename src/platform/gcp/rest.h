// One exchange with a Google endpoint under a cancellable context.
//
//   gcp::Rest rest(transport, clock);
//   http::Request req{.url = url};
//   auto r = rest.Do(ctx, req);      // Canceled at once when ctx ends
//
// A context that ends while the exchange is in flight has it abandoned
// through the transport's cancel hook (`CurlTransport::CancelRequest`: the
// given transport, else the process's default one at that moment), and the
// call fails with kCanceled or kDeadlineExceeded. The context's deadline
// also bounds the request's own time limit. Transport failures are
// kUnavailable, an answer over the body limit kResourceExhausted.
//
// Safe from any thread; each call of Do uses its own curl handle and, while
// it runs, one watcher thread that it joins before returning.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/http/http.h"

namespace zq::platform::gcp {

// Reads one environment variable; none when it is not set. Injected so that
// tests need not change the process environment.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
Getenv ProcessEnv();
// A variable's value, or "" when it is not set.
std::string EnvValue(const Getenv& env, const std::string& name);

class Rest {
 public:
  // nullptr: the process's default transport of each request's moment.
  explicit Rest(std::shared_ptr<const http::Transport> transport = nullptr,
                base::Clock& clock = base::DefaultClock());
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  // Sends the request; a response of any status is a success.
  base::Result<http::Response> Do(const base::Context& ctx, http::Request& request);

  // Do, then a JSON object from a 200 answer. Another status is the error
  // the answer's body describes (status.h); a body that is not a JSON
  // object is kUnknown "malformed answer".
  base::Result<nlohmann::json> DoJSON(const base::Context& ctx, http::Request& request);

  base::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<const http::Transport> transport_;
  base::Clock& clock_;
  http::Client client_;
};

// The error of an ended context: kCanceled or kDeadlineExceeded with the
// context's own text.
base::Error ContextError(const base::Context& ctx);

}  // namespace zq::platform::gcp
