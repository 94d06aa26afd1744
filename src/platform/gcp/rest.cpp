/*
 * Runs an HTTP exchange under a context and maps its failures to status codes. Do limits the
 * request's time, lets a watcher thread cancel it when the context ends, and joins that thread
 * before returning; DoJSON builds on Do and accepts only a 200 answer holding a JSON object.
 */
#include "platform/gcp/rest.h"

#include <cstdlib>

#include "base/task.h"
#include "base/text.h"
#include "platform/gcp/status.h"
#include "platform/http/default_transport.h"
#include "platform/http/transport.h"

namespace zq::platform::gcp {

Getenv ProcessEnv() {
  // The environment is read at each call, not when the function is made. A variable set to nothing
  // gives an empty string, not nullopt.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string EnvValue(const Getenv& env, const std::string& name) {
  // Calling an empty std::function would throw.
  if (!env) return "";
  return env(name).value_or("");
}

base::Error ContextError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) err = base::Error("context canceled");
  // The code is chosen from the text: "context deadline exceeded" gives kDeadlineExceeded, a text
  // without "deadline" gives kCanceled.
  bool deadline = err.text().find("deadline") != std::string::npos;
  return StatusError(deadline ? kDeadlineExceeded : kCanceled, err.text());
}


Rest::Rest(std::shared_ptr<const http::Transport> transport, base::Clock& clock)
    : transport_(transport),
      clock_(clock),
      client_(transport ? std::move(transport) : http::DefaultTransportRef()) {}

base::Result<http::Response> Rest::Do(const base::Context& ctx, http::Request& request) {
  if (ctx.IsDone()) return ContextError(ctx);
  base::Deadline d = ctx.deadline();
  if (!d.never()) {
    base::Duration left = d.Remaining();
    if (left <= base::Duration::zero()) return ContextError(ctx);
    // A zero timeout means no limit of its own. With 5s left, 60s becomes 5s; with 90s left it
    // stays 60s. The change remains in the caller's request.
    if (request.timeout == base::Duration::zero() || left < request.timeout) request.timeout = left;
  }

  // The watcher abandons the exchange once the context ends; `finished`
  // releases it when the exchange ends first.
  base::Signal finished;
  base::Task watcher = base::Spawn("gcp-cancel", [&] {
    base::Select sel;
    const int kDone = sel.AddSignal(ctx.Done());
    sel.AddSignal(finished);
    if (sel.Wait() != kDone) return;
    auto t = transport_ ? transport_ : http::DefaultTransport();
    // Cancelling takes this same request object, not a copy. Another kind of transport has to
    // return by itself.
    if (auto* curl = dynamic_cast<const http::CurlTransport*>(t.get())) curl->CancelRequest(request);
  });
  auto r = client_.Do(request);
  // Must come before Join, which would otherwise wait until the context ends.
  finished.Fire();
  watcher.Join();

  // Checked before the result, so a cancelled transfer is not reported as kUnavailable.
  if (ctx.IsDone()) return ContextError(ctx);
  if (!r.ok()) {
    int code = r.error().code() == http::kErrBodyTooLarge ? kResourceExhausted : kUnavailable;
    return StatusError(code, r.error().text());
  }
  return r;
}

base::Result<nlohmann::json> Rest::DoJSON(const base::Context& ctx, http::Request& request) {
  auto r = Do(ctx, request);
  if (!r.ok()) return r.error();
  if (r->status != 200) return ErrorFromAnswer(r->status, r->body);
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return StatusError(kUnknown, base::Sprintf("malformed answer from %s", request.url));
  }
  return j;
}

}  // namespace zq::platform::gcp
