// 64-bit identifiers of texts: the first eight bytes, big-endian, of the MD5
// digest. They name query digests, statements and check-in seeds and are
// printed as "%016x". Pure, safe from any thread.
//
//   uint64_t id = IDFromString("abc");  // 0x900150983cd24fb0
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zq::core::ident {

uint64_t IDFromBytes(std::span<const uint8_t> bytes);
// The bytes of the text as stored (no normalisation).
uint64_t IDFromString(std::string_view text);

}  // namespace zq::core::ident
