# Writes a C++ source holding the certificate blocks of a PEM bundle.
#   cmake -DIN=/etc/ssl/certs/ca-certificates.crt -DOUT=ca_bundle.cpp -P embed_ca_bundle.cmake
file(READ "${IN}" content)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" blocks "${content}")
list(LENGTH blocks count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${IN}")
endif()
string(REPLACE ";" "\n" text "${blocks}")
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${IN}; do not edit.
#include \"xnet/ca_roots.h\"

namespace zq::xnet {
namespace {
constexpr char kBundle[] = R\"zqpem(${text}
)zqpem\";
}  // namespace

std::string_view EmbeddedCaBundle() { return std::string_view(kBundle, sizeof kBundle - 1); }
size_t EmbeddedCaCount() { return ${count}; }

}  // namespace zq::xnet
")
file(RENAME "${OUT}.tmp" "${OUT}")
