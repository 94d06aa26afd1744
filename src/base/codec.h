// Byte codecs and hashes: MD5, CRC-64/XZ, base64, gzip, and the operating
// system's random source. All functions are pure (bar `RandomBytes`) and safe
// from any thread.
//
//   auto d = base::Md5("abc");            // 90 01 50 98 ...
//   uint64_t k = base::Crc64("123456789"); // 0x995dc9bbdf1939fa
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::base {

using Md5Digest = std::array<uint8_t, 16>;

Md5Digest Md5(std::string_view data);
Md5Digest Md5(std::span<const uint8_t> data);
// 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// CRC-64 with the ECMA-182 polynomial, reflected, initial value and final XOR
// all ones (CRC-64/XZ). `Crc64Update` continues a running value (start at 0).
uint64_t Crc64(std::string_view data);
uint64_t Crc64Update(uint64_t crc, std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);

// Standard base64 alphabet with '=' padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// gzip (RFC 1952) streams. `level` is zlib's: -1 default, 0 none to 9 best.
Result<std::string> GzipCompress(std::string_view data, int level = -1);
// Decompresses one or more concatenated gzip members. `max_size` bounds the
// output; a larger result is an error rather than a memory blow-up.
Result<std::string> GzipDecompress(std::string_view data, size_t max_size = size_t(1) << 30);

// Fills the buffer from the kernel's random source, retrying until full.
// The source failing outright is an internal failure.
void RandomBytes(std::span<uint8_t> out);

}  // namespace zq::base
