// A small agent that only waits for its end, for the shutdown tests: it
// routes the standard signals to the orderly shutdown and says "ready" on
// standard output once they are routed.
//
//   zq_shutdown_probe SERVICE_URL MODE
//
// MODE is the exit callback the agent core would supply:
//   clean     returns true              dirty     returns false
//   none      no callback               panic     raises an internal failure
//   block     stores "handleSamples" and never returns
//   slow      returns true after 500 ms
//   self      as clean; the probe interrupts itself after "ready"
//   self-many as clean; the callback tries three self-interrupts and prints
//             their results ("self: 1 0 0")
//   twice     as clean; a second HandleStandardSignals is tried first and
//             its failure printed ("twice: <message>")
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agents/common/exit.h"
#include "agents/signals/signals.h"
#include "api-client/client.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/signals/signals.h"

namespace {

using namespace zq;
using namespace std::chrono_literals;

void Say(const std::string& s) {
  ssize_t n = ::write(1, s.data(), s.size());
  (void)n;
}

bool Routed() {
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  return sa.sa_handler != SIG_DFL;
}

agents::signals::ExitCallback CallbackFor(const std::string& mode) {
  using agents::signals::ProgressSlot;
  if (mode == "none") return nullptr;
  if (mode == "dirty") return [](int, ProgressSlot&) { return false; };
  if (mode == "panic") return [](int, ProgressSlot&) -> bool { base::Fail("cleanup broke"); };
  if (mode == "block") {
    return [](int, ProgressSlot& p) {
      p.Set("handleSamples");
      base::Signal never;
      never.Wait();
      return true;
    };
  }
  if (mode == "slow") {
    return [](int, ProgressSlot&) {
      std::this_thread::sleep_for(500ms);
      return true;
    };
  }
  if (mode == "self-many") {
    return [](int, ProgressSlot&) {
      std::string out = "self:";
      for (int i = 0; i < 3; ++i) out += core::signals::SelfInterrupt() ? " 1" : " 0";
      Say(out + "\n");
      return true;
    };
  }
  return [](int, ProgressSlot&) { return true; };
}

}  // namespace

int main(int argc, char** argv) {
  agents::common::InstallExitHandlers();
  if (argc != 3) {
    Say("usage: zq_shutdown_probe SERVICE_URL MODE\n");
    return 64;
  }
  const std::string mode = argv[2];
  api_client::SetApiURI(argv[1]);
  static api_client::Client* client = new api_client::Client("tok");
  base::Task signals = base::Spawn("signals", [mode] {
    agents::signals::HandleStandardSignals(client, 7, "zq-mysql-metrics", "1.8.432", CallbackFor(mode));
  });
  while (!Routed()) std::this_thread::sleep_for(1ms);
  if (mode == "twice") {
    try {
      core::signals::HandleStandardSignals([](int) {});
    } catch (const base::InternalFailure& f) {
      Say(std::string("twice: ") + f.what() + "\n");
    }
  }
  Say("ready\n");
  if (mode == "self") Say(core::signals::SelfInterrupt() ? "self: 1\n" : "self: 0\n");
  base::Signal never;
  never.Wait();
}
