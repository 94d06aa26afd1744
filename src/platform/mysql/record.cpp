/*
 * Turns a connection record into text for logs and decides whether its fields are fit to connect
 * with. Address gives the transport part, which LogForm wraps with the user, a password mask, the
 * database and the settings that are switched on. SetVariable edits the same list that LogForm
 * prints and Validate checks. Validate stops at the first problem it meets, so a record with
 * several reports them one at a time.
 */
#include "platform/mysql/record.h"

#include <algorithm>

#include "platform/mysql/tls.h"

namespace zq::platform::mysql {
namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool BareChar(char c) { return NameChar(c) || c == '-' || c == '+'; }

// An empty text fails, so names and bare values have at least one character; Validate relies on
// this before it calls front().
bool AllOf(std::string_view s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }

}  // namespace

std::string ConnectionRecord::Address() const {
  if (unix_socket) return "unix(" + *unix_socket + ")";
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "tcp(" + h + ":" + std::to_string(port) + ")";
}

std::string ConnectionRecord::LogForm() const {
  std::string out = user + ":" + (password.empty() ? "***" : "****") + "@" + Address() + "/" + database;
  std::vector<std::string> params;
  if (cleartext != Cleartext::kRefused) {
    params.push_back(cleartext == Cleartext::kAlways ? "allowCleartextPasswords=always" : "allowCleartextPasswords=true");
  }
  if (allow_native_passwords) params.push_back("allowNativePasswords=true");
  if (allow_old_passwords) params.push_back("allowOldPasswords=true");
  if (parse_time) params.push_back("parseTime=true");
  if (!tls.empty()) params.push_back("tls=" + tls);
  for (const auto& v : variables) params.push_back(v.name + "=" + (v.quoted ? "'" + v.value + "'" : v.value));
  for (size_t i = 0; i < params.size(); ++i) out += (i == 0 ? "?" : "&") + params[i];
  return out;
}

void ConnectionRecord::SetVariable(std::string name, std::string value, bool quoted) {
  for (auto& v : variables) {
    // Names are compared byte for byte, so SQL_NOTES and sql_notes would be two entries.
    if (v.name == name) {
      v.value = std::move(value);
      v.quoted = quoted;
      return;
    }
  }
  variables.push_back({std::move(name), std::move(value), quoted});
}

base::Error Validate(const ConnectionRecord& r) {
  // Searches the string's full length. The client library takes these fields as C strings, so a
  // password of a, NUL, b would otherwise end after the a.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  struct Field {
    const char* name;
    const std::string* text;
  };
  // The null text stands for a record without a socket path, and the loop skips it.
  const Field fields[] = {{"user", &r.user}, {"password", &r.password}, {"database", &r.database},
                          {"host", &r.host}, {"socket path", r.unix_socket ? &*r.unix_socket : nullptr}};
  for (const auto& f : fields) {
    if (f.text && has_nul(*f.text)) return base::Error(std::string("mysql: the ") + f.name + " holds a NUL byte");
  }
  if (!r.unix_socket && r.host.empty()) return base::Error("mysql: no host and no socket");
  // The client library logs in as the operating system's user when given an
  // empty one, so an anonymous login could become the agent's own (often root).
  if (r.user.empty()) return base::Error("mysql: an empty user name is refused (the client library would use this process's login name)");
  for (const auto& v : r.variables) {
    if (!AllOf(v.name, NameChar) || v.name.front() == '.') {
      return base::Error(base::Sprintf("mysql: invalid server variable name %q", v.name));
    }
    if (v.quoted ? has_nul(v.value) : !AllOf(v.value, BareChar)) {
      return base::Error(base::Sprintf("mysql: invalid value for server variable %s", v.name));
    }
  }
  if (!r.tls.empty() && !TlsRegistered(r.tls)) {
    return base::Error(base::Sprintf("mysql: invalid value / unknown config name: %s", r.tls));
  }
  // 999 ms is refused and 1 s passes. keep_alive and linger are not checked here, since zero has a
  // meaning for both.
  if (r.socket.read_timeout < std::chrono::seconds(1) || r.socket.write_timeout < std::chrono::seconds(1) ||
      r.socket.connect_timeout < std::chrono::seconds(1)) {
    return base::Error("mysql: socket time limits must be at least one second");
  }
  return base::Error();
}

}  // namespace zq::platform::mysql
