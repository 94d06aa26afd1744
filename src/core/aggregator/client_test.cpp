#include "core/aggregator/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/fakes/aggregator/fake_aggregator.h"
#include "tests/fixtures/tempdir.h"

namespace zq::core::aggregator {
namespace {

using namespace std::chrono_literals;
using tests::fakes::aggregator::FakeAggregator;

using tests::TempDir;

std::unique_ptr<Client> MustClient(std::string_view network, std::string_view address) {
  base::Result<std::unique_ptr<Client>> c = NewClient(network, address);
  if (!c.ok()) base::Fail("NewClient: " + c.error().text());
  return std::move(*c);
}

TEST(NewClient, PicksTheTransportFromNetworkAndAddress) {
  struct Case {
    const char* network;
    const char* address;
    const char* want_addr;
    bool packet;
  } cases[] = {
      {"auto", "/var/run/kavrimot/zq-aggregator/ipc.gob", "/var/run/kavrimot/zq-aggregator/ipc.gob", false},
      {"auto", "127.0.0.1:8034", "127.0.0.1:8034", true},
      {"udp4", "localhost:8034", "127.0.0.1:8034", true},
      {"udp", "127.0.0.1:domain", "127.0.0.1:53", true},
      {"unix", "relative.sock", "relative.sock", false},
      {"tcp", "STA_test_dummy", "dummy", true},
      {"auto", "STA_test_dummy", "dummy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    std::unique_ptr<Client> cl = MustClient(c.network, c.address);
    EXPECT_EQ(cl->Addr(), c.want_addr);
    EXPECT_EQ(cl->IsPacketOriented(), c.packet);
    EXPECT_TRUE(cl->Close().ok());
  }
}

TEST(NewClient, RejectsUnusableUdpAddresses) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"", "address : missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:8034", "address ::1:8034: too many colons in address"},
      {"[::1:8034", "address [::1:8034: missing ']' in address"},
  };
  for (const auto& c : cases) {
    base::Result<std::unique_ptr<Client>> cl = NewClient("auto", c.address);
    EXPECT_FALSE(cl.ok()) << c.address;
    EXPECT_EQ(cl.error().text(), c.want);
  }
}

TEST(NewClient, UnknownNetworkIsAnInternalFailure) {
  try {
    NewClient("tcp", "127.0.0.1:8034");
    FAIL() << "no failure raised";
  } catch (const base::InternalFailure& f) {
    EXPECT_STREQ(f.what(), "unsupported network type: tcp");
  }
}

TEST(UdpClient, SendsEachWriteAsOneDatagram) {
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUdp("127.0.0.1:0").ok());
  std::unique_ptr<Client> c = MustClient("auto", agg.UdpAddr());
  EXPECT_EQ(c->Addr(), agg.UdpAddr());
  for (std::string_view d : {std::string_view("m 1 g\n"), std::string_view(), std::string_view("x 2 c")}) {
    base::Result<size_t> n = c->Write(d);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, d.size());
  }
  ASSERT_TRUE(agg.WaitUntil([&] { return agg.Datagrams().size() >= 3; }, 5s));
  EXPECT_EQ(agg.Datagrams(), (std::vector<std::string>{"m 1 g\n", "", "x 2 c"}));
  EXPECT_TRUE(c->Close().ok());
  EXPECT_FALSE(c->Write("late").ok());
  EXPECT_FALSE(c->Close().ok());
}

// Writes to a port nobody listens on succeed (the kernel's refusals of
// earlier datagrams are not reported), and reach a listener once it is there.
TEST(UdpClient, NobodyListeningIsNoWriteError) {
  std::string addr;
  {
    FakeAggregator probe;
    ASSERT_TRUE(probe.ListenUdp("127.0.0.1:0").ok());
    addr = probe.UdpAddr();
  }
  std::unique_ptr<Client> c = MustClient("udp", addr);
  for (int i = 0; i < 3; ++i) {
    base::Result<size_t> n = c->Write("m 1 g");
    ASSERT_TRUE(n.ok()) << i << ": " << n.error().text();
    EXPECT_EQ(*n, 5u);
  }
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUdp(addr).ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->Write("x 2 c").ok());
  ASSERT_TRUE(agg.WaitUntil([&] { return !agg.Datagrams().empty(); }, 5s));
  EXPECT_EQ(agg.Datagrams().front(), "x 2 c");
}

TEST(UnixClient, DialsLazilyAndReportsAMissingListener) {
  TempDir dir;
  std::string path = dir.Join("ipc.gob");
  std::unique_ptr<Client> c = MustClient("auto", path);

  base::Result<size_t> n = c->Write("");
  EXPECT_EQ(n.error().text(), "UnixClient.Write: cannot connect");

  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUnix(path).ok());
  n = c->Write("");
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(agg.WaitUntil([&] { return agg.Connections() == 1; }, 5s));

  // The connection is kept: a second write does not dial again.
  ASSERT_TRUE(c->Write("abc").ok());
  c->Reset();
  ASSERT_TRUE(c->Write("def").ok());
  EXPECT_TRUE(agg.WaitUntil([&] { return agg.Connections() == 2; }, 5s));
}

TEST(UnixClient, ClosedIsFinal) {
  TempDir dir;
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUnix(dir.Join("s")).ok());
  std::unique_ptr<Client> c = MustClient("unix", dir.Join("s"));
  ASSERT_TRUE(c->Write("x").ok());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Addr(), "<nil>");
  EXPECT_EQ(c->Write("x").error().text(), "UnixClient.Write: closed");
  c->Reset();
  EXPECT_EQ(c->Write("x").error().text(), "UnixClient.Write: closed");
  EXPECT_TRUE(c->Close().ok());
}

TEST(UnixClient, RecoversWhenTheListenerComesBack) {
  TempDir dir;
  std::string path = dir.Join("ipc.gob");
  FakeAggregator agg;
  ASSERT_TRUE(agg.ListenUnix(path).ok());
  std::unique_ptr<Client> c = MustClient("auto", path);
  ASSERT_TRUE(c->Write("abc").ok());

  agg.CloseUnix();
  // The first write after the peer went away may still be buffered by the
  // kernel; within a few writes the failure shows, and the client dials again
  // (and fails) from then on.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !c->Write("abc").ok();
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(c->Write("abc").error().text(), "UnixClient.Write: cannot connect");

  ASSERT_TRUE(agg.ListenUnix(path).ok());
  base::Result<size_t> n = c->Write("abc");
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 3u);
}

TEST(DummyClient, CapturesWritesLineByLine) {
  std::unique_ptr<Client> c = MustClient("tcp", "STA_test_dummy");
  ASSERT_TRUE(c->Write("stale").ok());
  c = MustClient("auto", "STA_test_dummy");
  EXPECT_EQ(DummyCapture(), "");
  EXPECT_EQ(*c->Write("a"), 1u);
  EXPECT_EQ(*c->Write("b\n"), 2u);
  EXPECT_EQ(*c->Write(""), 0u);
  EXPECT_EQ(DummyCapture(), "a\nb\n");
}

}  // namespace
}  // namespace zq::core::aggregator
