#include "agents/metricagent/password/password.h"

#include <vector>

#include "base/codec.h"

namespace zq::agents::metricagent::password {

namespace {

// The operating system's random source; its failure is reported, not raised.
base::Error OsRandom(std::span<uint8_t> out) {
  try {
    base::RandomBytes(out);
  } catch (const base::InternalFailure& e) {
    return base::Error(e.what());
  }
  return {};
}

}  // namespace

base::Result<std::string> Generate(size_t n) { return Generate(n, OsRandom); }

base::Result<std::string> Generate(size_t n, const RandomSource& source) {
  std::vector<uint8_t> bytes(n);
  if (base::Error err = source(bytes)) return base::Result<std::string>(std::string(), err);
  std::string out(n, '\0');
  // 256 is a multiple of 64: the low six bits pick every symbol equally often.
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] & 63];
  return out;
}

}  // namespace zq::agents::metricagent::password
