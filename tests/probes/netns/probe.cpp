// A small program for the tests of process discovery and of a database in
// another network namespace.
//
//   zq_netns_probe listen [--port=P] [--connect=Q] [--fork]
//       listens on 127.0.0.1 (port P, or any) and on [::1], connects to
//       127.0.0.1:Q when asked, forks when asked (both processes keep the
//       listeners), prints "ports P4 P6 pids A B" and waits for standard
//       input to end.
//   zq_netns_probe join BINDING USER PASSWORD HOST_PORT OTHER_BINDING
//       takes its own network namespace as the host's, runs the start-up's
//       binding step on BINDING, then: 3 threads at once query the database
//       through a pool of 3 (printing "conn ID ns same|other" each), another
//       thread dials 127.0.0.1:HOST_PORT ("host dial ok|failed"), a second
//       join on OTHER_BINDING is tried ("second join refused|accepted"), and
//       "ready" is printed. It then waits: the watchdog ends it once the
//       database process is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/exit.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"
#include "agents/sys/ps/ps.h"
#include "base/sync.h"
#include "log/log.h"
#include "platform/mysql/pool.h"

namespace {

using namespace zq;

std::mutex out_mu;
void Say(const std::string& s) {
  std::lock_guard<std::mutex> l(out_mu);
  ssize_t n = ::write(1, s.data(), s.size());
  (void)n;
}

void WaitForStdinEnd() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

uint64_t ThreadNamespace() {
  struct stat st{};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// A listener on the address; returns its port.
int Listen(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
    std::perror("listen");
    std::exit(3);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && fd >= 0) ::close(fd);
  return ok;  // the connected socket stays open
}

int ListenMode(int argc, char** argv) {
  int port = 0, connect = 0;
  bool fork = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--port=")) port = std::atoi(a.c_str() + 7);
    if (a.starts_with("--connect=")) connect = std::atoi(a.c_str() + 10);
    if (a == "--fork") fork = true;
  }
  const int p4 = Listen(AF_INET, port), p6 = Listen(AF_INET6, 0);
  if (connect && !Dial(connect)) return 4;
  pid_t child = 0;
  if (fork) {
    child = ::fork();
    if (child == 0) {
      WaitForStdinEnd();
      ::_exit(0);
    }
  }
  Say("ports " + std::to_string(p4) + " " + std::to_string(p6) + " pids " + std::to_string(::getpid()) + " " +
      std::to_string(child) + "\n");
  WaitForStdinEnd();
  return 0;
}

int JoinMode(char** argv) {
  const uint64_t own = ThreadNamespace();
  agents::sys::ps::Start();
  agents::sys::ps::SetHostNamespaceForTest(own);
  agents::metricagent::binding = argv[2];
  agents::metricagent::startup::setUpBindingNamespace();
  Say("binding " + agents::metricagent::binding + " start-up ns " + (ThreadNamespace() == own ? "same" : "other") +
      "\n");

  const std::string bound = agents::metricagent::binding;
  platform::mysql::ConnectionRecord r;
  r.host = bound.substr(0, bound.rfind(':'));
  r.port = static_cast<uint16_t>(std::atoi(bound.c_str() + bound.rfind(':') + 1));
  r.user = argv[3];
  r.password = argv[4];
  auto pool = platform::mysql::Pool::Open(r);
  if (!pool.ok()) return 5;
  pool->SetMaxOpen(3);
  pool->SetMaxIdle(3);
  // All three hold a connection at once, so the pool opens three, each on
  // its own thread.
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      int64_t id = 0, slept = 0;
      base::Error err = pool->QueryRow("SELECT CONNECTION_ID(), SLEEP(1)").Scan(&id, &slept);
      Say(err ? "conn error " + err.text() + "\n"
              : "conn " + std::to_string(id) + " ns " + (ThreadNamespace() == own ? "same" : "other") + "\n");
    });
  }
  for (auto& t : threads) t.join();
  Say("connects " + std::to_string(pool->Stats().connects) + "\n");
  std::thread dial([&] { Say(std::string("host dial ") + (Dial(std::atoi(argv[5])) ? "ok" : "failed") + "\n"); });
  dial.join();
  const bool second = agents::sys::ps::SetupNetNamespace(agents::sys::ps::ParseBindings(argv[6], false));
  Say(std::string("second join ") + (second ? "accepted" : "refused") + "\n");
  Say("ready\n");
  base::Signal never;
  never.Wait();
  return 0;
}

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen") return ListenMode(argc, argv);
  if (mode == "join" && argc == 7) return JoinMode(argv);
  std::fprintf(stderr, "usage: zq_netns_probe listen|join ... (see probe.cpp)\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  agents::common::InstallExitHandlers();
  log::SetLevel(log::kDebug);
  try {
    return Run(argc, argv);
  } catch (...) {
    agents::common::CatchPanic();
  }
  return 0;
}
