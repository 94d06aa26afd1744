// Connection candidates: from one credentials map and the agent's binding
// list, the ordered list of credentials a database connector tries, with the
// helpers that vary a candidate's database, drop later candidates that cannot
// succeed after a network failure, and print credentials with the password
// masked.
//
//   common::Candidates cands = common::PrioritizedEndpointVariations(creds, binding, {""}, {""});
//   for (size_t i = 0; i < cands.size(); ++i) {
//     if (!cands[i]) continue;                       // removed by PruneEndpoints
//     base::Error err = connect(*cands[i]);
//     if (err) common::PruneEndpoints(cands, i, err);
//   }
//
// Credentials are printed only through MaskPass and LoggingDSN. Everything
// here is pure (bar the logging functions) and safe from any thread; the host
// sets are built before main and never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zq::agents::common {

// A credentials map: "host", "port", "user", "pass", "db", "source", ...; a
// missing key reads as the empty text.
using Creds = std::map<std::string, std::string>;
// Candidates best first; a removed one is an empty slot.
using Candidates = std::vector<std::optional<Creds>>;

// Names that mean this machine or any address: localhost, 127.0.0.1,
// 0.0.0.0, %, '%', [::], ::1, [::1], ::, 0.
const std::set<std::string, std::less<>>& AnyAddressHosts();
// localhost, 127.0.0.1, ::1.
const std::set<std::string, std::less<>>& LoopbackHosts();
// The names tried for a local server, in this order: 127.0.0.1, ::1, localhost.
const std::vector<std::string>& LocalHosts();

// One entry of the binding list.
struct hostport {
  std::string host;
  std::string port;
  bool operator==(const hostport&) const = default;
};

// A candidate with its score: the API part (at most 305) plus 65536 times
// the binding part (at most 49), so any binding part outweighs every API part.
struct endpoint {
  Creds creds;
  uint32_t score = 0;
};
inline constexpr uint32_t kBindingWeight = 65536;

// The candidates for `c` and the binding text, best first (a stable sort by
// descending score, unless c's host, port, user and password are all empty:
// then in the order they were made). Credentials whose "source" is "file"
// are tried as they are; others also with the extra users and passwords.
Candidates PrioritizedEndpointVariations(const Creds& c, std::string_view binding,
                                         const std::vector<std::string>& users,
                                         const std::vector<std::string>& passwords);

// `c` itself (when it has a host and a port), then `c` with the other host
// names and ports the binding list suggests, each host name once.
std::vector<Creds> EndpointVariations(const Creds& c, std::string_view binding);

// The names to try for a host: none for "", the name and then the rest of
// the local host list for a loopback name, the local host list for any other
// any-address name, else the name alone.
std::vector<std::string> hostVariations(std::string_view host);

// A copy of `base` with the overriding keys set.
Creds Variation(const Creds& base, const Creds& overriding);

// The "host:port" items of a comma-separated list; the port is the run of
// digits after the last ':' followed by a digit, the host all before that
// ':'. Items without such a ':' are skipped; nothing is trimmed.
std::vector<hostport> parseBindings(std::string_view binding);

// `c` with every user of (c's user, extra users) and every password of (c's
// password, extra passwords), users outermost; c's own user and password
// lead only when c has either.
std::vector<Creds> credentialVariations(const Creds& c, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords);

// How much the candidate looks like the credentials it came from `o`.
uint32_t endpointScoreAPI(const Creds& o, const Creds& c);

struct BindingMatch {
  bool host = false;  // some binding address is the host
  bool port = false;  // some binding address has the port (a valid one)
  bool both = false;  // one binding address is the host with the port
};
// Compares with the binding's IP literals only (names never match); loopback
// names and any-address literals count as 127.0.0.1. A port outside 1..65535
// never matches.
BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host, std::string_view port);

// How well the candidate matches the binding list.
uint32_t endpointScoreBinding(std::string_view binding, const Creds& c);

// `c` with each of the database names it does not already use, each once.
std::vector<Creds> DatabaseVariations(const Creds& c, const std::vector<std::string>& names);

// After candidate `i` failed with `err`: a name that did not resolve removes
// every later candidate of that host; a refused connection every later one of
// that host and port. Other errors change nothing.
void PruneEndpoints(Candidates& list, size_t i, const base::Error& err);

// A copy whose "pass", when present, reads "****" ("***" when empty).
Creds MaskPass(const Creds& c);
// "user:****@host:port/db".
std::string LoggingDSN(const Creds& c);

// INFO "authenticated with creds ..." for the candidate that connected, with
// a note when its database is not the one asked for.
void LogConnSuccess(const Creds& cand, size_t i, std::string_view requestedDb, std::string_view suffix);
// WARN prefix, the candidate's DSN, " with ", the error's type name, ": ",
// the error and the suffix.
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& cand, const base::Error& err);

// The value of a key, "" when missing.
const std::string& CredValue(const Creds& c, std::string_view key);

}  // namespace zq::agents::common
