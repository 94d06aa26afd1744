/*
 * Finds out which RDS instance a database connection points at. GetRDSHostInfo first follows the
 * host's CNAME chain until a name lies in the RDS domain and reads instance and region from its
 * labels. If the chain never gets there, it falls back on the instance id and region in the
 * connection settings, provided the id is well formed. Look-ups go through a replaceable function,
 * so the chain can be followed without real DNS.
 */
#include "agents/aws/host/host.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <mutex>
#include <vector>

#include "base/text.h"
#include "log/log.h"

namespace zq::agents::aws::host {
namespace {

// Bounds chains that loop: with a pointing to b and b to a, no answer ever equals the name just
// asked.
constexpr int kMaxLookups = 10;

// Hands out a reference so that SetCnameLookup can swap the function in place. There is no lock,
// so swap only while no look-up is running.
CnameLookup& Lookup() {
  static CnameLookup lookup = LookupCNAME;
  return lookup;
}

std::string Value(const ConnInfo& info, const std::string& key) {
  auto it = info.find(key);
  return it == info.end() ? "" : it->second;
}

// The prefix of `name` in front of the suffix, if it is in the domain.
std::optional<std::string> PrefixIn(std::string_view name, const std::string& suffix) {
  // DNS answers end in a dot, configured hosts usually do not; dropping it lets both match. The
  // suffix starts with a dot, so a name that merely ends in the same letters is not taken for a
  // subdomain, and neither is the bare domain.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!name.ends_with(suffix)) return std::nullopt;
  return std::string(name.substr(0, name.size() - suffix.size()));
}

// Names that simply do not resolve are ordinary here, since the host may be no RDS name at all;
// other failures deserve a warning.
bool Unlogged(const base::Error& err) {
  if (!err.IsNameResolution()) return false;
  const std::string& why = err.cause();
  return why == "no such host" || why == "invalid domain name" || why.find("dnsquery:") != std::string::npos;
}

base::Error DnsError(const std::string& name, const std::string& why) {
  return base::Error("lookup " + name + ": " + why).WithKind(base::ErrorKind::kNetwork, "net.DNSError", why, true);
}

// Plain ASCII ranges, so the locale and non-ASCII bytes have no say.
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Allowed(char c) { return Letter(c) || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// Follows a single step and returns a name ending in a dot. A name without a CNAME comes back as
// itself, which is how hostInDomain recognises the end of the chain.
base::Result<std::string> LookupCNAME(const std::string& name) {
  // A resolver state of its own keeps concurrent look-ups from sharing one.
  struct __res_state state {};
  if (res_ninit(&state) != 0) return DnsError(name, "resolver initialisation failed");
  std::vector<unsigned char> answer(NS_PACKETSZ * 4);
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_cname, answer.data(), static_cast<int>(answer.size()));
  // Read before the state is closed.
  int herr = state.res_h_errno;
  res_nclose(&state);
  std::string self = name.ends_with('.') ? name : name + ".";
  if (n < 0) {
    switch (herr) {
      // Unlogged looks for this exact wording, so changing it would change what gets logged.
      case HOST_NOT_FOUND: return DnsError(name, "no such host");
      case NO_DATA: return self;  // the name exists but has no CNAME
      default: return DnsError(name, "server misbehaving");
    }
  }
  ns_msg msg;
  // The resolver may report the full length of a reply that did not fit, so the length is cut to
  // the buffer before parsing.
  if (ns_initparse(answer.data(), std::min(n, static_cast<int>(answer.size())), &msg) != 0) {
    return DnsError(name, "cannot unmarshal DNS message");
  }
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_cname) continue;
    char target[NS_MAXDNAME];
    // Names in a DNS message can be compressed by pointing to earlier parts, so the expansion
    // needs the whole message and not just this record.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), target, sizeof target) < 0) {
      return DnsError(name, "cannot unmarshal DNS message");
    }
    std::string t = target;
    return t.ends_with('.') ? t : t + ".";
  }
  return self;
}

CnameLookup SetCnameLookup(CnameLookup lookup) {
  CnameLookup previous = std::move(Lookup());
  // An empty function restores the real look-up. The caller can pass the returned one back in to
  // undo the change.
  Lookup() = lookup ? std::move(lookup) : CnameLookup(LookupCNAME);
  return previous;
}

// Returns what stands in front of the domain, or an empty string when the host is not in it or
// cannot be resolved. A host that already lies in the domain costs no look-up.
std::string hostInDomain(const std::string& domain, const std::string& host) {
  const std::string suffix = "." + domain;
  if (auto p = PrefixIn(host, suffix)) return *p;
  std::string current = host;
  std::vector<std::string> chain{host};
  for (int i = 0; i < kMaxLookups; ++i) {
    auto answer = Lookup()(current);
    if (!answer.ok()) {
      if (!Unlogged(answer.error())) log::Warnln("error resolving CNAME:", answer.error());
      return "";
    }
    // For a host without a CNAME and without a final dot this takes two rounds: "db" is answered
    // with "db.", which differs, and then "db." with itself.
    if (*answer == current) return "";
    if (auto p = PrefixIn(*answer, suffix)) return *p;
    current = *answer;
    chain.push_back(current);
  }
  log::Warnln("error resolving CNAME:", base::Sprintf("lookup %s: no end after %d CNAME look-ups (%s)", host,
                                                      kMaxLookups, base::Join(chain, " -> ")));
  return "";
}

// An empty error means that the id is valid. The blank check has to come first, because front and
// back need at least one character.
base::Error validInstanceIdentifier(const std::string& id) {
  if (id.empty()) return base::Error("InstanceIdentifier is blank");
  if (id.size() > 63) return base::Errorf("InstanceIdentifier=%q too long, len=%d>63", id, id.size());
  if (!Letter(id.front())) return base::Errorf("InstanceIdentifier=%q does not start with a letter", id);
  if (id.back() == '-') return base::Errorf("InstanceIdentifier=%q ends with a hyphen", id);
  if (id.find("--") != std::string::npos) return base::Errorf("InstanceIdentifier=%q contains two consecutive hyphens", id);
  for (char c : id) {
    if (!Allowed(c)) return base::Errorf("InstanceIdentifier=%q contains invalid characters", id);
  }
  return {};
}

std::optional<AWSHostInfo> awsHostFromCredentials(const ConnInfo& info, const std::string& key,
                                                  const std::string& ns) {
  auto it = info.find(key);
  // A non-empty error counts as true, so a malformed id is treated like a missing one;
  // GetRDSHostInfo repeats the check to say why.
  if (it == info.end() || validInstanceIdentifier(it->second)) return std::nullopt;
  AWSHostInfo h;
  h.Instance = it->second;
  h.CwNamespace = ns;
  // May be empty when the settings name no region; LogRDSHostInfo then leaves the region out.
  h.Region = Value(info, "awsRegion");
  return h;
}

base::Result<AWSHostInfo> GetRDSHostInfo(const ConnInfo& info) {
  const std::string host = Value(info, "host");
  std::string prefix = hostInDomain(kRdsDomain, host);
  if (!prefix.empty()) {
    std::vector<std::string> parts = base::Split(prefix, ".");
    // The prefix must have three labels: "db1.abc.eu-west-1" gives instance db1 and region
    // eu-west-1, and a middle label such as "cluster-abc" marks a cluster. Any other count is an
    // error at once, without trying the settings.
    if (parts.size() != 3) {
      return base::Errorf("unexpected RDS host name %q with prefix %q (%d parts)", host, prefix, parts.size());
    }
    AWSHostInfo h;
    h.Instance = parts[0];
    h.Cluster = parts[1].starts_with("cluster-");
    h.Region = parts[2];
    h.CwNamespace = "AWS/RDS";
    return h;
  }
  if (auto h = awsHostFromCredentials(info, "awsRDSInstanceId", "AWS/RDS")) return *h;
  std::string id = Value(info, "awsRDSInstanceId");
  // A missing id reads as empty here, so the message ends with "InstanceIdentifier is blank".
  return base::Errorf("host %q in unrecognized domain and creds[awsRDSInstanceId]=%q: %v", host, id,
                      validInstanceIdentifier(id));
}

void LogRDSHostInfo(const AWSHostInfo& host) {
  if (host.Region.empty()) {
    log::Printf("RDS instance %s", host.Instance);
  } else {
    log::Printf("RDS instance %s at region %s", host.Instance, host.Region);
  }
}

}  // namespace zq::agents::aws::host
