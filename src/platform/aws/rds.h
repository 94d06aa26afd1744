// The Amazon RDS operations the agent uses (log files, instance and cluster
// descriptions, tags) (API version 2014-10-31), over
// the Query protocol.
//
//   RdsClient rds(cfg);
//   rds.SetMaxAttempts(1);                          // no retries
//   DownloadDBLogFilePortionInput in{.DBInstanceIdentifier = "db-1",
//                                    .LogFileName = "slowquery/mysql-slowquery.log"};
//   auto portion = rds.DownloadDBLogFilePortion(in);   // portion->LogFileData
//
// Reply fields the service may leave out are optional, so that callers can
// tell a missing member from an empty one. Log data may hold statements
// with secrets in them: nothing here logs it or puts it in an error text.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/aws/config.h"
#include "platform/aws/query.h"

namespace zq::platform::aws {

struct DescribeDBLogFilesInput {
  std::string DBInstanceIdentifier;
  std::string FilenameContains;   // empty: not sent
  int64_t FileLastWritten = 0;    // milliseconds since the epoch; 0: not sent
  int MaxRecords = 0;             // 0: not sent
  std::string Marker;             // empty: not sent
};

struct DescribeDBLogFilesDetails {
  std::string LogFileName;
  int64_t LastWritten = 0;  // milliseconds since the epoch
  int64_t Size = 0;
};

struct DescribeDBLogFilesOutput {
  std::vector<DescribeDBLogFilesDetails> DescribeDBLogFiles;
  std::string Marker;  // empty on the last page
};

struct DownloadDBLogFilePortionInput {
  std::string DBInstanceIdentifier;
  std::string LogFileName;
  std::string Marker;     // empty: not sent
  int NumberOfLines = 0;  // 0: not sent
};

struct DownloadDBLogFilePortionOutput {
  std::optional<std::string> LogFileData;
  std::optional<bool> AdditionalDataPending;
  std::optional<std::string> Marker;
};

struct DescribeDBInstancesInput {
  std::string DBInstanceIdentifier;
};

// The members of an instance the agent reads.
struct DBInstance {
  std::optional<std::string> DBInstanceIdentifier;
  std::optional<std::string> DBInstanceClass;
  std::optional<std::string> Engine;
  std::optional<std::string> EngineVersion;
  std::optional<std::string> EnhancedMonitoringResourceArn;
  std::optional<int64_t> MonitoringInterval;
  std::optional<std::string> DBInstanceArn;

  // One line of the members present but the ARN: DBInstance{DBInstanceClass:"db.r5.large", ...}.
  std::string String() const;
};

struct DescribeDBInstancesOutput {
  std::vector<DBInstance> DBInstances;
};

struct DescribeDBClustersInput {
  std::string DBClusterIdentifier;
};

struct DBCluster {
  std::optional<std::string> DBClusterIdentifier;
  std::optional<std::string> Engine;
  std::optional<std::string> EngineVersion;
  std::optional<bool> MultiAZ;
  std::optional<std::string> DBClusterArn;

  std::string String() const;
};

struct DescribeDBClustersOutput {
  std::vector<DBCluster> DBClusters;
};

struct RdsTag {
  std::string Key;
  std::string Value;
};

struct ListTagsForResourceInput {
  std::string ResourceName;  // the resource's ARN
};

struct ListTagsForResourceOutput {
  std::vector<RdsTag> TagList;
};

// Reads a whole DownloadDBLogFilePortion reply body.
base::Result<DownloadDBLogFilePortionOutput> DecodeDownloadDBLogFilePortion(std::string_view xml);

class RdsClient {
 public:
  explicit RdsClient(std::shared_ptr<Config> cfg);

  // Attempts per call; 0 (the default) takes the Config's, 1 turns retries off.
  void SetMaxAttempts(int n) { max_attempts_ = n; }

  base::Result<DescribeDBLogFilesOutput> DescribeDBLogFiles(const DescribeDBLogFilesInput& in);
  base::Result<DownloadDBLogFilePortionOutput> DownloadDBLogFilePortion(const DownloadDBLogFilePortionInput& in);
  base::Result<DescribeDBInstancesOutput> DescribeDBInstances(const DescribeDBInstancesInput& in);
  base::Result<DescribeDBClustersOutput> DescribeDBClusters(const DescribeDBClustersInput& in);
  base::Result<ListTagsForResourceOutput> ListTagsForResource(const ListTagsForResourceInput& in);

  static const QueryService& Service();

 private:
  std::shared_ptr<Config> cfg_;
  int max_attempts_ = 0;
};

}  // namespace zq::platform::aws
