/*
 * Drives a resolver with a scripted lookup and a clock moved by hand, so that flushes come on
 * demand and the fixture's tests need no network. Names go in through `Resolve`, and tests with a
 * running resolver poll with `Settled` until its task has stored an answer; tests that leave it
 * unstarted inspect the queue directly. The last two tests use the process-wide resolver and the
 * system lookup instead.
 */
#include "agents/common/resolver.h"

#include "agents/globals/globals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zq::agents::common {
namespace {

using namespace std::chrono_literals;

const Address kV4 = {10, 0, 0, 7};
const Address kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A scripted name service that records what it was asked.
class FakeDns {
 public:
  // Replaces an earlier answer, which lets a test change what a name resolves to after it has been
  // cached.
  void Set(const std::string& name, base::Result<std::vector<Address>> answer) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.insert_or_assign(name, std::move(answer));
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }
  LookupFunc Func() {
    // Runs on the resolver's task while the test thread calls `Set` and `Asked`, hence the mutex.
    // It captures `this`, so the fake must outlive the resolver.
    return [this](const std::string& name) -> base::Result<std::vector<Address>> {
      std::lock_guard<std::mutex> l(mu_);
      asked_.push_back(name);
      auto it = answers_.find(name);
      if (it == answers_.end()) return base::Error("lookup " + name + ": no such host");
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, base::Result<std::vector<Address>>> answers_;
  std::vector<std::string> asked_;
};

// Polls until the name is no longer pending (the resolver task runs on its
// own; there is nothing else to wait on).
std::pair<ResolveStatus, Address> Settled(Resolver& r, std::string_view name) {
  // Past the deadline the pending answer is returned, so a stuck lookup fails the caller's
  // comparison instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto got = r.Resolve(name);
    if (got.first != kResolvePending || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(1ms);
  }
}

// Member order matters: `resolver` is declared last and so destroyed first, and its destructor
// joins the tasks while the clock, queue and fake they use still exist.
struct ResolverTest : ::testing::Test {
  base::FakeClock clock;
  base::Chan<std::string> queue{globals::kResolverQueueCapacity};
  FakeDns dns;
  Resolver resolver{queue, dns.Func(), clock};
};

TEST_F(ResolverTest, AnswersFromTheCacheOnceTheLookupIsDone) {
  struct Case {
    const char* name;
    base::Result<std::vector<Address>> answer;
    ResolveStatus want;
    const char* text;
  };
  const Case cases[] = {
      {"db-1", std::vector<Address>{kV4}, kResolved, "10.0.0.7"},
      {"v6only", std::vector<Address>{kV6}, kResolved, "2001:db8::1"},
      {"mixed", std::vector<Address>{kV6, kV4, {10, 0, 0, 8}}, kResolved, "10.0.0.7"},  // first IPv4 wins
      {"mapped", std::vector<Address>{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}}, kResolved, "1.2.3.4"},
      {"gone", base::Error("lookup gone: no such host"), kUnresolvable, ""},
      {"empty-answer", std::vector<Address>{}, kUnresolvable, ""},
  };
  resolver.Start();
  for (const Case& c : cases) dns.Set(c.name, c.answer);
  for (const Case& c : cases) {
    // A miss answers pending whatever the task does meanwhile, so this cannot race with the
    // lookups.
    EXPECT_EQ(resolver.ResolveStr(c.name), std::make_pair(kResolvePending, std::string())) << c.name;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Settled(resolver, c.name).first, c.want) << c.name;
    EXPECT_EQ(resolver.ResolveStr(c.name), std::make_pair(c.want, std::string(c.text))) << c.name;
  }
  // One lookup per name, however often it was asked for.
  EXPECT_EQ(dns.Asked().size(), std::size(cases));
  auto [status, addr] = resolver.Resolve("mapped");
  EXPECT_EQ(addr, (Address{1, 2, 3, 4}));  // IPv4 in its 4-byte form
}

TEST_F(ResolverTest, TrimmedLowerCasedNamesShareOneEntry) {
  dns.Set("db-1", std::vector<Address>{kV4});
  resolver.Start();
  EXPECT_EQ(resolver.Resolve(" DB-1 ").first, kResolvePending);
  EXPECT_NE(resolver.Resolve("db-1").first, kUnresolvable);  // pending, or resolved already
  EXPECT_EQ(Settled(resolver, "Db-1\t"), std::make_pair(kResolved, kV4));
  // The three spellings all become the key db-1, and that is also the form the lookup function
  // receives.
  EXPECT_EQ(dns.Asked(), std::vector<std::string>{"db-1"});
}

TEST_F(ResolverTest, EmptyNameIsUnresolvableWithoutAQueueOffer) {
  EXPECT_EQ(resolver.Resolve("").first, kUnresolvable);
  EXPECT_EQ(resolver.Resolve("   ").first, kUnresolvable);
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(ResolverTest, AddressLiteralResolvesToItselfWithoutALookup) {
  resolver.Start();
  // A literal takes the same path through the queue as a host name, so its first answer is pending
  // too; only the call to the lookup function is left out.
  EXPECT_EQ(resolver.ResolveStr("10.0.0.7").first, kResolvePending);
  EXPECT_EQ(Settled(resolver, "10.0.0.7"), std::make_pair(kResolved, kV4));
  EXPECT_EQ(Settled(resolver, "2001:DB8::1"), std::make_pair(kResolved, kV6));
  EXPECT_EQ(Settled(resolver, "::ffff:10.0.0.7"), std::make_pair(kResolved, kV4));
  EXPECT_TRUE(dns.Asked().empty());
}

TEST_F(ResolverTest, FullQueueStoresNothingAndTheNextCallOffersAgain) {
  // Not started: nothing takes names off the queue.
  for (size_t i = 0; i < globals::kResolverQueueCapacity; ++i) {
    ASSERT_EQ(resolver.Resolve("host" + std::to_string(i)).first, kResolvePending);
  }
  ASSERT_EQ(queue.size(), globals::kResolverQueueCapacity);
  // Refused by the full queue, so no entry is stored, though the answer is the same pending as for
  // a queued name.
  EXPECT_EQ(resolver.Resolve("late").first, kResolvePending);
  EXPECT_EQ(queue.size(), globals::kResolverQueueCapacity);
  // Names already queued are not offered twice.
  EXPECT_EQ(resolver.Resolve("host0").first, kResolvePending);
  // Frees one place, which the next call for late fills; the drain below then finds it last,
  // behind the names queued earlier.
  ASSERT_EQ(queue.TryReceive(), std::optional<std::string>("host0"));
  EXPECT_EQ(resolver.Resolve("late").first, kResolvePending);
  EXPECT_EQ(queue.size(), globals::kResolverQueueCapacity);
  std::optional<std::string> last;
  while (auto n = queue.TryReceive()) last = n;
  EXPECT_EQ(last, std::optional<std::string>("late"));
}

TEST_F(ResolverTest, FlushEvery30MinutesForgetsAnswersAndLooksUpAgain) {
  dns.Set("db-1", std::vector<Address>{kV4});
  resolver.Start();
  ASSERT_TRUE(clock.AwaitPending(1));  // the flush task's wait
  EXPECT_EQ(resolver.Resolve("db-1").first, kResolvePending);
  EXPECT_EQ(Settled(resolver, "db-1"), std::make_pair(kResolved, kV4));
  // The cached address must outlive this change: it still answers at 29 minutes, and the failure
  // shows only after the flush at 30.
  dns.Set("db-1", base::Error("lookup db-1: no such host"));

  clock.Advance(29min);
  EXPECT_EQ(resolver.Resolve("db-1"), std::make_pair(kResolved, kV4));

  clock.Advance(1min);
  ASSERT_TRUE(clock.AwaitPending(1));  // back to waiting, so the flush is done
  EXPECT_EQ(resolver.Resolve("db-1").first, kResolvePending);
  EXPECT_EQ(Settled(resolver, "db-1").first, kUnresolvable);
  EXPECT_EQ(dns.Asked().size(), 2u);

  // Failures are forgotten the same way.
  dns.Set("db-1", std::vector<Address>{kV6});
  clock.Advance(30min);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(resolver.Resolve("db-1").first, kResolvePending);
  EXPECT_EQ(Settled(resolver, "db-1"), std::make_pair(kResolved, kV6));
}

TEST_F(ResolverTest, FlushAlsoDropsPendingEntries) {
  // Not started: the entry stays pending with its name in the queue.
  EXPECT_EQ(resolver.Resolve("db-1").first, kResolvePending);
  // Drops the entry but not the queued name, so the next call misses and db-1 is in the queue
  // twice.
  resolver.Flush();
  EXPECT_EQ(resolver.Resolve("db-1").first, kResolvePending);
  EXPECT_EQ(queue.size(), 2u);  // offered again
}

TEST(ProcessResolver, ResolvesThroughTheProcessQueue) {
  // `StartResolver` flushes this entry, but the name stays in the queue and is still looked up.
  EXPECT_EQ(ResolveStr("127.0.0.1").first, kResolvePending);  // offered before the start
  StartResolver();
  StartResolver();
  std::pair<ResolveStatus, std::string> got;
  for (int i = 0; i < 10000 && (got = ResolveStr("127.0.0.1")).first == kResolvePending; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, std::make_pair(kResolved, std::string("127.0.0.1")));
  // Final for the process, since the resolver cannot start again; a later test in the same process
  // could not rely on its tasks.
  StopResolverForTest();
}

// Only names the hosts file answers: tests send no query off the machine.
TEST(SystemLookup, ResolvesLocalhost) {
  auto r = SystemLookup("localhost");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r->empty());
  // Which family localhost yields depends on the machine, so either size passes.
  for (const Address& a : *r) EXPECT_TRUE(a.size() == 4 || a.size() == 16);
  EXPECT_EQ(AddressText(Address{127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(AddressText(Address{}), "");
}

}  // namespace
}  // namespace zq::agents::common
