/*
 * Checks the option against a fixed table of kinds, then loops on the calling thread: wait,
 * collect, upload. An error in the option, in the signal setup or in starting a CPU profile ends
 * the loop, while a failed collection or upload is logged and the next cycle follows. One buffer
 * serves all cycles.
 */
#include "agents/prof/profile.h"

#include <array>

#include "agents/prof/cpu_profile.h"
#include "agents/prof/thread_stacks.h"
#include "base/text.h"
#include "log/log.h"

namespace zq::agents::prof {

namespace {

struct Kind {
  std::string_view name;
  // Empty when this build makes the kind; else why it cannot.
  std::string_view unavailable;
};

// A reason in the second field turns a known name into a refusal that explains itself; a name not
// listed here gets the "bad profile type" message.
constexpr std::array<Kind, 6> kKinds{{
    {"cpu", ""},
    {"heap", "heap sampling needs gperftools' allocator, which this build does not link"},
    {"block", "blocking events are not sampled in this build"},
    {"mutex", "lock contention is not sampled in this build"},
    {kThreadsProfile, ""},
    {"threadcreate", "the stacks that create threads are not recorded in this build"},
}};

}  // namespace

base::Result<ProfileOption> ParseProfileOption(std::string_view option) {
  // "cpu/30s" gives two parts, "heap" one and "cpu/30s/x" three; only two are accepted.
  std::vector<std::string> parts = base::Split(option, "/");
  if (parts.size() != 2) return base::Errorf("prof: option '%s' isn't type/duration", option);
  auto interval = base::ParseDuration(parts[1]);
  if (!interval.ok()) return base::Errorf("prof: bad duration in option '%s': %v", option, interval.error());
  if (interval.value() <= base::Duration::zero()) {
    return base::Errorf("prof: bad duration in option '%s': the interval must be more than 0s", option);
  }
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (k.name == parts[0]) kind = &k;
  }
  if (!kind) return base::Errorf("prof: bad profile type in option '%s'", option);
  if (!kind->unavailable.empty()) {
    return base::Errorf("prof: %s profiles aren't available (option '%s'): %s", kind->name, option,
                        kind->unavailable);
  }
  return ProfileOption{parts[0], interval.value()};
}

base::Error Profile(api_client::Client& client, uint64_t host, std::string_view program, std::string_view option,
                    const base::Context& ctx, base::Clock& clock) {
  auto parsed = ParseProfileOption(option);
  if (!parsed.ok()) return parsed.error();
  const std::string& kind = parsed->kind;
  const bool cpu = kind == "cpu";
  // Installing the handler up front makes a signal held by other code an error here; left to
  // WriteThreadStacks, it would be a warning in every cycle.
  if (kind == kThreadsProfile) {
    if (base::Error err = InstallThreadStacks()) return err.Wrap("prof: can't take thread stacks");
  }
  log::Printf("will send %s profile every %v", kind, parsed->interval);

  CpuProfile cpuProfile;  // stops a profile still running when we return
  std::string buffer;
  for (;;) {
    // The CPU profile spans the wait alone: it is stopped before the upload, so the upload is not
    // sampled.
    if (cpu) {
      if (base::Error err = cpuProfile.Start()) return base::Errorf("prof: error starting CPU profile: %v", err);
    }
    // True when ctx ended before the interval did: the incomplete profile is dropped, not sent.
    if (ctx.Done().WaitUntil(base::Deadline::After(parsed->interval, clock))) return {};
    base::Error made = cpu ? cpuProfile.Stop(buffer) : WriteThreadStacks(buffer);
    if (made) {
      log::Warnln("error making", kind, "profile:", made);
    } else {
      api_client::Reply r = client.Agents.SendProfile(host, program, kind, buffer);
      if (!r.ok()) {
        log::Warnln("error sending", kind, "profile:", r.error);
      } else {
        log::Println("sent", kind, "profile");
      }
    }
    // Both collectors append, so without this each upload would carry the earlier profiles too.
    buffer.clear();
  }
}

}  // namespace zq::agents::prof
