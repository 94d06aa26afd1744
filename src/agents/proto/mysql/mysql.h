// The MySQL flavour of the digester: the two entry points through which every
// MySQL statement the agent digests passes, so that the processlist, the
// statement history, the slow log, the digest summaries and EXPLAIN all
// digest by the same rules.
//
//   std::string text = "SELECT * FROM t WHERE id = 42";
//   core::digest::DigestResult d = mysql::Digest(text);       // with FlagWord()
//   d = mysql::TweakedDigest(copy, core::digest::kNoLengthCap, 0);
//
// The flag word is kMysql (0x2) at program load; the agent's option set-up
// replaces it once, before any statement is digested, with the word built
// from the digest options (always holding kMysql). It is stored and read
// atomically, so both entry points are safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/digest/digest.h"

namespace zq::agents::proto::mysql {

// The current MySQL flag word.
uint32_t FlagWord();
// Replaces the flag word with one atomic store.
void SetFlagWord(uint32_t word);

// Digests `statement` in place (see core/digest) with the flag word. A
// two-character `delimiters` replaces the tag delimiters for this call.
core::digest::DigestResult Digest(std::span<char> statement, std::string_view delimiters = {});

// As Digest, with the word (FlagWord() | add) & ~remove: removal wins when a
// bit is in both.
core::digest::DigestResult TweakedDigest(std::span<char> statement, uint32_t add, uint32_t remove,
                                         std::string_view delimiters = {});

}  // namespace zq::agents::proto::mysql
