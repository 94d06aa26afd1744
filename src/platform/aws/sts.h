// The AWS Security Token Service operation the agent uses (API version
// 2011-06-15): who the configured credentials belong to.
//
//   StsClient sts(cfg);
//   auto who = sts.GetCallerIdentity();   // who->Account
//
// Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "platform/aws/config.h"
#include "platform/aws/query.h"

namespace zq::platform::aws {

struct GetCallerIdentityOutput {
  std::string Account;
  std::string Arn;
  std::string UserId;
};

class StsClient {
 public:
  explicit StsClient(std::shared_ptr<Config> cfg);

  base::Result<GetCallerIdentityOutput> GetCallerIdentity();

  static const QueryService& Service();

 private:
  std::shared_ptr<Config> cfg_;
};

}  // namespace zq::platform::aws
