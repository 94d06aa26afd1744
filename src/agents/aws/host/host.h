// Which Amazon RDS instance or Aurora cluster the monitored server is, and in
// which region, from the connection information of the database connection.
//
//   auto info = GetRDSHostInfo(conn_info);   // conn_info["host"], ["awsRDSInstanceId"], ["awsRegion"]
//   if (info.ok()) use(info->Instance, info->Region, info->Cluster);
//
// An endpoint under the RDS domain names itself; a host elsewhere is
// followed through its CNAME chain (at most 10 look-ups, so a loop ends);
// otherwise the instance identifier supplied with the credentials is used.
// The look-up is replaceable for tests (SetCnameLookup). Safe from any
// thread once the look-up is set.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/errors.h"

namespace zq::agents::aws::host {

// The AWS identity of the monitored RDS server; compared as a whole.
struct AWSHostInfo {
  std::string AccountID;     // never filled
  std::string Region;        // empty when unknown
  std::string Instance;      // instance identifier, or cluster identifier when Cluster
  std::string InstanceType;  // never filled
  std::string CwNamespace;   // "AWS/RDS"
  bool Cluster = false;

  bool operator==(const AWSHostInfo&) const = default;
};

using ConnInfo = std::map<std::string, std::string>;

// The domain under which RDS publishes its endpoints.
inline constexpr const char kRdsDomain[] = "rds.amazonaws.com";

base::Result<AWSHostInfo> GetRDSHostInfo(const ConnInfo& info);

// Logs which instance was found: "RDS instance <id>", with " at region <r>"
// when the region is known.
void LogRDSHostInfo(const AWSHostInfo& host);

// One CNAME hop: the canonical name of `name` with a trailing '.', or the
// name itself (with '.') when it has no CNAME. A failed look-up is a network
// error marked as name resolution; an unknown name has the cause
// "no such host".
using CnameLookup = std::function<base::Result<std::string>(const std::string& name)>;
base::Result<std::string> LookupCNAME(const std::string& name);
// Replaces the look-up (tests); returns the previous one. Not while look-ups run.
CnameLookup SetCnameLookup(CnameLookup lookup);

// The part of `host`, or of a name in its CNAME chain, in front of
// "." + domain; empty when none lies in the domain.
std::string hostInDomain(const std::string& domain, const std::string& host);

// No error when `id` is a valid RDS instance identifier.
base::Error validInstanceIdentifier(const std::string& id);

// The host named by the credentials' `key`, when it is a valid identifier.
std::optional<AWSHostInfo> awsHostFromCredentials(const ConnInfo& info, const std::string& key,
                                                  const std::string& ns);

}  // namespace zq::agents::aws::host
