/*
 * Finds, reads and parses the two shared files into maps from profile name to keys and values.
 * LoadSharedFiles settles both paths from the environment, falling back on the home directory, and
 * hands each text to ParseIni; later lookups touch only the resulting maps. Variables are read
 * through the Getenv passed in, and an empty variable counts as an unset one.
 */
#include "platform/aws/shared_config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace zq::platform::aws {
namespace {

std::string HomeDir(const Getenv& env) {
  std::string home = EnvValue(env, "HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when there is no entry and then sets out to null, so both are
  // tested. pw_dir points into buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return "";
}

// The file's text; "" for a file that does not exist.
base::Result<std::string> ReadIfExists(const std::string& path) {
  // Cleared so that a value left by an earlier call is not taken for the reason this open failed.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    // ENOTDIR means that a parent in the path is no directory, so the file cannot exist either. A
    // failure that left errno at 0 counts as missing too.
    if (e == ENOENT || e == ENOTDIR || e == 0) return std::string();
    return base::Error(base::Sprintf("failed to read shared config file %s: %s", path, std::strerror(e)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error(base::Sprintf("failed to read shared config file %s", path));
  return ss.str();
}

std::optional<std::string> Lookup(const std::map<std::string, Profile>& m, const std::string& profile,
                                  const std::string& key) {
  auto p = m.find(profile);
  if (p == m.end()) return std::nullopt;
  auto v = p->second.find(key);
  if (v == p->second.end()) return std::nullopt;
  return v->second;
}

}  // namespace

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string EnvValue(const Getenv& env, const std::string& name) { return env(name).value_or(""); }

std::optional<std::string> SharedFiles::CredentialsValue(const std::string& profile, const std::string& key) const {
  return Lookup(credentials, profile, key);
}

std::optional<std::string> SharedFiles::ConfigValue(const std::string& profile, const std::string& key) const {
  return Lookup(config, profile, key);
}

std::map<std::string, Profile> ParseIni(std::string_view text, bool config_file) {
  std::map<std::string, Profile> out;
  Profile* current = nullptr;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = raw;
    if (line.ends_with("\r")) line.remove_suffix(1);
    // Noted before the trim removes the evidence. Only key lines look at it, so an indented
    // section header still counts.
    bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // Reset first, so that keys below an unclosed, unnamed or skipped header are dropped instead
      // of landing in the previous profile.
      current = nullptr;
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string name(base::TrimSpace(line.substr(1, close - 1)));
      if (config_file && name != "default") {
        if (!name.starts_with("profile ") && !name.starts_with("profile\t")) continue;
        // "profile" is 7 characters long: "profile dev" leaves " dev", trimmed to "dev". "[profile
        // default]" ends up in the same map as "[default]".
        name = std::string(base::TrimSpace(std::string_view(name).substr(7)));
      }
      if (name.empty()) continue;
      // A repeated section continues the same map, and a later value replaces an earlier one.
      // Inserting into a std::map does not move its elements, so the pointer stays valid.
      current = &out[name];
      continue;
    }
    // Indented lines continue a nested block (such as s3 = ...); not read.
    if (indented || current == nullptr) continue;
    // Only the first = splits the line, so "k = a=b" keeps the value "a=b". A # after the value is
    // part of it.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(line.substr(0, eq)));
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (!key.empty()) (*current)[key] = value;
  }
  return out;
}

base::Result<SharedFiles> LoadSharedFiles(const Getenv& env) {
  std::string home = HomeDir(env);
  std::string cred_path = EnvValue(env, "AWS_SHARED_CREDENTIALS_FILE");
  // With neither the variable nor a home directory the path stays empty, and the file is skipped
  // below.
  if (cred_path.empty() && !home.empty()) cred_path = home + "/.aws/credentials";
  std::string config_path = EnvValue(env, "AWS_CONFIG_FILE");
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";

  SharedFiles files;
  if (!cred_path.empty()) {
    auto text = ReadIfExists(cred_path);
    if (!text.ok()) return text.error();
    files.credentials = ParseIni(*text, false);
  }
  if (!config_path.empty()) {
    auto text = ReadIfExists(config_path);
    if (!text.ok()) return text.error();
    files.config = ParseIni(*text, true);
  }
  return files;
}

std::string ProfileName(const Getenv& env) {
  for (const char* var : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    std::string v = EnvValue(env, var);
    if (!v.empty()) return v;
  }
  return "default";
}

bool ProfileExplicit(const Getenv& env) {
  // Must test the same variables as ProfileName. AWS_PROFILE=default counts as explicit although
  // the name is the same.
  return !EnvValue(env, "AWS_PROFILE").empty() || !EnvValue(env, "AWS_DEFAULT_PROFILE").empty();
}

}  // namespace zq::platform::aws
