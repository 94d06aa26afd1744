/*
 * Turns byte strings into digests, checksums, hexadecimal, base64 and gzip, and reads the last two
 * back. The calls share no mutable state, so they can run in any order. Malformed input to a
 * decoder comes back as an Error value, while a failing digest or random source goes through Fail,
 * which throws. Compression sizes its output once up front; decompression grows it one buffer at a
 * time, because the final size isn't known beforehand.
 */
#include "base/codec.h"

#include <lzma.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace zq::base {

Md5Digest Md5(std::span<const uint8_t> data) {
  Md5Digest out{};
  unsigned int len = 0;
  // EVP_Digest reports through len how much it wrote. Any length but 16 counts as a failure, so a
  // partly filled digest is not returned.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size()) {
    Fail("md5: digest failed");
  }
  return out;
}

Md5Digest Md5(std::string_view data) {
  return Md5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    // Without the unsigned cast, a byte of 0x80 or more could shift to a negative index where char
    // is signed. 0xAF gives 10 and 15, hence "af".
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  auto d = Md5(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

uint64_t Crc64Update(uint64_t crc, std::string_view data) {
  // lzma_crc64 does the initial and final inversion itself, so a returned value can go straight
  // back in with the next piece.
  return lzma_crc64(reinterpret_cast<const uint8_t*>(data.data()), data.size(), crc);
}

uint64_t Crc64(std::string_view data) { return Crc64Update(0, data); }

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47, the indices of "Zm9v".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills a six-bit group and two bits of the next, with zeros below: "f" gives 25 and
    // 32, hence "Zg==".
    uint32_t v = byte(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Built once, on the first call. Bytes outside the alphabet stay -1, and so does '=', which is
  // therefore rejected wherever it isn't accepted as padding.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only as the third or fourth character of the last group. Once pad is above
      // 0 nothing but '=' may follow, so "Zm=v" fails at byte 3.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0 || table[c] < 0) return Error("illegal base64 data at input byte " + std::to_string(i + k));
      v = v << 6 | static_cast<uint32_t>(table[c]);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: invalid compression level " + std::to_string(level));
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  // Ending the stream before rc is tested releases zlib's state on both paths.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  out.resize(produced);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, size_t max_size) {
  std::string out;
  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  if (left == 0) return Error("gzip: unexpected EOF");
  char buf[16384];
  while (left > 0) {
    // Each pass decodes one member with a fresh state. Bytes after it must start another member,
    // or the whole call fails.
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error("gzip: cannot initialise decoder");
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = static_cast<uInt>(left);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&zs);
        if (rc == Z_BUF_ERROR) return Error("gzip: unexpected EOF");
        return Error(std::string("gzip: invalid data: ") + (zs.msg ? zs.msg : "corrupt stream"));
      }
      size_t got = sizeof buf - zs.avail_out;
      // Tested before appending, so out never grows past max_size. As out collects the output of
      // every member, the limit covers their sum.
      if (out.size() + got > max_size) {
        inflateEnd(&zs);
        return Error("gzip: decompressed data exceeds " + std::to_string(max_size) + " bytes");
      }
      out.append(buf, got);
      if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
        inflateEnd(&zs);
        return Error("gzip: unexpected EOF");
      }
    }
    // What inflate left unread belongs to the next member.
    size_t used = left - zs.avail_in;
    inflateEnd(&zs);
    next += used;
    left -= used;
  }
  return out;
}

void RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // Nothing was written in these cases, so the same range is asked for again. A short read
      // only moves the offset forward.
      if (errno == EINTR || errno == EAGAIN) continue;
      Fail(std::string("random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
}

}  // namespace zq::base
