// The Amazon CloudWatch Logs operation the agent uses, over the JSON
// protocol (target prefix Logs_20140328, version 1.1).
//
//   LogsClient logs(cfg);
//   GetLogEventsInput in{.LogGroupName = "RDSOSMetrics", .LogStreamName = "db-ABC", .Limit = 1};
//   auto out = logs.GetLogEvents(in);   // out->Events
//
// Event messages are the service's text, taken as they come; nothing here
// logs them. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/aws/config.h"

namespace zq::platform::aws {

struct GetLogEventsInput {
  std::string LogGroupName;
  std::string LogStreamName;
  std::optional<int64_t> StartTime;  // milliseconds since the epoch
  std::optional<bool> StartFromHead;
  std::optional<int> Limit;
};

struct OutputLogEvent {
  std::optional<std::string> Message;
  std::optional<int64_t> Timestamp;  // milliseconds since the epoch
  std::optional<int64_t> IngestionTime;
};

struct GetLogEventsOutput {
  std::vector<OutputLogEvent> Events;
  std::string NextForwardToken;
};

class LogsClient {
 public:
  explicit LogsClient(std::shared_ptr<Config> cfg);

  base::Result<GetLogEventsOutput> GetLogEvents(const GetLogEventsInput& in);

  static const JsonService& Service();

 private:
  std::shared_ptr<Config> cfg_;
};

}  // namespace zq::platform::aws
