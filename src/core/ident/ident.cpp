/*
 * Folds the first eight bytes of an MD5 digest into one integer, for bytes and text alike.
 */
#include "core/ident/ident.h"

#include "base/codec.h"

namespace zq::core::ident {

namespace {
uint64_t FirstEightBigEndian(const base::Md5Digest& d) {
  uint64_t v = 0;
  // Earlier bytes move up: 0x90 then 0x01 makes 0x9001.
  for (int i = 0; i < 8; ++i) v = v << 8 | d[static_cast<size_t>(i)];
  return v;
}
}  // namespace

uint64_t IDFromBytes(std::span<const uint8_t> bytes) { return FirstEightBigEndian(base::Md5(bytes)); }

uint64_t IDFromString(std::string_view text) { return FirstEightBigEndian(base::Md5(text)); }

}  // namespace zq::core::ident
