// The senders that drain the samples queue into the local aggregator, one
// task for the life of the agent:
//
//   - SendGobsToAggregator: binary frames; on UDP `sendGobsToAggregatorPacket`
//     (frames of at most 508 bytes, the current second's samples paced over
//     its first 725 ms), on a unix stream `sendGobsToAggregatorStream` (frames
//     of at most 7735 bytes, written as each sample arrives);
//   - SendToAggregator: text lines, UDP only.
//
//   base::Chan<telemetry::Sample> samples(400);
//   base::Chan<int> done(1);
//   base::Task t = base::Spawn("aggregator", [&] {
//     SendGobsToAggregator(samples, &done, "127.0.0.1:8034", "zq_mysql_metrics", &log::Writer());
//   });
//   ... samples.Close(); done.Receive();
//
// Every sender adds the metrics-sent point to each sample, logs its traffic
// statistics every ten minutes and once more when the queue is closed, then
// closes its client and posts one token (1) to `done` when given. Write
// failures never stop a sender: they are counted and the frame is lost.
//
// Time comes from base::DefaultClock() (the pacing reads the wall clock).
// The functions run on the calling task; the samples queue may be fed from
// any task, and is closed by its owner to end the sender.
#pragma once

#include <string_view>

#include "base/sync.h"
#include "core/aggregator/client.h"
#include "core/log/logger.h"
#include "core/telemetry/telemetry.h"

namespace zq::core::aggregator {

inline constexpr base::Duration kStatsPeriod = std::chrono::seconds(600);

// Binary frames to `address` (made with NewClient("auto", address)) until
// `samples` is closed. A client that cannot be made is fatal through
// `logger`, or an internal failure "unable to create client" without one.
void SendGobsToAggregator(base::Chan<telemetry::Sample>& samples, base::Chan<int>* done, std::string_view address,
                          std::string_view agent_name, log::Logger* logger);

// Text lines to `address` until `samples` is closed. A stream transport is an
// internal failure ("plain over unix socket not yet supported"); the client
// is closed and the done token posted on that way out too.
void SendToAggregator(base::Chan<telemetry::Sample>& samples, base::Chan<int>* done, std::string_view address,
                      std::string_view agent_name, log::Logger* logger);

// The two binary loops on a client made by the caller; they return once the
// queue is closed (the packet loop sends what it still holds first) and
// leave the client open.
void sendGobsToAggregatorPacket(base::Chan<telemetry::Sample>& samples, log::Logger* logger, Client& client,
                                std::string_view agent_name);
void sendGobsToAggregatorStream(base::Chan<telemetry::Sample>& samples, log::Logger* logger, Client& client,
                                std::string_view agent_name);

}  // namespace zq::core::aggregator
