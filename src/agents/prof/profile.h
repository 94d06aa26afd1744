// Profiles of the agent itself, taken at a fixed interval and uploaded to
// the service, when the hidden `profiling` option ("kind/interval") is set.
//
//   // on its own task; ends with an option error or when ctx ends
//   base::Error err = prof::Profile(client, host, "zq-mysql-metrics", "cpu/30s", ctx);
//   if (err) log::Println(err);
//
// Kinds this build makes: "cpu", a CPU profile of exactly one interval in
// gperftools' format; "threads", a snapshot of every thread's stack as text
// (thread_stacks.h) at the end of each interval. "heap", "block", "mutex"
// and "threadcreate" are known kinds that this build cannot make honestly:
// they are refused with an error rather than uploaded empty. An interval of
// 0 or less is refused too, as it would upload back to back.
//
// Profiling settings are process-wide: one Profile per process. A second
// one asking for CPU profiles fails at its first cycle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/sync.h"

namespace zq::agents::prof {

// The name of the all-threads stack profile.
inline constexpr std::string_view kThreadsProfile = "threads";

struct ProfileOption {
  std::string kind;
  base::Duration interval{};
};

// "kind/interval": the checks and messages of Profile, in their order.
base::Result<ProfileOption> ParseProfileOption(std::string_view option);

// Parses the option, then repeats: start a CPU profile (kind "cpu"), wait
// the interval by `clock`, take the profile, upload it with SendProfile
// under the kind's name, log the outcome. Returns the option's error, the
// error of a CPU profile that cannot start, or success once `ctx` ends;
// whatever it switched on is switched off again.
base::Error Profile(api_client::Client& client, uint64_t host, std::string_view program, std::string_view option,
                    const base::Context& ctx = base::Context(), base::Clock& clock = base::DefaultClock());

}  // namespace zq::agents::prof
