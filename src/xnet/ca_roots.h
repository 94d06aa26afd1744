// The bundle of public certification-authority root certificates built into
// the program (PEM blocks, one after another), generated at build time from
// the system's CA bundle. Trusted instead of the operating system's roots
// when `override-os-certs` is on.
#pragma once

#include <cstddef>
#include <string_view>

namespace zq::xnet {

std::string_view EmbeddedCaBundle();
// The number of certificates in it.
size_t EmbeddedCaCount();

}  // namespace zq::xnet
