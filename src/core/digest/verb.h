// The verb of a statement ("select", "insert", "show", ...), read from a
// digest text. Pure, safe from any thread.
//
//   GetVerb("(select ?) union (select ?)");  // "select"
#pragma once

#include <string>
#include <string_view>

namespace zq::core::digest {

// The leading lower-case word of a digest, skipping blanks, '(' and version
// comments; empty when there is none.
std::string GetVerb(std::string_view text);

}  // namespace zq::core::digest
