// A fake service a person can run to watch what an agent sends:
//   zq-fake-service [port]
// prints every request (method, path, query, headers and decoded body) and
// answers 200 with an empty body.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tests/fakes/service/service.h"

int main() {
  zq::tests::FakeService svc;
  svc.SetHandler([](const zq::tests::RecordedRequest& r) {
    std::printf("%s %s%s%s\n", r.method.c_str(), r.path.c_str(), r.query.empty() ? "" : "?", r.query.c_str());
    for (const auto& [k, v] : r.headers) {
      // The bearer token is a secret: show only that it is there.
      bool secret = k == "Authorization" || k == "authorization";
      std::printf("  %s: %s\n", k.c_str(), secret ? "<redacted>" : v.c_str());
    }
    if (!r.body.empty()) std::printf("  body: %s\n", r.body.c_str());
    std::fflush(stdout);
    return zq::tests::CannedAnswer{};
  });
  std::printf("fake service listening on %s\n", svc.url().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
