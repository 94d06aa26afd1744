#include "agents/globals/globals.h"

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
  bool initialised = false;
  std::unique_ptr<api_client::Client> client;
  uint64_t hostId = 0;
  std::unique_ptr<core::polytick::Ticker> ticker;
};

// Never destroyed: tasks use the client and the ticker until _exit.
State& S() {
  static auto* s = new State;
  return *s;
}

void ChooseLogDestination(const Config& c) {
  if (c.logType == "stderr") return;
  if (c.logType == "file") {
    log::logfile::Options o;
    o.MaxSize = c.logMaxSize * 1'000'000;
    o.MaxBackups = c.logMaxBackups;
    o.CaptureStderr = true;
    o.CaptureStdout = true;
    const std::string path = c.logDir + "/" + base::Sprintf("%s_%d.log", c.programName, c.hostId);
    if (base::Error err = log::UseLogfile(path, o)) log::Fatal(err);
    return;
  }
  if (c.logType == "syslog") {
    if (base::Error err = log::UseSyslog(base::Sprintf("%s_%d", c.programName, c.hostId))) log::Fatal(err);
    return;
  }
  log::Fatalln("illegal value for --log-type:", c.logType);
}

}  // namespace

void Init(const Config& config, std::unique_ptr<api_client::Client> client) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.initialised) base::Fail("process state initialised twice");
  ChooseLogDestination(config);
  log::SetLevel(config.logLevel);

  s.client = std::move(client);
  s.hostId = config.hostId;
  action::TimerOptions defaults;
  defaults.Stale = 60s;
  action::SetProcessDefaults(defaults);
  action::RegisterProcessClient(s.client.get(), s.hostId);

  base::Clock& clock = config.clock ? *config.clock : base::DefaultClock();
  s.ticker = core::polytick::New(1s, 1s, clock);
  s.initialised = true;
}

api_client::Client* ApiClient() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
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
  static auto* q = new base::Chan<std::string>(kResolverQueueCapacity);
  return *q;
}

void ResetForTest() {
  State& s = S();
  std::unique_ptr<core::polytick::Ticker> ticker;
  std::unique_ptr<api_client::Client> client;
  {
    std::lock_guard<std::mutex> l(s.mu);
    ticker = std::move(s.ticker);
    client = std::move(s.client);
    s.hostId = 0;
    s.initialised = false;
  }
  action::ResetForTest();
  if (ticker) ticker->Stop();
  ticker.reset();
  client.reset();
  while (ResolverQueue().TryReceive()) {
  }
}

}  // namespace zq::agents::globals
