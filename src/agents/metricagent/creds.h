// The credentials file: database credentials kept on the agent's host, for
// every server ("*:*") or per "host:port" of the server.
//
//   {"user": "monitor", "pass": "..."}                         one entry for any server
//   {"db1:3306": {"user": "a", "pass": "..."}, "*:*": {...}}  entries by server
//
//   auto r = metricagent::newCredsContainer(path);
//   if (!r.ok()) ... note r.error() ...
//   std::optional<Creds> c = r.value()->GetCredsForHostPort({"db1", "3306"});
//
// The file holds passwords and tells the agent where to connect, so only a
// regular file (after links) that neither group nor others may write is read;
// one that others may read is read with a warning. Error texts never quote
// the file's content. A container is read-only once made and safe from any
// thread.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/candidates.h"
#include "base/errors.h"

namespace zq::agents::metricagent {

using common::Creds;

// The key of a credentials-file entry; "*" on either side matches anything.
struct HostPort {
  std::string host;
  std::string port;
  auto operator<=>(const HostPort&) const = default;
};

class CredsContainer {
 public:
  virtual ~CredsContainer() = default;
  // A copy of the entry matching with the fewest wildcards, or none. Among
  // equally good entries the first by key order wins. The query {"", ""}
  // finds only the catch-all entry "*:*".
  virtual std::optional<Creds> GetCredsForHostPort(const HostPort& hp) const = 0;
  virtual size_t Len() const = 0;
  // Every entry, passwords masked: "{*:* map[pass:**** user:u]; db1:3306 map[...]}".
  virtual std::string String() const = 0;
};

class credsContainer final : public CredsContainer {
 public:
  explicit credsContainer(std::map<HostPort, Creds> entries) : entries_(std::move(entries)) {}
  std::optional<Creds> GetCredsForHostPort(const HostPort& hp) const override;
  size_t Len() const override { return entries_.size(); }
  std::string String() const override;

 private:
  std::map<HostPort, Creds> entries_;
};

// Reads the credentials file at `path`; an empty path is no file (no
// entries). A flat object of texts is one catch-all entry; otherwise the
// object maps "host:port" keys to objects of texts.
base::Result<std::unique_ptr<CredsContainer>> newCredsContainer(const std::string& path);

// Splits a "host:port" key at its last ':', trimming both sides: "unexpected
// ','", "expected ':'" or "extra spaces" when it is not of that form.
base::Result<HostPort> GetHostPortFromBinding(std::string_view key);

// The credentials key list: the keys in byte order, each with an empty value
// followed by "*", joined by "," in parentheses: "(db*,host,pass,port,user)".
std::string KeyList(const Creds& c);

// The map in literal form, as `map[string]string{"host":"h", "pass":"****"}`
// (callers mask it first).
std::string LiteralForm(const Creds& c);

}  // namespace zq::agents::metricagent
