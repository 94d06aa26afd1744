// The shared AWS configuration and credentials files (~/.aws/config and
// ~/.aws/credentials), and the process environment they are found through.
//
//   auto files = LoadSharedFiles(ProcessEnv());     // missing files are empty
//   std::string profile = ProfileName(ProcessEnv()); // AWS_PROFILE or "default"
//   auto region = files->ConfigValue(profile, "region");
//
// Both files are INI texts: "[name]" sections of "key = value" lines; in the
// config file a section other than "default" is written "[profile name]".
// Keys are compared in lower case; lines starting with '#' or ';' and
// indented continuation lines are skipped. Values are kept out of error texts.
//
// Pure data once loaded; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::platform::aws {

// Reads one environment variable; none when it is not set. Injected so that
// tests need not change the process environment.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
Getenv ProcessEnv();

// A variable's value, or "" when it is not set.
std::string EnvValue(const Getenv& env, const std::string& name);

using Profile = std::map<std::string, std::string>;  // lower-case key -> value

struct SharedFiles {
  std::map<std::string, Profile> credentials;  // by profile name
  std::map<std::string, Profile> config;       // by profile name

  bool HasProfile(const std::string& name) const { return credentials.count(name) || config.count(name); }
  std::optional<std::string> CredentialsValue(const std::string& profile, const std::string& key) const;
  std::optional<std::string> ConfigValue(const std::string& profile, const std::string& key) const;
};

// Parses one file. In a config file "[profile x]" names the profile x.
std::map<std::string, Profile> ParseIni(std::string_view text, bool config_file);

// Reads AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials) and
// AWS_CONFIG_FILE (default ~/.aws/config). A missing file counts as empty; a
// file that exists but cannot be read is an error.
base::Result<SharedFiles> LoadSharedFiles(const Getenv& env);

// AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default".
std::string ProfileName(const Getenv& env);
// Whether the profile was chosen by a variable rather than by default.
bool ProfileExplicit(const Getenv& env);

}  // namespace zq::platform::aws
