/*
 * Asks the EC2 metadata service who the machine is and turns the answer into a typed record that
 * also keeps the raw JSON. The session comes first because the metadata client takes its HTTP
 * settings and clock from it; a cheap probe then decides whether this is EC2 at all before the
 * identity document is read. Region and instance identifier are required, the IAM details are
 * merely logged.
 */
#include "agents/aws/aws.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/aws/imds.h"

namespace zq::agents::aws {
namespace {

using namespace std::chrono_literals;

std::string Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Starting from the raw document keeps fields that have no typed member, while the typed values
// win over raw ones. A record never filled still prints as an object, with five empty strings.
std::string InstanceIdentityDocument::String() const {
  nlohmann::json j = raw;
  if (!j.is_object()) j = nlohmann::json::object();
  j["region"] = region;
  j["instanceId"] = instanceId;
  j["accountId"] = accountId;
  j["instanceType"] = instanceType;
  j["availabilityZone"] = availabilityZone;
  return j.dump();
}

std::string IamInfo::String() const {
  return base::Sprintf("aws.IamInfo{Code:%q, LastUpdated:%q, InstanceProfileArn:%q, InstanceProfileID:%q}", Code,
                       LastUpdated, InstanceProfileArn, InstanceProfileID);
}

base::Result<InstanceIdentityDocument> GetInstanceIdentity(const platform::aws::Getenv& env) {
  InstanceIdentityDocument doc;
  auto session = NewSession("", env);
  if (!session.ok()) {
    log::Println("EC2 failed creating a session:", session.error());
    return {doc, session.error()};
  }
  auto& cfg = **session;
  cfg.request_timeout = 5s;
  cfg.connect_timeout = 3s;
  platform::aws::ImdsClient imds(SessionEnv(env), cfg.http, cfg.now);
  imds.SetLimits(3s, 5s);

  // The identifier itself is discarded here; the call just tells a missing metadata service from a
  // later, more specific failure.
  if (!imds.Get("/latest/meta-data/instance-id").ok()) {
    return {doc, base::Error("EC2 metadata not available or agent not running within an EC2 instance")};
  }

  auto text = imds.Get("/latest/dynamic/instance-identity/document");
  base::Error err = text.error();
  nlohmann::json j;
  if (!err) {
    // With exceptions off, malformed text parses to a discarded value, which is no object either,
    // so one test covers both cases.
    j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) err = base::Error("EC2 identity: the instance identity document is not a JSON object");
  }
  if (err) {
    log::Println("EC2 identity:", doc.String());
    return {doc, err};
  }
  doc.raw = j;
  doc.region = Field(j, "region");
  doc.instanceId = Field(j, "instanceId");
  doc.accountId = Field(j, "accountId");
  doc.instanceType = Field(j, "instanceType");
  doc.availabilityZone = Field(j, "availabilityZone");

  if (doc.region.empty()) {
    auto region = imds.Get("/latest/meta-data/placement/region");
    std::string r = region.ok() ? std::string(base::TrimSpace(*region)) : "";
    if (r.empty()) {
      log::Println("EC2 GetRegion failed:", region.error());
      return {doc, region.error()};
    }
    doc.region = r;
    // Keeps the raw document in step with the typed region.
    doc.raw["region"] = r;
  }
  if (doc.instanceId.empty()) {
    log::Println("EC2 blank InstanceID");
    return {doc, base::Error("EC2 blank InstanceID")};
  }

  // Optional: a machine without a profile, or an unreadable reply, still yields a valid identity.
  if (auto info = imds.Get("/latest/meta-data/iam/info"); info.ok()) {
    nlohmann::json ij = nlohmann::json::parse(*info, nullptr, false);
    if (ij.is_object()) {
      IamInfo rec{Field(ij, "Code"), Field(ij, "LastUpdated"), Field(ij, "InstanceProfileArn"),
                  Field(ij, "InstanceProfileId")};
      log::Printf("EC2 IAMinfo: %s", rec.String());
    }
  }
  return doc;
}

}  // namespace zq::agents::aws
