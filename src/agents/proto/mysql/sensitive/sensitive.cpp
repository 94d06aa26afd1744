#include "agents/proto/mysql/sensitive/sensitive.h"

namespace zq::agents::proto::mysql::sensitive {
namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  if (verb == "alter" && Contains(digest, "alter user")) return true;
  if (verb == "create" && Contains(digest, "create user")) return true;
  // The servers keep these texts in their statement history and slow log
  // with the password in the clear.
  if (verb == "set" || verb == "alter" || verb == "create" || verb == "grant" || verb == "change" ||
      verb == "start") {
    return Contains(digest, "password") || Contains(digest, "identified");
  }
  return false;
}

}  // namespace zq::agents::proto::mysql::sensitive
