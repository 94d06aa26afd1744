/*
 * Reduces the bytes to one CRC-64 and passes only that on, so strings with equal CRCs look alike
 * to the sketch.
 */
#include "core/stats/sketch/setbyte/setbyte.h"

#include "base/codec.h"

namespace zq::core::stats::sketch::setbyte {

uint64_t Key(std::string_view bytes) { return base::Crc64(bytes); }

SeenCertainty Update(set::Sketch& sketch, std::string_view bytes) { return sketch.Update(Key(bytes)); }

}  // namespace zq::core::stats::sketch::setbyte
