/*
 * Tests dialling against loopback servers and the wrapper against a fake inner connection. The
 * first group reads socket options, errors and log lines from real sockets; the WrapperTest group
 * swaps the uptime counter for one it sets by hand, so deadline re-arming can be checked without
 * waiting. Connection number and open count are process-wide, so tests compare them with values
 * taken beforehand instead of fixed numbers. An inet error converts to false on success, which is
 * why a good Close is written as EXPECT_FALSE.
 */
#include "xnet/dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "tests/fixtures/log_capture.h"
#include "tests/fakes/proxy/loopback.h"
#include "xnet/inet/tcp.h"

namespace zq::xnet {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fakes = zq::tests::fakes::proxy;

// The value starts at 0, so a failed getsockopt shows up as 0 in the comparison.
int SockOpt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// With a limit of 0 the dial returns the TcpConn itself, so keep-alive is set but both counters
// stay put and no "dial;" line appears.
TEST(Dial, WithoutReadWriteLimitGivesThePlainConnection) {
  fakes::ScriptedServer s([](fakes::PeerConn& c) { c.AwaitClose(); });
  tests::LogCapture logs(log::kDebug);
  uint32_t number = ConnectionNumber(), open = OpenConnections();
  auto c = Dial(nullptr, "tcp", s.address(), 30s, 0s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto* tcp = dynamic_cast<inet::TcpConn*>(c->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(SockOpt(tcp->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SockOpt(tcp->fd(), IPPROTO_TCP, TCP_KEEPIDLE), 23);  // 22.5 s rounded up
  EXPECT_EQ(SockOpt(tcp->fd(), IPPROTO_TCP, TCP_KEEPINTVL), 23);
  EXPECT_EQ(ConnectionNumber(), number);
  EXPECT_EQ(OpenConnections(), open);
  EXPECT_THAT(logs.Lines(), Not(Contains(HasSubstr("dial;"))));
}

// Follows one wrapped connection from dial to close. The head built at the dial must reappear in
// both log lines, and the open count must rise by one and return.
TEST(Dial, WrapsCountsLogsAndLingersWithAReadWriteLimit) {
  fakes::ScriptedServer s([](fakes::PeerConn& c) { c.AwaitClose(); });
  tests::LogCapture logs(log::kDebug);
  uint32_t number = ConnectionNumber(), open = OpenConnections();
  auto c = Dial(nullptr, "tcp", s.address(), 60s, 80s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto* w = dynamic_cast<toConn*>(c->get());
  ASSERT_NE(w, nullptr);
  EXPECT_THAT(w->head(), StartsWith("{conn:" + std::to_string(number + 1) + " ("));
  EXPECT_THAT(w->head(), EndsWith(" addr:" + s.address() + " tout:1m20s}"));
  EXPECT_EQ(ConnectionNumber(), number + 1);
  EXPECT_EQ(OpenConnections(), open + 1);
  EXPECT_THAT(logs.Lines(), Contains(EndsWith(w->head() + " dial; " + std::to_string(open + 1) + " open")));
  // toConn does not override Release, so this answer comes from inet::Conn.
  EXPECT_EQ(w->Release(), -1);  // a wrapper stays in the path

  fakes::ScriptedServer probe([](fakes::PeerConn& pc) { pc.AwaitClose(); });
  // The socket's options, read from a connection dialled the same way.
  inet::DialOptions o;
  auto raw = inet::DialTCP("tcp", probe.address(), o);
  ASSERT_TRUE(raw.ok());
  // The descriptor is taken before Wrap moves the connection away; it stays usable for getsockopt
  // while `wrapped` owns it.
  int fd = (*raw)->fd();
  inet::ConnPtr wrapped = Wrap(std::move(*raw), probe.address(), 80s);
  linger l{};
  socklen_t len = sizeof l;
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  // The linger time is the 80 s limit in whole seconds.
  EXPECT_EQ(l.l_linger, 80);
  // This second wrapper is counted as open too, so it has to go before the count is compared with
  // `open` below.
  wrapped.reset();

  std::string head = w->head();
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(OpenConnections(), open);
  EXPECT_THAT(logs.Lines(), Contains(EndsWith(head + " close; " + std::to_string(open) + " open")));
}

// Applies the 3/4 by hand, as DialWith does: 60 s gives 45 s, which needs no rounding, unlike the
// 22.5 s above. Idle time and interval both take the value.
TEST(Dial, KeepAliveFollowsTheDialLimit) {
  fakes::ScriptedServer s([](fakes::PeerConn& c) { c.AwaitClose(); });
  inet::DialOptions o;
  o.keep_alive = 60s * 3 / 4;
  auto c = inet::DialTCP("tcp", s.address(), o);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(SockOpt((*c)->fd(), IPPROTO_TCP, TCP_KEEPIDLE), 45);
  EXPECT_EQ(SockOpt((*c)->fd(), IPPROTO_TCP, TCP_KEEPINTVL), 45);
}

TEST(Dial, LogsAFailedDialAndReturnsThePlatformError) {
  tests::LogCapture logs(log::kDebug);
  // No server is started on this port, so the connection is refused at once and the test does not
  // wait for the limit.
  std::string addr = "127.0.0.1:" + std::to_string(fakes::FreePort());
  uint32_t number = ConnectionNumber();
  auto c = Dial(nullptr, "tcp", addr, 60s, 80s);
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(c.error().code(), ECONNREFUSED);
  EXPECT_THAT(logs.Lines(), Contains(EndsWith("Dial(false, tcp, " + addr + ", 1m0s, 1m20s) failed: dial tcp " +
                                                 addr + ": connect: connection refused")));
  // This context is never cancelled; it is there to turn the first field of the log line to
  // "true".
  base::Context ctx;
  EXPECT_FALSE(Dial(&ctx, "tcp", addr, 30s, 0s).ok());
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("Dial(true, tcp, " + addr + ", 30s, 0s) failed: ")));
  // A failed dial never reaches Wrap, so it uses up no connection number although a read/write
  // limit was given.
  EXPECT_EQ(ConnectionNumber(), number);
  // These two fail on their arguments. The unknown network is reported together with the address,
  // the missing port as part of an address error.
  EXPECT_EQ(Dial(nullptr, "udp", addr, 1s, 0s).error().text(), "dial udp " + addr + ": unknown network udp");
  EXPECT_EQ(Dial(nullptr, "tcp", "db1", 1s, 0s).error().text(), "dial tcp: address db1: missing port in address");
}

TEST(Dial, ResolvesNamesWithinTheLimit) {
  fakes::ScriptedServer s([](fakes::PeerConn& c) { c.AwaitClose(); });
  // "tcp4" keeps localhost from resolving to ::1, since the peer address is compared with the
  // server's own below.
  auto c = Dial(nullptr, "tcp4", "localhost:" + std::to_string(s.port()), 5s, 0s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddr(), s.address());
}

// The same unanswered address is dialled twice, to tell the two early endings apart: the dial
// limit gives "i/o timeout", a cancelled context "operation was canceled".
TEST(Dial, GivesUpAtItsLimitOrWhenItsContextEnds) {
  fakes::BlackHole hole;
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(nullptr, "tcp", hole.address(), 300ms, 0s);
  EXPECT_EQ(c.error().text(), "dial tcp " + hole.address() + ": i/o timeout");
  EXPECT_TRUE(inet::IsTimeout(c.error()));
  // The bound is far above the 300 ms limit to leave room for a slow machine, yet low enough to
  // show that the limit was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  base::Context ctx = base::Context().WithCancel();
  // Cancels from another thread while the dial is blocked, which shows that the interrupt is
  // looked at during the wait and not just at the start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  // With a 30 s limit, only the cancellation can end this dial within the 2 s allowed below.
  c = Dial(&ctx, "tcp", hole.address(), 30s, 0s);
  canceller.join();
  EXPECT_EQ(c.error().text(), "dial tcp " + hole.address() + ": operation was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// An inner connection that records what the wrapper does to it.
class FakeConn final : public inet::Conn {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // An error set by the test takes effect from the next call on and stays until it is replaced.
    if (read_error) return {0, read_error};
    buf[0] = 'x';
    return size_t{1};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    if (write_error) return {0, write_error};
    return data.size();
  }
  base::Error Close() override {
    // Mimics a real socket, whose second close reports that it is already closed; the counter
    // shows how often the wrapper passed a close on.
    if (closes++ > 0) return base::Error("close tcp a->b: use of closed network connection", inet::kErrClosed);
    return base::Error();
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "10.0.0.2:3306"; }
  base::Error SetDeadline(inet::Time) override {
    deadline_sets++;
    return base::Error();
  }
  base::Error SetReadDeadline(inet::Time) override {
    read_deadlines++;
    return base::Error();
  }
  base::Error SetWriteDeadline(inet::Time) override {
    write_deadlines++;
    return base::Error();
  }

  base::Error read_error, write_error;
  int closes = 0, read_deadlines = 0, write_deadlines = 0, deadline_sets = 0;
};

// Plays the uptime counter. It is a plain function over a global because SetUptimeSource takes a
// function pointer, which cannot carry state.
std::atomic<uint32_t> fake_uptime{1};
uint32_t FakeUptime() { return fake_uptime.load(); }

// Builds one wrapper over a FakeConn for each test. `conn` owns both objects, while `fake` and
// `wrapper` are borrowed views of them that die with it.
class WrapperTest : public ::testing::Test {
 protected:
  WrapperTest() : logs(log::kDebug) {
    SetUptimeSource(&FakeUptime);
    // The wrapper's stamps start at 0, so at 7 the first read and the first write each find a new
    // second and arm their deadline.
    fake_uptime = 7;
    auto f = std::make_unique<FakeConn>();
    fake = f.get();
    // Taken before Wrap, so with the wrapper open the count is one higher.
    open_before = OpenConnections();
    conn = Wrap(std::move(f), "10.0.0.2:3306", 80s);
    wrapper = dynamic_cast<toConn*>(conn.get());
  }
  // The uptime source is process-wide, so it is put back for the tests that use real sockets.
  ~WrapperTest() override { SetUptimeSource(nullptr); }

  // Declared first and so destroyed last: the "close;" line that `conn` writes when it is dropped
  // still finds the capture in place.
  tests::LogCapture logs;
  FakeConn* fake = nullptr;
  uint32_t open_before = 0;
  inet::ConnPtr conn;
  toConn* wrapper = nullptr;
  uint8_t buf[4] = {};
};

TEST_F(WrapperTest, ArmsEachDirectionOncePerUptimeSecond) {
  ASSERT_TRUE(conn->Read(buf).ok());
  ASSERT_TRUE(conn->Read(buf).ok());  // same second: the first read's deadline holds
  EXPECT_EQ(fake->read_deadlines, 1);
  fake_uptime = 8;
  ASSERT_TRUE(conn->Read(buf).ok());
  EXPECT_EQ(fake->read_deadlines, 2);
  // Two rounds of reads have left the write side alone, because each direction has its own stamp.
  EXPECT_EQ(fake->write_deadlines, 0);
  ASSERT_TRUE(conn->Write(buf).ok());
  ASSERT_TRUE(conn->Write(buf).ok());
  EXPECT_EQ(fake->write_deadlines, 1);
  // The wrapper alone owns the deadlines.
  EXPECT_FALSE(conn->SetReadDeadline(inet::kNoDeadline));
  EXPECT_FALSE(conn->SetWriteDeadline(inet::kNoDeadline));
  EXPECT_FALSE(conn->SetDeadline(inet::kNoDeadline));
  // The counts are unchanged, so the three setters above reported success without passing anything
  // on to the inner connection.
  EXPECT_EQ(fake->read_deadlines, 2);
  EXPECT_EQ(fake->write_deadlines, 1);
  EXPECT_EQ(fake->deadline_sets, 0);
}

// Goes through the states in order: an ordinary error, the first timeout, a second timeout on the
// other direction, then an explicit Close. Each step relies on what the one before left in the
// closed flag.
TEST_F(WrapperTest, ClosesOnItsFirstTimeoutOnly) {
  const std::string head = wrapper->head();
  EXPECT_EQ(OpenConnections(), open_before + 1);
  fake->read_error = base::Error("read tcp a->b: read: connection reset by peer", ECONNRESET);
  EXPECT_EQ(conn->Read(buf).error().code(), ECONNRESET);
  EXPECT_EQ(fake->closes, 0);  // other errors close nothing

  fake->read_error = base::Error("read tcp a->b: i/o timeout", inet::kErrDeadline);
  // The caller still gets the original timeout error; the closing happens on the side.
  EXPECT_EQ(conn->Read(buf).error().text(), "read tcp a->b: i/o timeout");
  EXPECT_EQ(fake->closes, 1);
  EXPECT_EQ(OpenConnections(), open_before);
  std::string closing = head + " read timeout, closing; " + std::to_string(open_before) + " open";
  EXPECT_THAT(logs.Lines(), Contains(AllOf(StartsWith("[INFO] pid["), EndsWith(closing))));

  // A timeout reported by the kernel as ETIMEDOUT counts as well as a missed deadline. The flag is
  // already set, so this one adds a log line without a second close.
  fake->write_error = base::Error("write tcp a->b: write: connection timed out", ETIMEDOUT);
  EXPECT_FALSE(conn->Write(buf).ok());
  EXPECT_THAT(logs.Lines(), Contains(EndsWith(head + " write timeout")));
  EXPECT_EQ(fake->closes, 1);

  logs.Clear();
  base::Error err = conn->Close();
  // Close reaches the fake a second time and hands back its "already closed" error, while the open
  // count and the log stay as they were.
  EXPECT_EQ(err.code(), inet::kErrClosed);
  EXPECT_EQ(OpenConnections(), open_before);
  EXPECT_THAT(logs.Lines(), Not(Contains(HasSubstr("close;"))));
}

TEST_F(WrapperTest, IsClosedWhenDroppedOpen) {
  // Copied because reset() destroys the wrapper that holds the head; `fake` must not be used after
  // that either.
  const std::string head = wrapper->head();
  conn.reset();
  EXPECT_EQ(OpenConnections(), open_before);
  EXPECT_THAT(logs.Lines(), Contains(EndsWith(head + " close; " + std::to_string(open_before) + " open")));
}

// The head shows local time, so the zone is fixed to UTC for the expected texts to hold on any
// machine. The rows cover a dropped trailing zero (500 ms), a kept leading zero (50 ms) and
// truncation (999 ms gives 99, 9 ms gives no fraction at all).
TEST(Wrap, HeadNamesTheLocalTimeOfTheDialInHundredths) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  struct Case {
    int64_t ms;  // after 2024-01-01T12:30:45Z
    const char* time;
  } cases[] = {
      {0, "20240101123045"},
      {500, "20240101123045.5"},
      {50, "20240101123045.05"},
      {120, "20240101123045.12"},
      {999, "20240101123045.99"},
      {9, "20240101123045"},
  };
  for (const auto& c : cases) {
    base::FakeClock clock(base::WallTime(std::chrono::seconds(1704112245)) + std::chrono::milliseconds(c.ms));
    // Wrap takes the dial time from the default clock, so the fake has to be installed before the
    // call.
    base::ScopedDefaultClock use(clock);
    inet::ConnPtr w = Wrap(std::make_unique<FakeConn>(), "10.0.0.2:3306", 80s);
    auto* t = dynamic_cast<toConn*>(w.get());
    // Read after Wrap, so the last number handed out is the one in this head.
    EXPECT_EQ(t->head(), "{conn:" + std::to_string(ConnectionNumber()) + " (" + c.time + ") addr:10.0.0.2:3306 tout:1m20s}");
  }
  ::unsetenv("TZ");
  ::tzset();
}

// Runs the timeout path on a real socket with the process's own uptime counter. INFO is enough for
// the capture, because the closing line is logged at that level, unlike the dial line.
TEST(Dial, WrappedReadTimesOutOnASilentPeer) {
  fakes::ScriptedServer silent([](fakes::PeerConn& c) { c.AwaitClose(); });
  tests::LogCapture logs(log::kInfo);
  auto c = Dial(nullptr, "tcp", silent.address(), 5s, 1s);
  ASSERT_TRUE(c.ok());
  std::string head = dynamic_cast<toConn*>(c->get())->head();
  uint8_t buf[8];
  auto start = std::chrono::steady_clock::now();
  auto r = (*c)->Read(buf);
  EXPECT_TRUE(inet::IsTimeout(r.error())) << r.error().text();
  // The lower bound shows that the read waited for its 1 s limit, with some slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr(head + " read timeout, closing; ")));
  // The next operation fails on the closed connection.
  EXPECT_EQ((*c)->Read(buf).error().code(), inet::kErrClosed);
}

// The dialer holds a pointer to `rw`, so changing the variable between dials changes the kind of
// connection it returns: plain at 0, wrapped at 5 s.
TEST(TimeoutCapableDialer, ReadsTheReadWriteLimitAtEveryDial) {
  fakes::ScriptedServer s([](fakes::PeerConn& c) { c.AwaitClose(); });
  base::Duration rw{0};
  timeoutCapableDialer d(30s, &rw);
  auto plain = d.Dial("tcp", s.address());
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(dynamic_cast<inet::TcpConn*>(plain->get()), nullptr);
  rw = 5s;
  auto wrapped = d.Dial("tcp", s.address());
  ASSERT_TRUE(wrapped.ok());
  EXPECT_NE(dynamic_cast<toConn*>(wrapped->get()), nullptr);
  tests::LogCapture logs(log::kDebug);
  // Back at 0, the limit shows up as "0s" in the failure line, so the log also carries the current
  // value. The line starts with "true" because this dialer reports a context on every dial.
  rw = 0s;
  std::string addr = "127.0.0.1:" + std::to_string(fakes::FreePort());
  EXPECT_FALSE(d.Dial("tcp", addr).ok());
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("Dial(true, tcp, " + addr + ", 30s, 0s) failed: ")));
}

}  // namespace
}  // namespace zq::xnet
