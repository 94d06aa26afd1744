// The Enhanced Monitoring reader: RDS publishes an instance's operating-system
// figures as one JSON document per monitoring interval into the CloudWatch
// Logs group "RDSOSMetrics"; every interval this reader fetches the newest
// event of the instance's stream, checks that it is fresh, flattens it into
// names under "aws.aws_rds_os." and stores the values in the CloudWatch
// collector's pool.
//
//   auto logs = getCwLogsIface(session);
//   getEnhancedMetrics(*logs, *pool, feed);   // until `feed` closes
//
// The document is untrusted: any shape is read or refused, never trusted.
// The interval and stream come from the Enhanced Monitoring settings
// (cloudwatch.h). One task; its failures go to a back-off logger
// ("CW/GetLogEvents:", up to 2^10 s between lines).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agents/metricpool/pool.h"
#include "base/errors.h"
#include "base/sync.h"
#include "platform/aws/config.h"
#include "platform/aws/logs.h"

namespace zq::agents::metricagent {

class cwLogsGetter {
 public:
  virtual ~cwLogsGetter() = default;
  virtual base::Result<platform::aws::GetLogEventsOutput> GetLogEvents(const platform::aws::GetLogEventsInput& in) = 0;
};

std::unique_ptr<cwLogsGetter> getCwLogsIface(std::shared_ptr<platform::aws::Config> session);

// Runs until the feed closes; each value fed is one tick.
void getEnhancedMetrics(cwLogsGetter& logs, metricpool::Pool& pool, base::Chan<base::WallTime>& feed);

// The metrics of one document: the numbers (not below 0) of the groups
// read, objects member by member, arrays summed per name without
// percentages. Errors: unreadable JSON or not an object; "empty payload".
base::Result<std::map<std::string, double>> flattenEnhancedDocument(std::string_view text);

}  // namespace zq::agents::metricagent
