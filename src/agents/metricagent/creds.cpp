/*
 * Loads database credentials from a JSON file into a map ordered by host and port, and answers
 * lookups against it. newCredsContainer drives the load: ReadGuarded opens the file and checks the
 * open descriptor, the text is parsed, IsTextObject tells a flat document from a keyed one,
 * GetHostPortFromBinding splits the keys and ToCreds copies the values. The finished map is moved
 * into a credsContainer, whose const methods only scan it. File, syntax and key problems come back
 * as base::Error results. KeyList and LiteralForm work apart from this and render one Creds map as
 * text.
 */
#include "agents/metricagent/creds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "log/log.h"

namespace zq::agents::metricagent {

namespace {

using json = nlohmann::json;

// The error number is passed in by value, because errno may change while the text is being built.
base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// The whole file, when it is safe to take credentials from it.
base::Result<std::string> ReadGuarded(const std::string& path) {
  // Non-blocking, so that a FIFO planted at the path cannot hang the agent;
  // the checks below are made on what was opened, not on the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open", path, errno);
  // Declared only after the open has succeeded, so it never closes a negative descriptor; it
  // covers every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error("credentials file " + path + " is not a regular file");
  // Drops the file-type bits, so a regular file with st_mode 0100620 is reported as mode 0620.
  const unsigned mode = st.st_mode & 07777;
  if (mode & (S_IWGRP | S_IWOTH)) {
    return base::Error(base::Sprintf("credentials file %s is writable by group or others (mode %04o), not read", path,
                                     mode));
  }
  if (mode & S_IROTH) log::Warnf("credentials file %s is readable by others (mode %04o)", path, mode);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// An object whose values are all texts.
bool IsTextObject(const json& j) {
  if (!j.is_object()) return false;
  // An empty object has nothing to refuse and passes: "{}" counts as flat, and the inner object of
  // {"*:*":{}} is accepted.
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return false;
  }
  return true;
}

// Call only on an object that passed IsTextObject; get throws for a value that is not a text.
Creds ToCreds(const json& j) {
  Creds out;
  for (const auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  return out;
}

}  // namespace

std::optional<Creds> credsContainer::GetCredsForHostPort(const HostPort& hp) const {
  const Creds* best = nullptr;
  // One above the highest possible count, 2, so the first match is taken whatever its wildcards.
  int bestCount = 3;
  for (const auto& [key, creds] : entries_) {
    // A "*" in the query counts as a wildcard too, just like one in the entry.
    const bool hostStar = key.host == "*" || hp.host == "*";
    const bool portStar = key.port == "*" || hp.port == "*";
    if (!(hostStar || key.host == hp.host) || !(portStar || key.port == hp.port)) continue;
    const int count = (hostStar ? 1 : 0) + (portStar ? 1 : 0);
    // Strictly less, so a tie keeps the earlier key. With entries "*:3306" and "db1:*", the query
    // db1:3306 gives 1 for both, and "*:3306" wins because '*' sorts before 'd'.
    if (count < bestCount) {
      best = &creds;
      bestCount = count;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string credsContainer::String() const {
  std::string out = "{";
  for (const auto& [key, creds] : entries_) {
    if (out.size() > 1) out += "; ";
    out += base::Sprintf("%s:%s %v", key.host, key.port, common::MaskPass(creds));
  }
  return out + "}";
}

base::Result<HostPort> GetHostPortFromBinding(std::string_view key) {
  // Checked before the split, which would otherwise turn "db1:3306,db2:3306" into host
  // "db1:3306,db2" and port "3306".
  if (key.find(',') != std::string_view::npos) return base::Error("unexpected ','");
  size_t colon = key.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) return base::Error("expected ':'");
  HostPort hp{std::string(base::TrimSpace(key.substr(0, colon))), std::string(base::TrimSpace(key.substr(colon + 1)))};
  if (hp.host.empty() || hp.port.empty()) return base::Error("extra spaces");
  return hp;
}

base::Result<std::unique_ptr<CredsContainer>> newCredsContainer(const std::string& path) {
  using Out = base::Result<std::unique_ptr<CredsContainer>>;
  std::map<HostPort, Creds> entries;
  if (path.empty()) return Out(std::make_unique<credsContainer>(std::move(entries)));
  auto raw = ReadGuarded(path);
  if (!raw.ok()) return Out(raw.error());
  std::string_view text = base::TrimSpace(raw.value());
  if (text.empty()) return Out(std::make_unique<credsContainer>(std::move(entries)));
  // Past this check a successful parse can only yield an object, which the items() loops below
  // count on.
  if (text.front() != '{') return Out(base::Error("invalid json (does not start with '{')"));

  // Parser messages quote the input, and the input holds passwords: report
  // only the position.
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return Out(base::Error(base::Sprintf("invalid json (syntax error at byte %d)", e.byte)));
  } catch (const json::exception&) {
    return Out(base::Error("invalid json"));
  }

  if (IsTextObject(doc)) {
    if (!doc.empty()) entries[HostPort{"*", "*"}] = ToCreds(doc);
    return Out(std::make_unique<credsContainer>(std::move(entries)));
  }
  // All values are checked before any key is split, so {"user":"u","port":3306} is reported for
  // its value and not for a key without ':'.
  for (const auto& [key, value] : doc.items()) {
    if (!IsTextObject(value)) {
      return Out(base::Error(base::Sprintf("invalid json (the value of %q is neither a text nor an object of texts)",
                                           key)));
    }
  }
  for (const auto& [key, value] : doc.items()) {
    auto hp = GetHostPortFromBinding(key);
    if (!hp.ok()) return Out(base::Error(base::Sprintf("invalid host:port %q (%s)", key, hp.error().text())));
    // Keys that differ only in outer spaces trim to the same HostPort, and the later one in byte
    // order replaces the earlier: "db1:3306" overrides " db1:3306".
    entries[hp.value()] = ToCreds(value);
  }
  return Out(std::make_unique<credsContainer>(std::move(entries)));
}

std::string KeyList(const Creds& c) {
  std::string out = "(";
  for (const auto& [k, v] : c) {
    if (out.size() > 1) out += ',';
    out += k;
    if (v.empty()) out += '*';
  }
  return out + ")";
}

std::string LiteralForm(const Creds& c) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : c) {
    if (!first) out += ", ";
    first = false;
    out += base::Quote(k) + ":" + base::Quote(v);
  }
  return out + "}";
}

}  // namespace zq::agents::metricagent
