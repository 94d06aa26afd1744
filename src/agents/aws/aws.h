// The agent's shared AWS knowledge: CloudWatch-style metric naming, the
// diagnosis of the process's AWS credential settings, the identity of the
// EC2 instance the agent runs on, and the one way AWS tasks open a session.
//
//   std::string n = CwToZQMetricName("aws", "AWS/RDS", "CPUUtilization");  // aws.aws_rds.cpu_utilization
//   std::string why = ExamineEnvVars();       // appended to CloudWatch probe messages
//   auto cfg = NewSession("eu-west-1");       // Result<shared_ptr<platform::aws::Config>>
//   auto doc = GetInstanceIdentity();         // doc->region, doc->instanceId
//
// The environment is never changed: when ExamineEnvVars settles on the
// root's credentials file, it records that path once for the process, and
// NewSession hands it to the credential chain as AWS_SHARED_CREDENTIALS_FILE
// when the environment has none. Only variable names and paths are ever
// shown, never a value that could be a key.
//
// Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "platform/aws/config.h"
#include "platform/aws/shared_config.h"

namespace zq::agents::aws {

// The dotted lower-case name of a CloudWatch metric (or an Enhanced
// Monitoring key): the prefix as it is, then the namespace (when not empty)
// and the metric name, each split at its word breaks with '_'.
std::string CwToZQMetricName(std::string_view prefix, std::string_view ns, std::string_view metric_name);

// Whether a file exists: kExists, kMissing, or kUnknown when the check
// itself failed (permissions, I/O).
enum class FileState { kExists, kMissing, kUnknown };
using FileCheck = std::function<FileState(const std::string& path)>;
FileState CheckFile(const std::string& path);

// The one-line diagnosis of the AWS credential settings.
std::string ExamineEnvVars();
// The same over an injected environment and file check.
std::string ExamineEnvVars(const platform::aws::Getenv& env, const FileCheck& check);

// The credentials file ExamineEnvVars settled on; empty until it did.
std::string ForcedCredentialsFile();
// Tests: the path to record instead of the root's file ("" forgets it).
void SetForcedCredentialsFileForTest(std::string path);

// The environment AWS sessions read: `env`, with the forced credentials file
// as AWS_SHARED_CREDENTIALS_FILE when `env` has none.
platform::aws::Getenv SessionEnv(platform::aws::Getenv env);

// A configuration for the region (empty: the configured or instance's one),
// over SessionEnv of the environment.
base::Result<std::shared_ptr<platform::aws::Config>> NewSession(
    const std::string& region, const platform::aws::Getenv& env = platform::aws::ProcessEnv());

// The EC2 instance identity document, passed through whole in `raw`.
struct InstanceIdentityDocument {
  std::string region;
  std::string instanceId;
  std::string accountId;
  std::string instanceType;
  std::string availabilityZone;
  nlohmann::json raw = nlohmann::json::object();

  // One line: {"accountId":"...",...}.
  std::string String() const;
};

// The instance's IAM information, as the metadata service gives it.
struct IamInfo {
  std::string Code;
  std::string LastUpdated;
  std::string InstanceProfileArn;
  std::string InstanceProfileID;

  // aws.IamInfo{Code:"Success", LastUpdated:"...", ...}
  std::string String() const;
};

// Reads the identity document from the instance metadata service (5 s per
// request, 3 s to connect). On an error the document may be partly filled.
base::Result<InstanceIdentityDocument> GetInstanceIdentity(
    const platform::aws::Getenv& env = platform::aws::ProcessEnv());

}  // namespace zq::agents::aws
