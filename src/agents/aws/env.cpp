/*
 * Works out where the process's AWS credentials would come from and says so in one line, and opens
 * sessions that follow the same finding. ExamineEnvVars stops at the first place that settles the
 * matter; only when none does may it record a forced file. SessionEnv then offers that path to
 * NewSession, so the diagnosis has to run before the session for the forced file to take effect.
 * The recorded path is shared by all threads under forced_mu.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "agents/aws/aws.h"
#include "base/text.h"

namespace zq::agents::aws {
namespace {

namespace paws = platform::aws;

constexpr const char kRootCredentials[] = "/root/.aws/credentials";

std::mutex forced_mu;
// Empty until ExamineEnvVars reaches its last step and finds the file.
std::string forced_file;                       // guarded by forced_mu
std::string forced_target = kRootCredentials;  // guarded by forced_mu; tests change it

// An empty value counts as not set.
bool Set(const paws::Getenv& env, const char* name) { return !paws::EnvValue(env, name).empty(); }

// Normalising works on the text alone: "/h/./" gives "/h/.aws/credentials", and the disk is not
// touched.
std::string Join(const std::string& dir) {
  return (std::filesystem::path(dir) / ".aws" / "credentials").lexically_normal().string();
}

}  // namespace

FileState CheckFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileState::kExists;
  // ENOTDIR means that a parent in the path is a plain file, so the path cannot exist. Other
  // errors, such as a denied directory, leave the question open.
  return errno == ENOENT || errno == ENOTDIR ? FileState::kMissing : FileState::kUnknown;
}

std::string ExamineEnvVars() { return ExamineEnvVars(paws::ProcessEnv(), CheckFile); }

std::string ExamineEnvVars(const paws::Getenv& env, const FileCheck& check) {
  std::string s;
  if (!Set(env, "AWS_ACCESS_KEY_ID") && !Set(env, "AWS_ACCESS_KEY")) {
    s = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!Set(env, "AWS_SECRET_ACCESS_KEY") && !Set(env, "AWS_SECRET_KEY")) {
    s = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  } else {
    s = "AWS_*_KEY set";
  }

  if (std::string f = paws::EnvValue(env, "AWS_SHARED_CREDENTIALS_FILE"); !f.empty()) {
    // Only a file known to be missing is reported as such; an unknown state counts as in use.
    // Either way the search ends here, and the home directories are not looked at.
    if (check(f) == FileState::kMissing) return base::Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", s, f);
    return base::Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", s, f);
  }
  // Needs both variables, and does not end the search.
  if (Set(env, "AWS_WEB_IDENTITY_TOKEN_FILE") && Set(env, "AWS_ROLE_ARN")) {
    s += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  }
  // The first variable that is set decides, even when its file is missing: with HOME set, neither
  // USERPROFILE nor root's file is tried.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    std::string dir = paws::EnvValue(env, var);
    if (dir.empty()) continue;
    std::string path = Join(dir);
    if (check(path) == FileState::kMissing) return base::Sprintf("%s; %s is %s but %s does not exist", s, var, dir, path);
    return base::Sprintf("%s; using %s for %s", s, var, path);
  }
  // Held while check runs, so a check passed in must not call back into the functions that take
  // forced_mu.
  std::lock_guard<std::mutex> lock(forced_mu);
  // Stricter than above: a file that may not be readable is not forced on later sessions.
  if (check(forced_target) != FileState::kExists) return s + "; creds file not found";
  forced_file = forced_target;
  return base::Sprintf("%s; forced AWS_SHARED_CREDENTIALS_FILE to %s", s, forced_file);
}

std::string ForcedCredentialsFile() {
  std::lock_guard<std::mutex> lock(forced_mu);
  return forced_file;
}

void SetForcedCredentialsFileForTest(std::string path) {
  std::lock_guard<std::mutex> lock(forced_mu);
  forced_file.clear();
  forced_target = path.empty() ? kRootCredentials : std::move(path);
}

paws::Getenv SessionEnv(paws::Getenv env) {
  std::string forced = ForcedCredentialsFile();
  if (forced.empty()) return env;
  // Takes a copy of the path as it is now; a file forced later does not reach an environment built
  // earlier.
  return [env = std::move(env), forced](const std::string& name) -> std::optional<std::string> {
    auto v = env(name);
    if (name == "AWS_SHARED_CREDENTIALS_FILE" && (!v || v->empty())) return forced;
    return v;
  };
}

base::Result<std::shared_ptr<paws::Config>> NewSession(const std::string& region, const paws::Getenv& env) {
  auto cfg = paws::LoadDefaultConfig(SessionEnv(env));
  if (!cfg.ok()) return cfg.error();
  // Applied after loading, so a region given by the caller overrides the configured one.
  if (!region.empty()) (*cfg)->region = region;
  return cfg;
}

}  // namespace zq::agents::aws
