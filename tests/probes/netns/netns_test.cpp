// Listening sockets of real processes, and a database in another network
// namespace: found by its container's name and listener, joined by a probe
// for the rest of its life, and watched until it ends. The namespace cases
// need root (ip netns).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "agents/sys/ps/probes.h"
#include "agents/sys/ps/ps.h"
#include "base/clock.h"
#include "tests/fixtures/child.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/mariadb/mariadb.h"
#include "tests/fixtures/tempdir.h"

namespace zq::tests::probes {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace ps = agents::sys::ps;

const char kProbe[] = ZQ_NETNS_PROBE;
const char kFrameworkProbe[] = ZQ_FRAMEWORK_PROBE;
const char kIp[] = "/usr/sbin/ip";

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test running. Use it before the first NetNs is made.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"

// A network namespace with its loopback up, deleted when the object goes.
class NetNs {
 public:
  NetNs() {
    static std::atomic<int> n{0};
    name_ = "zq-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    Ip({"netns", "add", name_});
    Ip({"-n", name_, "link", "set", "lo", "up"});
  }
  // Runs the command directly and ignores its status, because Ip() throws and an exception leaving
  // a destructor would end the test program.
  ~NetNs() { Child(kIp, {"netns", "del", name_}).Wait(); }
  // A copy would delete the same namespace a second time.
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& name() const { return name_; }

 private:
  static void Ip(std::vector<std::string> args) {
    Child c(kIp, args);
    if (int rc = c.Wait(); rc != 0) throw std::runtime_error("ip failed: " + c.stderr_text());
  }
  std::string name_;
};

// The listen probe, in this namespace or under `ip netns exec`.
struct Listener {
  std::unique_ptr<Child> child;
  int p4 = 0, p6 = 0;
  // A pid of 0 means that the probe's line was missing or could not be read.
  uint64_t pid = 0, forked = 0;

  explicit Listener(std::vector<std::string> args, const std::string& netns = "", std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"listen"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions o;
    o.env = std::move(env);
    if (netns.empty()) {
      child = std::make_unique<Child>(kProbe, argv, o);
    } else {
      // The command becomes: ip netns exec NAME PROBE listen ARGS, so the probe sees the same
      // arguments either way.
      argv.insert(argv.begin(), {"netns", "exec", netns, kProbe});
      child = std::make_unique<Child>(kIp, argv, o);
    }
    // The constructor waits here for the probe's report: a word, the IPv4 and IPv6 ports, a word,
    // then two process ids. After a failed read the later fields keep their zeros, which the check
    // on pid below turns into an exception.
    std::istringstream line(child->ReadLine());
    std::string word;
    line >> word >> p4 >> p6 >> word >> pid >> forked;
    if (pid == 0) throw std::runtime_error("the listen probe did not start: " + child->stderr_text());
  }
};

// A container id of this test process's own: the scans look at every
// process of the host, other tests' containers included.
std::string ContainerId(int k) {
  char id[32];
  // Twelve hex digits, the length of a short container id. Process 45000 is afc8 in hex, so k = 1
  // gives 000000afc801. Keep k below 256, or it runs into the bits of the process id.
  std::snprintf(id, sizeof id, "%012llx", (static_cast<unsigned long long>(::getpid()) << 8 | k) & 0xffffffffffffULL);
  return id;
}
std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

uint64_t OwnNamespace() {
  // The inode number of this file identifies the network namespace: two processes share one when
  // the numbers agree. Zeroed first, so a failed stat gives 0.
  struct stat st{};
  ::stat("/proc/self/ns/net", &st);
  return st.st_ino;
}

// Host identity = this test's namespace while it lives.
class HostIsHere {
 public:
  // The old value is saved before the new one is set, and the destructor puts it back for the
  // tests that follow in this process.
  HostIsHere() : saved_(ps::HostNamespaceForTest()) { ps::SetHostNamespaceForTest(OwnNamespace()); }
  ~HostIsHere() { ps::SetHostNamespaceForTest(saved_); }

 private:
  uint64_t saved_;
};

// The port is left at 0, so the kernel picks a free one and PortOf() reads it back. Returns -1 on
// failure; otherwise the caller closes the descriptor.
int ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) return -1;
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::vector<std::string> ListenTexts(uint64_t pid) {
  std::vector<std::string> out;
  for (const ps::SocketRow& row : ps::getListenSockets(pid)) out.push_back(ps::parseAddrFromProc(row[1])->String());
  return out;
}

TEST(ListenSockets, AChildsAreExactlyItsListeners) {
  const int own = ListenLoopback();
  ASSERT_GE(own, 0);
  // The child also connects to the test's own listener. Neither that connection, which is not
  // listening, nor the listener, which belongs to another process, may appear in the child's list.
  Listener l({"--connect=" + std::to_string(PortOf(own))});
  // In the text order of the descriptor numbers, which differ from build to
  // build ("10" comes before "9"): compared as a set.
  std::vector<std::string> got = ListenTexts(l.pid);
  std::sort(got.begin(), got.end());
  // The IPv4 text comes first after sorting because '1' orders before '['.
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:" + std::to_string(l.p4), "[::1]:" + std::to_string(l.p6)}));
  ::close(own);
}

TEST(ListenSockets, DescriptorCountsOfAChild) {
  Listener l({});
  size_t listed = 0;
  // Counts the child's descriptors and not the test's own, since walking the directory opens one
  // more in this process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(l.pid) + "/fdinfo")) {
    (void)e;
    ++listed;
  }
  // The switch is global to the process, so it is restored after both ways of counting have been
  // compared with the same number.
  const bool was = ps::BulkCount();
  for (bool bulk : {true, false}) {
    ps::SetBulkCount(bulk);
    EXPECT_EQ(ps::getFileDescriptorCount(l.pid), listed) << bulk;
  }
  ps::SetBulkCount(was);
}

TEST(NetNamespace, TheContainersListenerIsFoundAndNoOther) {
  REQUIRE_ROOT();
  // Declared ahead of the database and the listeners, so the namespaces are destroyed after those
  // objects.
  NetNs a, b;
  const std::string id = ContainerId(1), forkedId = ContainerId(2);  // the pids listed in text order
  // The container's name is given in upper case and the binding below uses lower case, so the
  // match must ignore case whenever the id has letters.
  MariaDb db({.netns = a.name(), .env = {"HOSTNAME=" + Upper(id)}});
  HostIsHere host;
  const std::string binding = "HN=" + id + "@(127.0.0.1:" + std::to_string(db.port()) + ")";
  EXPECT_EQ(ps::getBindingsPIDs(*ps::ParseBindings(binding, false)),
            std::vector<uint64_t>{static_cast<uint64_t>(db.pid())});
  EXPECT_EQ(ps::String(ps::getProcessBindingsNS(db.pid(), false)), binding);

  // The same container name and listener in the host's namespace: never.
  Listener here({}, "", {"HOSTNAME=" + id});
  EXPECT_FALSE(ps::getProcessBindingsNS(here.pid, false));
  EXPECT_TRUE(
      ps::getBindingsPIDs(*ps::ParseBindings("HN=" + id + "@(127.0.0.1:" + std::to_string(here.p4) + ")", false))
          .empty());

  // A listener that forked: two processes hold it.
  Listener forked({"--port=3306", "--fork"}, b.name(), {"HOSTNAME=" + forkedId});
  const ps::MaybeBindings want = ps::ParseBindings("HN=" + forkedId + "@(127.0.0.1:3306)", false);
  ASSERT_EQ(ps::getBindingsPIDs(*want).size(), 2u);
  LogCapture logs(log::kWarn, true);
  EXPECT_FALSE(ps::SetupNetNamespace(want));
  // The ids are listed in text order, so the smaller string is expected first: "10001" comes
  // before "9999".
  EXPECT_EQ(logs.Count("[WARN] Bindings HN=" + forkedId + "@(127.0.0.1:3306) match 2>1 PIDs: [" +
                       std::min(std::to_string(forked.pid), std::to_string(forked.forked)) + " "),
            1u)
      << logs.Text();
  // An ambiguous binding must be refused without joining. A join here would move the test process
  // itself.
  EXPECT_EQ(ps::JoinedPid(), 0u);
}

TEST(NetNamespace, AJoinServesEveryConnectionAndEndsWithTheDatabase) {
  REQUIRE_ROOT();
  NetNs a, b;
  const std::string id = ContainerId(3), otherId = ContainerId(4);
  MariaDb db({.netns = a.name(), .env = {"HOSTNAME=" + Upper(id)}});
  db.Exec("CREATE USER u@'%' IDENTIFIED BY 'p'");
  Listener other({"--port=3306"}, b.name(), {"HOSTNAME=" + otherId});
  const int hostListener = ListenLoopback();
  const std::string port = std::to_string(db.port());

  // The join happens in a separate process because it lasts for the rest of that process's life.
  // The arguments are the binding, user, password, a port in the host's namespace and a second
  // binding to be refused.
  Child p(kProbe, {"join", "HN=" + id + "@(127.0.0.1:" + port + ")", "u", "p", std::to_string(PortOf(hostListener)),
                   "HN=" + otherId + "@(127.0.0.1:3306)"});
  std::vector<std::string> lines;
  // An empty string also ends the loop, so a probe that stops early leads to the count check below
  // and not to an endless loop.
  for (std::string l; (l = p.ReadLine()) != "" && l != "ready\n";) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "binding 127.0.0.1:" + port + " start-up ns same\n");
  // The lines contain the connection number, so three different lines prove three separate
  // connections, not one used again.
  std::set<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(lines[i], testing::MatchesRegex("conn [0-9]+ ns same\n")) << lines[i];
    ids.insert(lines[i]);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(lines[4], "connects 3\n");
  EXPECT_EQ(lines[5], "host dial ok\n");
  EXPECT_EQ(lines[6], "second join refused\n");

  // Taken before the stop, because the log messages checked below name the process by this id.
  const pid_t server = db.pid();
  // Read before the stop, so the lower limit of ten seconds holds however long the shutdown takes.
  // The upper limit leaves six seconds for that and for noticing the end.
  const base::MonoTime stopped = base::RealClock().Monotonic();
  db.Stop();
  EXPECT_EQ(p.Wait(), 0);
  const base::Duration after = base::RealClock().Monotonic() - stopped;
  EXPECT_GE(after, 10s);
  EXPECT_LE(after, 16s);
  EXPECT_THAT(p.stderr_text(), HasSubstr("Joined net namespace of PID " + std::to_string(server) + "\n"));
  EXPECT_THAT(p.stderr_text(), HasSubstr("setupNetNamespace: tried to join a 2nd namespace\n"));
  // Re-entries go through the kept namespace file: one join, one watchdog.
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = p.stderr_text().find(part, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("Joined net namespace of PID"), 1u);
  EXPECT_EQ(count("pidWatchdog(" + std::to_string(server) + ")"), 1u);
  EXPECT_THAT(p.stderr_text(), HasSubstr("PID " + std::to_string(server) + " disappeared, exiting in 10 seconds\n"));
  ::close(hostListener);
}

TEST(NetNamespace, TheAgentStopsOnABindingNoProcessMatches) {
  TempDir dir;
  // Only the binding with a container name has to match a process. The plain ones go on in the
  // current namespace although nothing need listen there, so this test does not require root.
  struct Case {
    std::string binding;
    int status;
  } cases[] = {
      {"HN=0123456789ab@(127.0.0.1:1)", 1},
      {"127.0.0.1:1", 0},
      {"localhost:1", 0},  // not parsed without resolution: left as it is
  };
  for (const auto& c : cases) {
    ChildOptions o;
    // With the mode variable dropped and none set, the probe runs in its default metric mode.
    o.drop_env = {"__ZQ_SUPERVISOR=", "ZQ_", "FRAMEWORK_PROBE_MODE="};
    Child p(kFrameworkProbe,
            {"-host-id=42", "-api-token=tok", "-fetch-config=false", "-api-uri=http://127.0.0.1:1", "-log-type=stderr",
             "-lock-dir=" + dir.Join("lock"), "-binding=" + c.binding},
            o);
    // Each run ends before the next begins, so the cases can share one lock directory.
    EXPECT_EQ(p.Wait(), c.status) << c.binding << p.stderr_text();
    if (c.status != 0) {
      EXPECT_THAT(p.stderr_text(), HasSubstr("SetupNetNamespace cannot match bindings " + c.binding + "\n"));
      // The binding is spelled out again because its dots and parentheses must be escaped in a
      // regular expression.
      EXPECT_THAT(p.stderr_text(), testing::ContainsRegex("\\[FATAL\\] pid\\[[0-9]+\\] invalid binding namespace " +
                                                          std::string("HN=0123456789ab@\\(127\\.0\\.0\\.1:1\\)\n")));
    } else {
      EXPECT_THAT(p.stdout_rest(), HasSubstr("ready\n")) << c.binding;
    }
  }
}

}  // namespace
}  // namespace zq::tests::probes
