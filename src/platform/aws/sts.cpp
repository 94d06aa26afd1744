#include "platform/aws/sts.h"

namespace zq::platform::aws {

const QueryService& StsClient::Service() {
  static const QueryService svc{"STS", "sts", "sts", "2011-06-15"};
  return svc;
}

StsClient::StsClient(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}

base::Result<GetCallerIdentityOutput> StsClient::GetCallerIdentity() {
  auto doc = CallQuery(*cfg_, Service(), "GetCallerIdentity", {});
  if (!doc.ok()) return doc.error();
  pugi::xml_node r = QueryResult(**doc, "GetCallerIdentity");
  if (!r) return base::Error("STS GetCallerIdentity: reply holds no GetCallerIdentityResult");
  return GetCallerIdentityOutput{r.child_value("Account"), r.child_value("Arn"), r.child_value("UserId")};
}

}  // namespace zq::platform::aws
