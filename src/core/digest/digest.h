// The SQL digester: turns the text of one statement into its digest, a
// normalised lower-case text in which literals are "?", comments are gone and
// (on request) whole sections are folded into placeholders, so that every
// statement of one query family gives the same text. The digest's MD5 prefix
// (core/ident) names the family everywhere in the agent.
//
// `Digest` rewrites the statement in place: the buffer it is given is
// overwritten and the digest returned is a view of the buffer's beginning.
// A caller that still needs the statement passes a copy. Each call works on
// its own buffer; calls may run concurrently on any threads (the settings of
// settings.h are read-only once digesting starts).
//
//   std::string stmt = "SELECT * FROM t WHERE id = 42";
//   DigestResult d = Digest(stmt, kMysql);
//   d.digest;  // "select * from t where id=?"  (points into stmt)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/verb.h"

namespace zq::core::digest {

struct DigestResult {
  // The digest: a view of the beginning of the caller's buffer, valid while the
  // buffer is. Never longer than the statement.
  std::string_view digest;
  // The first word of the digest, before stop words cut it; empty when none.
  std::string verb;
  // Comment tags of the statement and of all statements chained to it.
  std::vector<Tag> tags;
  // With kCollectComments: "/* ", the comments' texts, "*/"; else empty.
  std::string comments;
  // The statement was longer than the cap, or further statements became ";...".
  bool truncated = false;
};

// Digests `statement` in place with the given flags. A `delimiters` text of
// exactly two bytes replaces the process-wide tag delimiters for this call;
// any other value is ignored. Never fails: any byte sequence gives a digest.
DigestResult Digest(std::span<char> statement, SqlDigestFlags flags, std::string_view delimiters = {});
// The same, reusing the result's storage (no allocation for untagged
// statements once its members have capacity).
void Digest(std::span<char> statement, SqlDigestFlags flags, DigestResult& result, std::string_view delimiters = {});

}  // namespace zq::core::digest
