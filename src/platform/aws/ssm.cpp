/*
 * Turns a parameter lookup into one JSON call and the reply into plain structs.
 * GetParametersByPath hands the request, the shared Config and the Service() description to
 * CallJson, then checks the type of what comes back before copying it. A text field of the wrong
 * type fails the whole page.
 */
#include "platform/aws/ssm.h"

namespace zq::platform::aws {

SsmClient::SsmClient(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}

const JsonService& SsmClient::Service() {
  static const JsonService svc{"SSM", "ssm", "ssm", "AmazonSSM", "1.1"};
  return svc;
}

base::Result<GetParametersByPathOutput> SsmClient::GetParametersByPath(const GetParametersByPathInput& in) {
  nlohmann::json req = {{"Path", in.Path}, {"Recursive", in.Recursive}, {"WithDecryption", in.WithDecryption}};
  // Zero or a negative number is left out of the request.
  if (in.MaxResults > 0) req["MaxResults"] = in.MaxResults;
  if (!in.NextToken.empty()) req["NextToken"] = in.NextToken;
  auto reply = CallJson(*cfg_, Service(), "GetParametersByPath", req);
  if (!reply.ok()) return reply.error();

  const nlohmann::json& j = *reply;
  const std::string what = "SSM GetParametersByPath: ";
  if (!j.is_object()) return base::Error(what + "reply is not a JSON object");
  GetParametersByPathOutput out;
  if (auto t = j.find("NextToken"); t != j.end() && !t->is_null()) {
    if (!t->is_string()) return base::Error(what + "NextToken is not a string");
    out.NextToken = t->get<std::string>();
  }
  auto params = j.find("Parameters");
  // A reply without parameters is an empty page, not an error, and still carries any NextToken
  // read above.
  if (params == j.end() || params->is_null()) return out;
  if (!params->is_array()) return base::Error(what + "Parameters is not a list");
  for (const auto& p : *params) {
    if (!p.is_object()) return base::Error(what + "a parameter is not an object");
    Parameter x;
    // False means present but not a string; a missing or null field passes and leaves dst empty.
    auto text = [&](const char* k, std::string& dst) {
      auto it = p.find(k);
      if (it == p.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    if (!text("Name", x.Name) || !text("Value", x.Value) || !text("Type", x.Type)) {
      return base::Error(what + "a parameter field is not a string");
    }
    // A missing or non-integer Version stays 0 and does not fail the page.
    if (auto v = p.find("Version"); v != p.end() && v->is_number_integer()) x.Version = v->get<int64_t>();
    out.Parameters.push_back(std::move(x));
  }
  return out;
}

}  // namespace zq::platform::aws
