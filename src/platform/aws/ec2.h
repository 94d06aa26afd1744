// The Amazon EC2 operation the agent uses (API version 2016-11-15), over
// the Query protocol in EC2's form: numbered lists without ".member"
// ("Filter.1.Value.1") and replies with lower-case members and "item" lists.
//
//   Ec2Client ec2(cfg);
//   auto tags = ec2.DescribeTags({.Filters = {{"resource-id", {"i-0abc"}}}});   // tags->Tags
//
// Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/aws/config.h"
#include "platform/aws/query.h"

namespace zq::platform::aws {

struct Ec2Filter {
  std::string Name;
  std::vector<std::string> Values;
};

struct DescribeTagsInput {
  std::vector<Ec2Filter> Filters;
  std::string NextToken;  // empty: not sent
};

struct TagDescription {
  std::string ResourceId;
  std::string ResourceType;
  std::string Key;
  std::string Value;
};

struct DescribeTagsOutput {
  std::vector<TagDescription> Tags;
  std::string NextToken;  // empty on the last page
};

class Ec2Client {
 public:
  explicit Ec2Client(std::shared_ptr<Config> cfg);

  base::Result<DescribeTagsOutput> DescribeTags(const DescribeTagsInput& in);

  static const QueryService& Service();

 private:
  std::shared_ptr<Config> cfg_;
};

}  // namespace zq::platform::aws
