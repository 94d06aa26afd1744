/*
 * Checks the parsing and comparing of bindings, the search for a container's process, the failures
 * of a join and the watchdog's timing, with no real container. Processes are files in a made-up
 * ProcTree. The look-ups take that tree's root as an argument, while SetupNetNamespace reads a
 * process-wide root that its test sets and puts back. The host's namespace inode is process-wide
 * as well, so WithNamespaces sets it for one scope and restores it. Every join tried here is
 * expected to fail, which leaves the process in its own namespace for the tests that follow.
 */
#include "agents/sys/ps/ps.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agents/sys/ps/probes.h"
#include "base/clock.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/proctree/proctree.h"

namespace zq::agents::sys::ps {
namespace {

using namespace std::chrono_literals;
using tests::ProcTree;

// Each text is parsed and written back, so a row fixes both what is accepted and the canonical
// spelling. For example, "0:3306" comes back as "[::]:3306", and an IPv4-mapped IPv6 address comes
// back as plain IPv4.
TEST(ParseBindings, AcceptsLiteralEndpointsWithAnOptionalContainer) {
  struct Case {
    const char* text;
    const char* want;  // the text form, "" for none
    const char* ns;
  } cases[] = {
      {"127.0.0.1:3306", "127.0.0.1:3306", ""},
      {"HN=0123456789ab@(0.0.0.0:3306,[::]:3306)", "HN=0123456789ab@(0.0.0.0:3306,[::]:3306)", "HN=0123456789ab"},
      {"LX=web@(10.0.0.5:3306)", "LX=web@(10.0.0.5:3306)", "LX=web"},
      {"0:3306", "[::]:3306", ""},
      {"::1:3306", "[::1]:3306", ""},
      {"[::ffff:10.1.2.3]:3306", "10.1.2.3:3306", ""},
      {"127.0.0.1:3306,127.0.0.1:3306", "127.0.0.1:3306,127.0.0.1:3306", ""},  // duplicates kept
      {"@(127.0.0.1:3306)", "", ""},                                             // empty namespace
      {"HN=0123456789ab@(127.0.0.1:3306", "", ""},                               // no ')'
      {"HN=0123456789ab@127.0.0.1:3306", "", ""},                                // '@' without '('
      {"HN=0123456789ab@()", "", ""},
      {"a@(b@(127.0.0.1:3306))", "", ""},
      {"127.0.0.1:3306, 127.0.0.2:3306", "", ""},  // a blank after the comma
      {"127.0.0.1:3306,", "", ""},
      {"127.0.0.1", "", ""},
      {"127.0.0.1:65536", "", ""},
      {"localhost:3306", "", ""},  // no look-up without resolution
      {"", "", ""},
  };
  for (const auto& c : cases) {
    MaybeBindings b = ParseBindings(c.text, false);
    EXPECT_EQ(String(b), c.want) << c.text;
    EXPECT_EQ(GetNamespace(b), c.ns) << c.text;
    if (b) {
      // No name in the table holds a comma, so commas plus one is the number of endpoints: one
      // comma in the HN row with two addresses gives 2. Rejected texts are skipped, as they have
      // no record to ask.
      EXPECT_EQ(b->GetRawBinds().size(), std::count(c.want, c.want + std::strlen(c.want), ',') + 1u) << c.text;
    }
  }
  MaybeBindings two = ParseBindings("HN=0123456789ab@(0.0.0.0:3306,[::]:3306)", false);
  EXPECT_EQ(GetRawBinds(two), (std::vector<std::string>{"0.0.0.0:3306", "[::]:3306"}));
  EXPECT_EQ(GetBinds(two), "0.0.0.0:3306,[::]:3306");
  EXPECT_TRUE(RequiresIPv6(two));
  EXPECT_FALSE(RequiresIPv6(ParseBindings("127.0.0.1:3306", false)));
  EXPECT_FALSE(RequiresIPv6(std::nullopt));
  EXPECT_EQ(GetBinds(std::nullopt), "");
}

// What localhost resolves to depends on the machine: IPv4, IPv6 or both. The test therefore
// accepts either address and insists only on sorted order, which keeps the canonical text
// independent of the resolver's order.
TEST(ParseBindings, ResolvesNamesWhenAsked) {
  MaybeBindings b = ParseBindings("localhost:3306", true);
  ASSERT_TRUE(b);
  std::vector<std::string> binds = b->GetRawBinds();
  EXPECT_TRUE(std::is_sorted(binds.begin(), binds.end()));
  for (const std::string& e : binds) EXPECT_TRUE(e == "127.0.0.1:3306" || e == "[::1]:3306") << e;
  // The top-level domain "invalid" is reserved and never resolves, so this takes the failed
  // look-up path on a normally configured resolver.
  EXPECT_FALSE(ParseBindings("no-such-host.invalid:3306", true));
}

// Contains is not symmetric and not a plain subset test. With equal counts the order matters, so
// two swapped endpoints fail, while a longer list on the left may hold the wanted ones anywhere. A
// different or absent namespace fails even when the endpoints match.
TEST(Bindings, Contains) {
  auto B = [](const char* text) { return ParseBindings(text, false); };
  struct Case {
    MaybeBindings a, b;
    bool want;
  } cases[] = {
      {B("1.1.1.1:1,2.2.2.2:2,3.3.3.3:3"), B("2.2.2.2:2"), true},
      {B("1.1.1.1:1,2.2.2.2:2"), B("2.2.2.2:2,1.1.1.1:1"), false},  // same count, other order
      {B("1.1.1.1:1,2.2.2.2:2"), B("1.1.1.1:1,2.2.2.2:2"), true},
      {B("2.2.2.2:2"), B("1.1.1.1:1,2.2.2.2:2"), false},
      {B("1.1.1.1:1,2.2.2.2:2"), B("3.3.3.3:3"), false},
      {B("HN=0123456789ab@(1.1.1.1:1,2.2.2.2:2)"), B("2.2.2.2:2"), false},
      {B("HN=0123456789ab@(1.1.1.1:1)"), B("HN=0123456789ac@(1.1.1.1:1)"), false},
      {std::nullopt, std::nullopt, true},
      {std::nullopt, B("1.1.1.1:1"), false},
      {B("1.1.1.1:1"), std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Contains(c.a, c.b), c.want) << String(c.a) << " / " << String(c.b);
  EXPECT_TRUE(Equal(B("0:1"), B("[::]:1")));
}

// Namespace support is on with a made-up host identity while it lives.
class WithNamespaces {
 public:
  // Any inode other than 0 switches support on. The default of 1 serves tests that need support
  // but compare no real namespace files.
  explicit WithNamespaces(uint64_t host = 1) : saved_(HostNamespaceForTest()) { SetHostNamespaceForTest(host); }
  ~WithNamespaces() { SetHostNamespaceForTest(saved_); }

 private:
  uint64_t saved_;
};

// Builds the content of a /proc environ file, where a NUL byte ends each entry. The NUL is added
// as a string of length one because the literal "\0" would be taken as an empty C string and add
// nothing.
std::string Env(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& e : entries) out += e + std::string(1, '\0');
  return out;
}

TEST(GetContainerName, FromTheHostNameOrTheCgroups) {
  // These are 64 hexadecimal digits, the first 16 with upper-case letters, so the expected
  // HN=0123456789ab shows both the cut to 12 digits and the change to lower case.
  const std::string id64 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string noHost = "environ.HOSTNAME not found ; ";
  // An absent optional means that the file is not written at all, while Env({}) writes an empty
  // one. The two give different notes: "environ not found" against "environ.HOSTNAME not found".
  // Error texts are compared whole, so the order of the notes, host name first, then docker, then
  // lxc, is fixed too.
  struct Case {
    const char* what;
    std::optional<std::string> environ, cgroup;
    std::string want;  // the name, or "error: " and the text
  } cases[] = {
      {"host name", Env({"PATH=/bin", "HOSTNAME=0123456789AB", "HOSTNAME=ffffffffffff"}), std::nullopt,
       "HN=0123456789ab"},
      {"host name in blanks", Env({"HOSTNAME= 0123456789ab\t"}), std::nullopt, "HN=0123456789ab"},
      {"docker", Env({}), "12:devices:/docker/" + id64 + "\n", "HN=0123456789ab"},
      {"docker on a later line", Env({"HOSTNAME=db1"}), "3:cpu:/\n12:devices:/docker/" + id64 + "\n1:name=x:/\n",
       "HN=0123456789ab"},
      {"lxc", Env({}), "4:devices:/lxc/Web01/system.slice/mysql.service\n", "LX=Web01"},
      {"nothing at all", std::nullopt, std::nullopt, "error: environ not found; cgroup not found"},
      {"no host name", Env({"PATH=/bin"}), std::nullopt, "error: " + noHost + "cgroup not found"},
      {"a host name that is no id", Env({"HOSTNAME=db1"}), "1:name=systemd:/\n",
       "error: invalid environ.HOSTNAME db1; /docker/ not found; /lxc/ not found"},
      {"docker without a line number", Env({}), "x:devices:/docker/" + id64 + "\n",
       "error: " + noHost + "docker parse LN; /lxc/ not found"},
      {"docker on line 0", Env({}), "0:devices:/docker/" + id64 + "\n",
       "error: " + noHost + "docker parse LN; /lxc/ not found"},
      {"docker without an end of line", Env({}), "12:devices:/docker/" + id64,
       "error: " + noHost + "docker parse EOL; /lxc/ not found"},
      {"docker id too short", Env({}), "12:devices:/docker/abc\n",
       "error: " + noHost + "docker id expected len 64: abc; /lxc/ not found"},
      {"docker id not hex", Env({}), "12:devices:/docker/" + std::string(64, 'g') + "\n",
       "error: " + noHost + "docker id invalid hex: " + std::string(64, 'g') + "; /lxc/ not found"},
      {"lxc without a line number", Env({}), "a:devices:/lxc/web/system.slice/x\n",
       "error: " + noHost + "/docker/ not found; lxc parse LN"},
      {"lxc without an end of line", Env({}), "4:devices:/lxc/web/system.slice/x",
       "error: " + noHost + "/docker/ not found; lxc parse EOL"},
      {"lxc without a suffix", Env({}), "4:devices:/lxc/web\n",
       "error: " + noHost + "/docker/ not found; lxc parse no '/' suffix: web"},
      {"lxc with another suffix", Env({}), "4:devices:/lxc/web/user.slice/x\n",
       "error: " + noHost + "/docker/ not found; lxc invalid suffix: web/user.slice/x"},
      {"lxc named localhost", Env({}), "4:devices:/lxc/LocalHost/system.slice/x\n",
       "error: " + noHost + "/docker/ not found; lxc invalid id: LocalHost suffix: LocalHost/system.slice/x"},
      {"lxc name with '='", Env({}), "4:devices:/lxc/a=b/system.slice/x\n",
       "error: " + noHost + "/docker/ not found; lxc invalid id: a=b suffix: a=b/system.slice/x"},
  };
  WithNamespaces on;
  for (const auto& c : cases) {
    // A new tree for each case keeps a file from an earlier row from standing in for one that this
    // row leaves out.
    ProcTree tree;
    if (c.environ) tree.Write(50, "environ", *c.environ);
    if (c.cgroup) tree.Write(50, "cgroup", *c.cgroup);
    base::Result<std::string> name = getContainerName(50, tree.root());
    EXPECT_EQ(name.ok() ? *name : "error: " + name.error().text(), c.want) << c.what;
  }
}

// The environ file holds a valid container id, so the error can come only from the host inode
// being 0.
TEST(GetContainerName, NeedsNamespaceSupport) {
  WithNamespaces off(0);
  ProcTree tree;
  tree.Write(50, "environ", Env({"HOSTNAME=0123456789ab"}));
  EXPECT_EQ(getContainerName(50, tree.root()).error().text(), "no NS support");
  EXPECT_FALSE(getProcessBindingsNS(50, false, tree.root()));
}

// Processes 100 and 101 of container 0123456789ab listen on 127.0.0.1:3306;
// 102 listens there too in the host's own namespace.
struct Host {
  ProcTree tree;
  uint64_t host = 0;
  Host() {
    for (uint64_t pid : {100, 101, 102}) {
      tree.Listen(pid, pid * 10, "0100007F:0CEA");
      tree.Write(pid, "environ", Env({"HOSTNAME=0123456789ab"}));
      tree.Namespace(pid);
    }
    // Only process 100 has this second listener, so asking for both endpoints singles it out from
    // 101.
    tree.Listen(100, 1001, "00000000000000000000000001000000:0CEB");  // [::1]:3307
    // The inode of 102's own namespace file serves as the host's identity. Tests pass it to
    // WithNamespaces, which makes 102 a host process and leaves 100 and 101 in foreign namespaces.
    host = ProcTree::Inode(tree.Dir(102) + "/ns/net");
    tree.Write(1, "environ", Env({"HOSTNAME=0123456789ab"}));  // pid 1 is never a candidate
    tree.Listen(1, 1, "0100007F:0CEA");
    tree.Namespace(1);
    // Entries of /proc that are not numbers must be passed over. "self" leads to process 100, so
    // following it would list that process twice.
    std::filesystem::create_directories(tree.root() + "/acpi");
    std::filesystem::create_symlink("100", tree.root() + "/self");
  }
};

TEST(GetProcessBindingsNS, ListsAContainersListeners) {
  Host h;
  WithNamespaces on(h.host);
  EXPECT_EQ(String(getProcessBindingsNS(100, false, h.tree.root())), "HN=0123456789ab@(127.0.0.1:3306,[::1]:3307)");
  EXPECT_FALSE(getProcessBindingsNS(102, false, h.tree.root()));  // the host's namespace
  EXPECT_FALSE(getProcessBindingsNS(103, false, h.tree.root()));  // no such process
  EXPECT_EQ(getNetNamespaceInode(103, h.tree.root()), 0u);
  // A directory has an inode as well, so the expected 0 shows that the kind of the file is checked
  // and not just its presence.
  std::filesystem::create_directories(h.tree.Dir(104) + "/ns/net");  // not a file
  EXPECT_EQ(getNetNamespaceInode(104, h.tree.root()), 0u);
}

// Goes through the outcomes in turn: two matches, no match, one match that cannot be entered, and
// nothing to join. The captured log is compared whole at each stage, so it is cleared in between.
TEST(SetupNetNamespace, FindsExactlyOneListenerOrWarns) {
  Host h;
  WithNamespaces on(h.host);
  SetProcRootForTest(h.tree.root());
  tests::LogCapture logs(log::kInfo, true);
  const MaybeBindings want = ParseBindings("HN=0123456789ab@(127.0.0.1:3306)", false);
  EXPECT_EQ(getBindingsPIDs(*want, h.tree.root()), (std::vector<uint64_t>{100, 101}));
  EXPECT_FALSE(SetupNetNamespace(want));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[WARN] Bindings HN=0123456789ab@(127.0.0.1:3306) match 2>1 PIDs: [100 101]"});

  logs.Clear();
  // The first request names another container and the second a port where nobody listens. Both end
  // in the same warning, which quotes the bindings asked for.
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("HN=0123456789ac@(127.0.0.1:3306)", false)));
  EXPECT_FALSE(SetupNetNamespace(ParseBindings("HN=0123456789ab@(127.0.0.1:3308)", false)));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[WARN] SetupNetNamespace cannot match bindings HN=0123456789ac@(127.0.0.1:3306)",
                              "[WARN] SetupNetNamespace cannot match bindings HN=0123456789ab@(127.0.0.1:3308)"}));

  // One match whose namespace file is no namespace: the join fails.
  logs.Clear();
  // Process 101 lacks [::1]:3307, so 100 is the single match and the search gets as far as the
  // join, which fails on an ordinary file.
  const MaybeBindings both = ParseBindings("HN=0123456789ab@(127.0.0.1:3306,[::1]:3307)", false);
  EXPECT_FALSE(SetupNetNamespace(both));
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[WARN] Cannot join net namespace of PID 100"});
  std::filesystem::remove(h.tree.Dir(100) + "/ns/net");
  // A dangling link makes the inode unreadable, which counts as 0, so 100 is dropped from the
  // search before any join is tried.
  std::filesystem::create_symlink("missing", h.tree.Dir(100) + "/ns/net");
  EXPECT_FALSE(SetupNetNamespace(both));  // no longer has a namespace: no match

  // No container named: nothing to join.
  logs.Clear();
  EXPECT_TRUE(SetupNetNamespace(ParseBindings("127.0.0.1:3306", false)));
  EXPECT_TRUE(SetupNetNamespace(std::nullopt));
  EXPECT_TRUE(logs.Lines().empty());
  // The failed join above must not have left its pid behind.
  EXPECT_EQ(JoinedPid(), 0u);
  // The root outlives this test, so it goes back to the real one before the tree is gone.
  SetProcRootForTest(kProcRoot);
}

// Callers may call the returned function without asking whether a join took place, so it must be
// callable even when there is nothing to undo.
TEST(SetDefaultNetNamespace, DoesNothingWithoutAJoin) {
  base::Result<std::function<void()>> undo = SetDefaultNetNamespace();
  ASSERT_TRUE(undo.ok());
  (*undo)();
}

// On the fake clock the look at 5 s finds the namespace, the look at 10 s misses it and warns, and
// the wait ends at 20 s, not at 19 s.
TEST(PidWatch, ReturnsTenSecondsAfterTheNamespaceIsGone) {
  struct Case {
    const char* what;
    bool replace;  // another namespace file where the old one was (a reused pid)
  } cases[] = {{"vanished", false}, {"reused", true}};
  for (const auto& c : cases) {
    ProcTree tree;
    const uint64_t inode = tree.Namespace(60);
    base::FakeClock clock;
    // pidWatch takes no clock, so the default one is replaced before its thread starts.
    base::ScopedDefaultClock use(clock);
    tests::LogCapture logs(log::kWarn, true);
    std::atomic<bool> done{false};
    std::thread watch([&] {
      pidWatch(60, inode, tree.root());
      done = true;
    });
    // Waits until the watcher sleeps on the clock. Advancing earlier could pass the time before
    // its wait is registered, and the watcher would then sleep on.
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(5s);  // still there
    ASSERT_TRUE(clock.AwaitPending(1));
    if (c.replace) {
      // The new file is made while the old one still exists, so the two must differ in inode.
      // Removing the old one first could let the file system hand out the same number again.
      tree.Write(60, "ns/net.new", "");
      std::filesystem::rename(tree.Dir(60) + "/ns/net.new", tree.Dir(60) + "/ns/net");
      ASSERT_NE(ProcTree::Inode(tree.Dir(60) + "/ns/net"), inode);
    } else {
      std::filesystem::remove(tree.Dir(60) + "/ns/net");
    }
    EXPECT_TRUE(logs.Lines().empty());
    clock.Advance(5s);
    // The warning comes from the other thread, so the test waits for it before comparing.
    ASSERT_TRUE(logs.WaitFor(1));
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[WARN] PID 60 disappeared, exiting in 10 seconds"}) << c.what;
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(9s);
    EXPECT_FALSE(done) << c.what;
    clock.Advance(1s);
    watch.join();
    EXPECT_TRUE(done);
  }
}

// The outcome depends on where the test runs, so the expected value is read from the same file by
// stat, which follows the link to the namespace's inode.
TEST(EnableNamespaces, NeedsTheHostsNamespaceFile) {
  WithNamespaces reset(0);
  EnableNamespaces();
  struct stat st{};
  // Where process 1's namespace cannot be read (a container, even as root),
  // support stays off.
  const uint64_t want = ::stat("/proc/1/ns/net", &st) == 0 ? st.st_ino : 0;
  EXPECT_EQ(HostNamespaceForTest(), want);
}

TEST(Start, KnowsThisHostsName) {
  Start();
  // The zeroed buffer and the length one short of it keep the name terminated even if it is cut
  // off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(IsLocalHostName(base::ToLower(host)));
  EXPECT_TRUE(IsLocalHostName("ip6-allrouters"));
  EXPECT_FALSE(IsLocalHostName("web01"));
}

}  // namespace
}  // namespace zq::agents::sys::ps
