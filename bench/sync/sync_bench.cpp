// Costs of the concurrency kit: a send/receive pair through a Chan, on one
// thread and across two, and one tick of the shared ticker fanned out to
// 100 subscriptions.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "core/polytick/ticker.h"

namespace zq {
namespace {

// Send then receive on one thread: the uncontended cost of the pair.
void BM_ChanSendReceive(benchmark::State& state) {
  base::Chan<int> ch(1);
  for (auto _ : state) {
    ch.Send(1);
    benchmark::DoNotOptimize(ch.Receive());
  }
}
BENCHMARK(BM_ChanSendReceive);

// A round trip between two threads: one send/receive pair each way, with a
// thread woken on each leg. Capacity 0 is a hand-over.
void BM_ChanPingPong(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  base::Chan<int> ping(cap), pong(cap);
  std::thread echo([&] {
    while (auto v = ping.Receive()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Receive());
  }
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->UseRealTime();

// A producer streaming into a buffered channel that a consumer drains:
// per-element cost when neither side waits for long.
void BM_ChanStream(benchmark::State& state) {
  base::Chan<int> ch(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    while (ch.Receive()) {
    }
  });
  for (auto _ : state) ch.Send(1);
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanStream)->Arg(64)->Arg(400)->UseRealTime();

// One tick fanned out to 100 started subscriptions whose tasks have not
// taken the previous tick: each one drops it and gets the new one.
void BM_TickFanOut100(benchmark::State& state) {
  auto ticker = core::polytick::NewManual();
  std::vector<std::shared_ptr<core::polytick::Subscriber>> subs;
  for (int i = 0; i < 100; ++i) {
    subs.push_back(ticker->Subscribe("task" + std::to_string(i)));
    subs.back()->C();
  }
  base::WallTime t{};
  for (auto _ : state) {
    t += std::chrono::seconds(1);
    ticker->Deliver(t);
  }
  for (auto& s : subs) s->Unsubscribe();
}
BENCHMARK(BM_TickFanOut100);

// The same fan-out with every mailbox empty (every task took its tick);
// the draining is timed too, as one non-blocking receive per subscription.
void BM_TickFanOut100AndTake(benchmark::State& state) {
  auto ticker = core::polytick::NewManual();
  std::vector<std::shared_ptr<core::polytick::Subscriber>> subs;
  std::vector<base::Chan<base::WallTime>*> mailboxes;
  for (int i = 0; i < 100; ++i) {
    subs.push_back(ticker->Subscribe("task" + std::to_string(i)));
    mailboxes.push_back(&subs.back()->C());
  }
  base::WallTime t{};
  for (auto _ : state) {
    t += std::chrono::seconds(1);
    ticker->Deliver(t);
    for (auto* m : mailboxes) benchmark::DoNotOptimize(m->TryReceive());
  }
  for (auto& s : subs) s->Unsubscribe();
}
BENCHMARK(BM_TickFanOut100AndTake);

// One tick delivered through the real clock thread to 100 tasks blocked in
// Receive, until every task has it: the wake-up cost that the agent pays
// once per second.
void BM_TickWakes100Tasks(benchmark::State& state) {
  auto ticker = core::polytick::NewManual();
  base::WaitGroup got;
  std::vector<std::thread> tasks;
  for (int i = 0; i < 100; ++i) {
    auto s = ticker->Subscribe("task" + std::to_string(i));
    auto* ch = &s->C();
    tasks.emplace_back([s, ch, &got] {
      while (ch->Receive()) got.Done();
      s->Unsubscribe();
    });
  }
  base::WallTime t{};
  for (auto _ : state) {
    got.Add(100);
    t += std::chrono::seconds(1);
    ticker->Deliver(t);
    got.Wait();
  }
  ticker->Stop();
  for (auto& th : tasks) th.join();
}
BENCHMARK(BM_TickWakes100Tasks)->UseRealTime();

}  // namespace
}  // namespace zq

BENCHMARK_MAIN();
