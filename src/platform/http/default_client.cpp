#include "platform/http/default_client.h"

#include <atomic>

#include "platform/http/default_transport.h"

namespace zq::platform::http {
namespace {

std::atomic<int64_t> g_timeout_ns{0};

Client& TheClient() {
  static auto* c = new Client(DefaultTransportRef());  // never destroyed: tasks may outlive main
  return *c;
}

}  // namespace

base::Duration DefaultClientTimeout() { return base::Duration(g_timeout_ns.load()); }

void SetDefaultClientTimeout(base::Duration timeout) { g_timeout_ns.store(timeout.count()); }

base::Result<Response> DefaultDo(Request& request) {
  if (request.timeout.count() == 0) request.timeout = DefaultClientTimeout();
  return TheClient().Do(request);
}

}  // namespace zq::platform::http
