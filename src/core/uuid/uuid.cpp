/*
 * Fills a buffer with n random bytes and returns it hex-encoded, two digits per byte.
 */
#include "core/uuid/uuid.h"

#include <vector>

#include "base/codec.h"

namespace zq::core::uuid {

std::string Rand(size_t n) {
  std::vector<uint8_t> buf(n);
  base::RandomBytes(buf);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace zq::core::uuid
