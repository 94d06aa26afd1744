// Whether a statement may carry a password, judged from its verb and its
// digest text (both as the digester returns them, lower case): such a
// statement's text is never sampled, logged or sent.
//
//   if (sensitive::QueryTextMayContainSensitiveData(verb, digest)) text.clear();
//
// Exact, case-sensitive byte comparisons; a false positive only withholds a
// text. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace zq::agents::proto::mysql::sensitive {

// True for
//   set ... password, alter user ..., create user ...;
//   and set, alter, create, grant, change or start with "password" or
//   "identified" anywhere in the digest (GRANT ... IDENTIFIED BY, CHANGE
//   MASTER ... MASTER_PASSWORD, START SLAVE ... PASSWORD, CREATE SERVER ...
//   OPTIONS (PASSWORD ...), ALTER USER ... IDENTIFIED BY).
bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

}  // namespace zq::agents::proto::mysql::sensitive
