/*
 * Keeps one process-wide flag word, readable and replaceable from any thread, and hands it to the
 * shared digest code with each statement.
 */
#include "agents/proto/mysql/mysql.h"

#include <atomic>

namespace zq::agents::proto::mysql {
namespace {

std::atomic<uint32_t> flagWord{core::digest::kMysql};

}  // namespace

uint32_t FlagWord() { return flagWord.load(std::memory_order_acquire); }

void SetFlagWord(uint32_t word) { flagWord.store(word, std::memory_order_release); }

core::digest::DigestResult Digest(std::span<char> statement, std::string_view delimiters) {
  return core::digest::Digest(statement, FlagWord(), delimiters);
}

core::digest::DigestResult TweakedDigest(std::span<char> statement, uint32_t add, uint32_t remove,
                                         std::string_view delimiters) {
  // `remove` wins over `add`: with word 1, add 6 and remove 2 the result is 5. The stored word
  // stays as it was.
  return core::digest::Digest(statement, (FlagWord() | add) & ~remove, delimiters);
}

}  // namespace zq::agents::proto::mysql
