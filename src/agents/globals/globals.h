// The process-wide state that the framework's start-up prepares for the
// foundation: the log destination, the action timers' defaults, the process
// API client and host id, the global ticker, and the resolver queue.
//
//   globals::Config c;                       // from the parsed options
//   c.programName = "zq_mysql_metrics";
//   c.hostId = hostId;
//   c.logType = "file"; c.logDir = "/var/log/kavrimot"; ...
//   globals::Init(c, std::make_unique<api_client::Client>(token));
//   ...
//   auto sub = globals::GlobalTicker().Subscribe("SendLoop");
//
// `Init` is the one explicit start-up step, run once on the start-up thread
// after the options are parsed and before any periodic task starts; a
// failure ends the process with a fatal log line. Everything it makes lives
// until the process ends (the agent ends with _exit, so nothing here is ever
// destroyed outside tests). The getters are safe from any thread once Init
// has returned. The resolver queue exists from its first use on, with or
// without Init, and is never closed.
//
// This is a folder of its own rather than part of agents/common: it needs
// the API client, the ticker and the action timers, while agents/common
// (exit handling, the resolver) sits below them; agents/common may include
// this header for the resolver queue, since nothing here includes
// agents/common.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "base/clock.h"
#include "base/sync.h"
#include "core/polytick/ticker.h"

namespace zq::agents::globals {

// The options Init reads.
struct Config {
  std::string programName;  // in file names and the syslog tag
  uint64_t hostId = 0;
  std::string logType = "stderr";  // "stderr", "file" or "syslog"
  std::string logDir;              // for "file"
  int64_t logMaxSize = 0;          // for "file": millions of bytes
  int logMaxBackups = 0;           // for "file"
  int logLevel = 4;                // INFO
  // The global ticker's clock (tests give a fake one).
  base::Clock* clock = nullptr;
};

// The start-up's steps, each callable on its own, in this order: the client
// and host id (`SetClient`), the action timers' defaults (`SetTimerDefaults`:
// a stale delay of 60 s, with the process client and host id), the log
// destination (`ChooseLogDestination`: "stderr": as it is; "file": the
// rotating file "<logDir>/<program>_<host>.log" capturing standard error and
// output; "syslog": tag "<program>_<host>"; anything else: the fatal line
// "illegal value for --log-type:<value>"), the log level with the client's
// logger (`UseLogLevel`), and the global ticker (`StartGlobalTicker`: every
// whole second). `client` may be null (no service calls). Each step runs
// once; a second call of SetClient or StartGlobalTicker is an internal
// failure.
void SetClient(std::unique_ptr<api_client::Client> client, uint64_t hostId);
void SetTimerDefaults();
void ChooseLogDestination(const Config& config);
void UseLogLevel(int level);
void StartGlobalTicker(base::Clock* clock = nullptr);

// All of the steps above, in their order. A second call is an internal
// failure.
void Init(const Config& config, std::unique_ptr<api_client::Client> client);

// Null before Init or without a client.
api_client::Client* ApiClient();
// 0 before Init.
uint64_t HostId();
// The process-wide one-second ticker; an internal failure before Init.
core::polytick::Ticker& GlobalTicker();

// The queue of host names for the background resolver: `Resolve` offers
// names without waiting, the resolver task takes them one at a time.
inline constexpr size_t kResolverQueueCapacity = 256;
base::Chan<std::string>& ResolverQueue();

// For tests: stops and drops the ticker, drops the client, resets the
// action timers' defaults and empties the resolver queue, so Init may run
// again. The log destination stays as it is.
void ResetForTest();

}  // namespace zq::agents::globals
