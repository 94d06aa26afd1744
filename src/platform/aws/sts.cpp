/*
 * Asks STS, through the shared query-protocol call, which identity the configured credentials
 * belong to.
 */
#include "platform/aws/sts.h"

namespace zq::platform::aws {

const QueryService& StsClient::Service() {
  static const QueryService svc{"STS", "sts", "sts", "2011-06-15"};
  return svc;
}

StsClient::StsClient(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}

base::Result<GetCallerIdentityOutput> StsClient::GetCallerIdentity() {
  auto answer = CallQueryResult(*cfg_, Service(), "GetCallerIdentity", {});
  if (!answer.ok()) return answer.error();
  pugi::xml_node r = answer->result;
  // child_value gives an empty string for a missing element, so an absent field comes back empty,
  // not as an error.
  return GetCallerIdentityOutput{r.child_value("Account"), r.child_value("Arn"), r.child_value("UserId")};
}

}  // namespace zq::platform::aws
