// The byte-string set: a set sketch whose key for a byte string is the
// string's CRC-64/XZ. It is a plain set::Sketch, made and reset through
// set::NewSketch and Sketch::Reset; only the update takes bytes.
//
//   auto s = set::NewSketch(4096);
//   if (setbyte::Update(*s.value(), name + "=" + value) != set::SeenCertainty::Seen) { ...send... }
//
// Same threading rules as the set sketch: one owner, no locking.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/stats/sketch/set/sketch.h"

namespace zq::core::stats::sketch::setbyte {

using set::SeenCertainty;

// The key of a byte string: CRC-64/XZ ("123456789" -> 0x995DC9BBDF1939FA, "" -> 0).
uint64_t Key(std::string_view bytes);

// The set sketch's Update of Key(bytes).
SeenCertainty Update(set::Sketch& sketch, std::string_view bytes);

}  // namespace zq::core::stats::sketch::setbyte
