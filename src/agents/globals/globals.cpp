/*
 * Holds the process-wide API client, host ID, one-second ticker and resolver queue, and sets up
 * timers and logging at start-up. Init runs the steps in a fixed order, because later ones read
 * what SetClient stored. The accessors take the same mutex but hand out bare pointers or
 * references, so the objects must outlive their users; only ResetForTest takes them away.
 */
#include "agents/globals/globals.h"

#include <filesystem>
#include <mutex>

#include "agents/action/action.h"
#include "base/errors.h"
#include "base/text.h"
#include "log/log.h"
#include "log/logfile/logfile.h"

namespace zq::agents::globals {

namespace {

using namespace std::chrono_literals;

struct State {
  std::mutex mu;
  // Kept apart from client, so that a null client also counts as set and a second call still
  // fails.
  bool clientSet = false;
  std::unique_ptr<api_client::Client> client;
  uint64_t hostId = 0;
  std::unique_ptr<core::polytick::Ticker> ticker;
};

// Never destroyed: tasks use the client and the ticker until _exit.
State& S() {
  static auto* s = new State;
  return *s;
}

// The API client's warnings, into the process log.
class ProcessLogger final : public api_client::Logger {
 public:
  void Warnf(const std::string& message) override { log::Warn(message); }
};

}  // namespace

void SetClient(std::unique_ptr<api_client::Client> client, uint64_t hostId) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.clientSet) base::Fail("process state initialised twice");
  s.clientSet = true;
  s.client = std::move(client);
  s.hostId = hostId;
}

void SetTimerDefaults() {
  action::TimerOptions defaults;
  defaults.Stale = 60s;
  action::SetProcessDefaults(defaults);
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  // Reads the client and host ID, so SetClient must have run first.
  action::RegisterProcessClient(s.client.get(), s.hostId);
}

void ChooseLogDestination(const Config& c) {
  if (c.logType == "stderr") return;
  if (c.logType == "file") {
    log::logfile::Options o;
    // logMaxSize is in units of a million bytes.
    o.MaxSize = c.logMaxSize * 1'000'000;
    o.MaxBackups = c.logMaxBackups;
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    // Joined as paths: the default directory ends with a '/'.
    const std::string path =
        (std::filesystem::path(c.logDir) / base::Sprintf("%s_%d.log", c.programName, c.hostId)).lexically_normal();
    if (base::Error err = log::UseLogfile(path, o)) log::Fatal(err);
    return;
  }
  if (c.logType == "syslog") {
    if (base::Error err = log::UseSyslog(base::Sprintf("%s_%d", c.programName, c.hostId))) log::Fatal(err);
    return;
  }
  // Any other value, the empty one included, ends in a fatal error.
  log::Fatal("illegal value for --log-type:", c.logType);
}

void UseLogLevel(int level) {
  log::SetLevel(level);
  // The client is given a bare pointer, so the logger is never destroyed.
  static auto* logger = new ProcessLogger;
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.client) s.client->SetLog(logger);
}

void StartGlobalTicker(base::Clock* clock) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.ticker) base::Fail("global ticker started twice");
  // A null clock selects the default one.
  s.ticker = core::polytick::New(1s, 1s, clock ? *clock : base::DefaultClock());
}

void Init(const Config& config, std::unique_ptr<api_client::Client> client) {
  SetClient(std::move(client), config.hostId);
  SetTimerDefaults();
  ChooseLogDestination(config);
  UseLogLevel(config.logLevel);
  StartGlobalTicker(config.clock);
}

api_client::Client* ApiClient() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  // Null before SetClient, or when it was given a null client.
  return s.client.get();
}

uint64_t HostId() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  return s.hostId;
}

core::polytick::Ticker& GlobalTicker() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (!s.ticker) base::Fail("global ticker used before start-up");
  return *s.ticker;
}

base::Chan<std::string>& ResolverQueue() {
  // Created on first use; initialisation of a local static is thread-safe.
  static auto* q = new base::Chan<std::string>(kResolverQueueCapacity);
  return *q;
}

// Takes the objects out under the lock but stops and destroys them after releasing it, so a thread
// calling an accessor meanwhile is not held up by the teardown.
void ResetForTest() {
  State& s = S();
  std::unique_ptr<core::polytick::Ticker> ticker;
  std::unique_ptr<api_client::Client> client;
  {
    std::lock_guard<std::mutex> l(s.mu);
    ticker = std::move(s.ticker);
    client = std::move(s.client);
    s.hostId = 0;
    s.clientSet = false;
  }
  action::ResetForTest();
  if (ticker) ticker->Stop();
  ticker.reset();
  client.reset();
  // The queue itself outlives the reset, so leftover entries are drained.
  while (ResolverQueue().TryReceive()) {
  }
}

}  // namespace zq::agents::globals
