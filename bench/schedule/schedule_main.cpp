// The agent's once-a-second wake-up schedule with no work in it, to show
// what the schedule alone costs on a machine: the floor under any agent of
// the same design.
//
//   bench_schedule schedule bare|ours [seconds] [tasks] [wakes] [datagrams]
//   bench_schedule wake [count]       one thread wake, hot and from idle
//   bench_schedule sendto [count]     one 508-byte loopback datagram
//
// The schedule, each second: a clock thread wakes on the whole second and
// hands a tick to `tasks` task threads (20), each of which wakes and goes
// back to sleep; a second clock thread wakes on the half second with no
// subscriber; two threads sleep to the second by themselves (the uptime and
// missed-tick loops); the first task hands one sample to the sender, which
// wakes on it and then on `wakes` - 1 more pacing deadlines 29 ms apart
// (13 wakes in all), sending `datagrams` (59) datagrams of 508 bytes on a
// connected UDP socket to loopback, spread evenly over its wakes. The socket is read by a
// child process, whose CPU is not counted.
//
// "bare" builds this of clock_nanosleep, futexes, a mutex and condition
// variable and sendto; "ours" of the agent's own polytick ticker, Chan,
// Select, Clock and Spawn. Both report CPU per second of the measured window
// (after 2 s of warm-up) from getrusage and per thread from schedstat.
#include <linux/futex.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/polytick/ticker.h"

namespace zq {
namespace {

using namespace std::chrono_literals;

constexpr size_t kDatagramBytes = 508;
constexpr int64_t kPacingNs = 29'000'000;
constexpr int kWarmupSeconds = 2;

int64_t Ns(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return Ns(t);
}

int64_t MonoNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Ns(t);
}

struct Usage {
  int64_t cpu_ns = 0;
  int64_t voluntary = 0;
  int64_t involuntary = 0;
};

Usage SelfUsage() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  Usage u;
  u.cpu_ns = (int64_t{r.ru_utime.tv_sec} + r.ru_stime.tv_sec) * 1'000'000'000 +
             (int64_t{r.ru_utime.tv_usec} + r.ru_stime.tv_usec) * 1000;
  u.voluntary = r.ru_nvcsw;
  u.involuntary = r.ru_nivcsw;
  return u;
}

// A thread's name, nanoseconds on a CPU and times run (schedstat's first
// and third fields).
struct ThreadTime {
  std::string name;
  int64_t ns = 0;
  int64_t runs = 0;
};

// Each thread of this process, by thread id.
std::map<long, ThreadTime> ThreadTimes() {
  std::map<long, ThreadTime> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm"), sched(dir + "/schedstat");
    std::string name;
    int64_t ns = 0, waited = 0, runs = 0;
    std::getline(comm, name);
    sched >> ns >> waited >> runs;
    out[std::atol(e->d_name)] = {name, ns, runs};
  }
  closedir(d);
  return out;
}

// A loopback UDP socket read by a child process until it is killed.
struct Receiver {
  pid_t pid = -1;
  sockaddr_in addr{};

  // A spinning receiver polls without blocking, so a datagram never has to
  // wake it.
  explicit Receiver(bool spin = false) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("receiver socket");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    pid = fork();
    if (pid == 0) {
      char buf[65536];
      for (;;) {
        if (recv(fd, buf, sizeof buf, spin ? MSG_DONTWAIT : 0) < 0 && errno != EINTR && errno != EAGAIN) _exit(0);
      }
    }
    close(fd);
  }
  ~Receiver() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

struct Sender {
  int fd;
  const sockaddr_in& to;
  char payload[kDatagramBytes] = {};
  int64_t sent = 0;

  // Connected, as the agent's client connects its UDP socket when it can;
  // `connected` false sends each datagram with its address instead.
  Sender(const sockaddr_in& addr, bool connected = true)
      : fd(socket(AF_INET, SOCK_DGRAM, 0)), to(addr), connected_(connected) {
    std::fill(std::begin(payload), std::end(payload), 'x');
    if (connected_ && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Sender() { close(fd); }
  void Send() {
    ssize_t n = connected_ ? send(fd, payload, sizeof payload, MSG_NOSIGNAL)
                           : sendto(fd, payload, sizeof payload, MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(sizeof payload)) ++sent;
  }

 private:
  bool connected_;
};

// How many of `datagrams` leave on wake `i` of `wakes`: spread evenly.
int DatagramsOnWake(int i, int wakes, int datagrams) {
  return datagrams * (i + 1) / wakes - datagrams * i / wakes;
}

// --- bare -----------------------------------------------------------------

long Futex(std::atomic<uint32_t>* word, int op, uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val, nullptr, nullptr, 0);
}

// A one-slot mailbox: the waker sets the word and wakes; the sleeper waits
// while it is clear.
struct FutexBox {
  std::atomic<uint32_t> word{0};
  void Post() {
    word.store(1, std::memory_order_release);
    Futex(&word, FUTEX_WAKE, 1);
  }
  // False once `stop` is set.
  bool Take(const std::atomic<bool>& stop) {
    for (;;) {
      if (word.exchange(0, std::memory_order_acquire) != 0) return !stop.load();
      if (stop.load()) return false;
      Futex(&word, FUTEX_WAIT, 0);
    }
  }
};

void SleepUntilRealtime(int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

void SleepUntilMono(int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

int64_t RealNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return Ns(t);
}

// The next instant after now whose Unix time modulo 1 s is `offset_ns`.
int64_t NextAligned(int64_t offset_ns) {
  int64_t now = RealNs();
  int64_t base = now - now % 1'000'000'000 + offset_ns;
  return base > now ? base : base + 1'000'000'000;
}

void Named(const char* name) { pthread_setname_np(pthread_self(), name); }

void RunBare(int64_t end_ns, int tasks, int wakes, int datagrams, const sockaddr_in& to, int64_t* sent) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<FutexBox>> boxes;
  for (int i = 0; i < tasks; ++i) boxes.push_back(std::make_unique<FutexBox>());
  // The sender's queue: a mutex and a condition variable, as a queue of
  // samples would be built bare.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> queue;

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    Named("clock");
    while (!stop.load()) {
      SleepUntilRealtime(NextAligned(0));
      for (auto& b : boxes) b->Post();
    }
  });
  threads.emplace_back([&] {
    Named("half");
    while (!stop.load()) SleepUntilRealtime(NextAligned(500'000'000));
  });
  for (const char* name : {"uptime", "missedticks"}) {
    threads.emplace_back([&, name] {
      Named(name);
      while (!stop.load()) SleepUntilRealtime(NextAligned(0));
    });
  }
  for (int i = 0; i < tasks; ++i) {
    threads.emplace_back([&, i] {
      char name[16];
      std::snprintf(name, sizeof name, "task%02d", i);
      Named(name);
      while (boxes[i]->Take(stop)) {
        if (i == 0) {
          std::lock_guard<std::mutex> l(mu);
          queue.push_back(1);
          cv.notify_one();
        }
      }
    });
  }
  threads.emplace_back([&] {
    Named("sender");
    Sender out(to);
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return !queue.empty() || stop.load(); });
        if (queue.empty()) break;
        queue.pop_front();
      }
      int64_t next = MonoNs();
      for (int w = 0; w < wakes; ++w) {
        if (w > 0) SleepUntilMono(next += kPacingNs);
        for (int d = DatagramsOnWake(w, wakes, datagrams); d > 0; --d) out.Send();
      }
    }
    *sent = out.sent;
  });

  SleepUntilRealtime(end_ns);
  stop.store(true);
  for (auto& b : boxes) b->Post();
  cv.notify_all();
  for (auto& t : threads) t.join();
}

// --- ours -----------------------------------------------------------------

void RunOurs(int64_t end_ns, int tasks, int wakes, int datagrams, const sockaddr_in& to, int64_t* sent) {
  base::Clock& clock = base::DefaultClock();
  auto global = core::polytick::New(1s, 0s, clock);
  auto half = core::polytick::New(1s, 500ms, clock);
  base::Chan<int> samples(1000);
  base::Signal stop;

  std::vector<base::Task> threads;
  for (const char* name : {"uptime", "missedticks"}) {
    threads.push_back(base::Spawn(name, [&] {
      while (!stop.Fired()) {
        base::WallTime now = clock.Now();
        auto into = std::chrono::duration_cast<base::Duration>(now.time_since_epoch()) % 1s;
        clock.SleepUntil(base::AddSaturated(clock.Monotonic(), 1s - into));
      }
    }));
  }
  for (int i = 0; i < tasks; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "task%02d", i);
    auto sub = global->Subscribe(name);
    threads.push_back(base::Spawn(name, [&, i, sub] {
      auto& ticks = sub->C();
      while (ticks.Receive()) {
        if (i == 0) samples.Send(1);
      }
      sub->Unsubscribe();
    }));
  }
  threads.push_back(base::Spawn("sender", [&] {
    Sender out(to);
    base::Select sel;
    std::optional<int> sample;
    const int kSample = sel.AddReceive(samples, &sample);
    int wake = wakes;  // past the last pacing wake: waiting for a sample
    base::MonoTime next{};
    for (;;) {
      sel.SetDeadline(wake < wakes ? base::Deadline::At(next, clock) : base::Deadline::Never(clock));
      int k = sel.Wait();
      if (k == kSample) {
        if (!sample) break;
        wake = 0;
        next = clock.Monotonic();
      } else if (k != base::Select::kTimedOut) {
        break;
      }
      for (int d = DatagramsOnWake(wake, wakes, datagrams); d > 0; --d) out.Send();
      ++wake;
      next = base::AddSaturated(next, base::Duration(kPacingNs));
    }
    *sent = out.sent;
  }));

  SleepUntilRealtime(end_ns);
  stop.Fire();
  global->Stop();
  half->Stop();
  global->FinishCh().Wait();
  samples.Close();
  for (auto& t : threads) t.Join();
}

int Schedule(bool bare, int seconds, int tasks, int wakes, int datagrams) {
  Receiver rx;
  int64_t sent = 0;
  std::map<long, ThreadTime> before, after;
  Usage u0, u1;
  int64_t t0 = 0, t1 = 0;
  // Samples the process and its threads after the warm-up and at the end of
  // the window, between the seconds' wakes, from a thread of its own.
  const int64_t start = NextAligned(0) + int64_t{kWarmupSeconds} * 1'000'000'000;
  const int64_t end = start + int64_t{seconds} * 1'000'000'000 + 1'250'000'000;
  std::thread probe([&] {
    Named("probe");
    SleepUntilRealtime(start + 750'000'000);
    before = ThreadTimes();
    u0 = SelfUsage();
    t0 = MonoNs();
    SleepUntilMono(t0 + int64_t{seconds} * 1'000'000'000);
    t1 = MonoNs();
    u1 = SelfUsage();
    after = ThreadTimes();
  });
  if (bare) {
    RunBare(end, tasks, wakes, datagrams, rx.addr, &sent);
  } else {
    RunOurs(end, tasks, wakes, datagrams, rx.addr, &sent);
  }
  probe.join();
  const double secs = static_cast<double>(t1 - t0) / 1e9;
  std::printf("schedule %s: %.1f s, %d tasks, %d sender wakes, %d datagrams a second (%lld sent in all)\n",
              bare ? "bare" : "ours", secs, tasks, wakes, datagrams, static_cast<long long>(sent));
  std::printf("  process CPU (getrusage)          %7.3f ms per second\n",
              static_cast<double>(u1.cpu_ns - u0.cpu_ns) / 1e6 / secs);
  std::printf("  context switches                 %7.1f voluntary, %.1f involuntary per second\n",
              static_cast<double>(u1.voluntary - u0.voluntary) / secs,
              static_cast<double>(u1.involuntary - u0.involuntary) / secs);
  struct Group {
    int threads = 0;
    int64_t ns = 0;
    int64_t runs = 0;
  };
  std::map<std::string, Group> groups;
  int64_t all = 0;
  for (auto& [tid, v] : after) {
    auto it = before.find(tid);
    if (it == before.end()) continue;
    int64_t d = v.ns - it->second.ns;
    if (v.name != "probe") all += d;
    Group& g = groups[v.name.rfind("task", 0) == 0 ? "task (all)" : v.name];
    g.threads += 1;
    g.ns += d;
    g.runs += v.runs - it->second.runs;
  }
  std::printf("  threads but the probe (schedstat) %7.3f ms per second\n", static_cast<double>(all) / 1e6 / secs);
  for (auto& [name, g] : groups) {
    std::printf("    %-14s %2d threads %7.3f ms per second, %6.1f runs per second, %6.1f us per run\n", name.c_str(),
                g.threads, static_cast<double>(g.ns) / 1e6 / secs, static_cast<double>(g.runs) / secs,
                g.runs > 0 ? static_cast<double>(g.ns) / 1e3 / static_cast<double>(g.runs) : 0.0);
  }
  return 0;
}

// --- single costs ---------------------------------------------------------

// Round trips between two threads through futexes and through Chans: hot,
// so the CPUs hardly go idle between wakes.
void HotPingPong(int count) {
  {
    FutexBox ping, pong;
    std::atomic<bool> stop{false};
    int64_t echo_cpu = 0;
    std::thread echo([&] {
      int64_t c = ThreadCpuNs();
      while (ping.Take(stop)) pong.Post();
      echo_cpu = ThreadCpuNs() - c;
    });
    int64_t c = ThreadCpuNs(), t = MonoNs();
    for (int i = 0; i < count; ++i) {
      ping.Post();
      pong.Take(stop);
    }
    int64_t cpu = ThreadCpuNs() - c, wall = MonoNs() - t;
    stop.store(true);
    ping.Post();
    echo.join();
    std::printf("hot ping-pong, futex: %6.2f us CPU per wake (both sides), %6.2f us per round trip\n",
                static_cast<double>(cpu + echo_cpu) / 2 / count / 1e3, static_cast<double>(wall) / count / 1e3);
  }
  {
    base::Chan<int> ping(0), pong(0);
    int64_t echo_cpu = 0;
    base::Task echo = base::Spawn("echo", [&] {
      int64_t c = ThreadCpuNs();
      while (auto v = ping.Receive()) pong.Send(*v);
      echo_cpu = ThreadCpuNs() - c;
    });
    int64_t c = ThreadCpuNs(), t = MonoNs();
    for (int i = 0; i < count; ++i) {
      ping.Send(1);
      pong.Receive();
    }
    int64_t cpu = ThreadCpuNs() - c, wall = MonoNs() - t;
    ping.Close();
    echo.Join();
    std::printf("hot ping-pong, Chan:  %6.2f us CPU per wake (both sides), %6.2f us per round trip\n",
                static_cast<double>(cpu + echo_cpu) / 2 / count / 1e3, static_cast<double>(wall) / count / 1e3);
  }
}

// A thread that sleeps until another wakes it every 10 ms: the woken
// thread's CPU per wake, and the waker's against a waker that wakes nobody.
void IdleWakes(int count) {
  constexpr int64_t kGapNs = 10'000'000;
  auto waker_only = [&](bool wake, FutexBox* box) {
    int64_t c = ThreadCpuNs(), next = MonoNs();
    for (int i = 0; i < count; ++i) {
      SleepUntilMono(next += kGapNs);
      if (wake) box->Post();
    }
    return ThreadCpuNs() - c;
  };
  int64_t timer_only = waker_only(false, nullptr);
  std::printf("timer wake (clock_nanosleep): %6.2f us CPU per wake\n", static_cast<double>(timer_only) / count / 1e3);
  {
    FutexBox box;
    std::atomic<bool> stop{false};
    int64_t sleeper_cpu = 0;
    std::thread sleeper([&] {
      int64_t c = ThreadCpuNs();
      while (box.Take(stop)) {
      }
      sleeper_cpu = ThreadCpuNs() - c;
    });
    int64_t waker = waker_only(true, &box);
    stop.store(true);
    box.Post();
    sleeper.join();
    std::printf("idle wake, futex: woken thread %6.2f us CPU per wake; waker %6.2f us over a timer wake\n",
                static_cast<double>(sleeper_cpu) / count / 1e3, static_cast<double>(waker - timer_only) / count / 1e3);
  }
  {
    base::Chan<int> ch(1);
    int64_t sleeper_cpu = 0;
    base::Task sleeper = base::Spawn("sleeper", [&] {
      int64_t c = ThreadCpuNs();
      while (ch.Receive()) {
      }
      sleeper_cpu = ThreadCpuNs() - c;
    });
    int64_t c = ThreadCpuNs(), next = MonoNs();
    for (int i = 0; i < count; ++i) {
      SleepUntilMono(next += kGapNs);
      ch.Send(1);
    }
    int64_t waker = ThreadCpuNs() - c;
    ch.Close();
    sleeper.Join();
    std::printf("idle wake, Chan:  woken thread %6.2f us CPU per wake; waker %6.2f us over a timer wake\n",
                static_cast<double>(sleeper_cpu) / count / 1e3, static_cast<double>(waker - timer_only) / count / 1e3);
  }
  {
    // A thread that waits on a base::Clock deadline by itself.
    base::Clock& clock = base::DefaultClock();
    int64_t c = ThreadCpuNs();
    base::MonoTime next = clock.Monotonic();
    for (int i = 0; i < count; ++i) clock.SleepUntil(next += std::chrono::milliseconds(10));
    std::printf("timer wake (base::Clock::SleepUntil): %6.2f us CPU per wake\n",
                static_cast<double>(ThreadCpuNs() - c) / count / 1e3);
  }
}

void SendTo(int count, bool spin, bool connected) {
  Receiver rx(spin);
  Sender out(rx.addr, connected);
  std::printf("%s socket, %s receiver:\n", connected ? "a connected" : "an unconnected",
              spin ? "a spinning" : "a blocking");
  int64_t c = ThreadCpuNs();
  for (int i = 0; i < count; ++i) out.Send();
  std::printf("sendto %zu bytes to loopback, back to back: %6.2f us CPU each (%lld sent)\n", kDatagramBytes,
              static_cast<double>(ThreadCpuNs() - c) / count / 1e3, static_cast<long long>(out.sent));
  // As the sender sends: a few at a time, 29 ms apart, so that each burst
  // starts on a thread just woken.
  const int bursts = std::max(1, count / 1000);
  for (int burst : {1, 5, 20}) {
    int64_t cpu = 0, next = MonoNs();
    for (int b = 0; b < bursts; ++b) {
      SleepUntilMono(next += kPacingNs);
      int64_t t = ThreadCpuNs();
      for (int d = 0; d < burst; ++d) out.Send();
      cpu += ThreadCpuNs() - t;
    }
    std::printf("sendto %zu bytes to loopback, %2d every 29 ms:  %6.2f us CPU each\n", kDatagramBytes, burst,
                static_cast<double>(cpu) / (bursts * burst) / 1e3);
  }
  // What a just-woken thread pays for anything: nothing, and one trivial
  // system call, timed the same way.
  for (bool syscall : {false, true}) {
    int64_t cpu = 0, next = MonoNs();
    for (int b = 0; b < bursts; ++b) {
      SleepUntilMono(next += kPacingNs);
      int64_t t = ThreadCpuNs();
      if (syscall) getppid();
      cpu += ThreadCpuNs() - t;
    }
    std::printf("%s, every 29 ms:  %6.2f us CPU\n", syscall ? "getppid()" : "nothing  ",
                static_cast<double>(cpu) / bursts / 1e3);
  }
}

int PrintUsage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s schedule bare|ours [seconds] [tasks] [wakes] [datagrams]\n"
               "       %s wake [count]\n"
               "       %s sendto [count]\n",
               prog, prog, prog);
  return 2;
}

int Main(int argc, char** argv) {
  if (argc < 2) return PrintUsage(argv[0]);
  std::string what = argv[1];
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  if (what == "schedule" && argc >= 3) {
    std::string kind = argv[2];
    if (kind != "bare" && kind != "ours") return PrintUsage(argv[0]);
    int seconds = arg(3, 60), tasks = arg(4, 20), wakes = arg(5, 13), datagrams = arg(6, 59);
    if (seconds < 1 || tasks < 1 || wakes < 1 || datagrams < 0) return PrintUsage(argv[0]);
    return Schedule(kind == "bare", seconds, tasks, wakes, datagrams);
  }
  if (what == "wake") {
    int count = std::max(1, arg(2, 500));
    HotPingPong(count * 100);
    IdleWakes(count);
    return 0;
  }
  if (what == "sendto") {
    for (bool connected : {true, false}) SendTo(std::max(1, arg(2, 100000)), false, connected);
    SendTo(std::max(1, arg(2, 100000)), true, true);
    return 0;
  }
  return PrintUsage(argv[0]);
}

}  // namespace
}  // namespace zq

int main(int argc, char** argv) { return zq::Main(argc, argv); }
