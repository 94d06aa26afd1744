// Random passwords for the accounts the agent creates (the MySQL monitoring
// user).
//
//   auto pw = password::Generate(16);
//   if (!pw.ok()) return pw.error().Wrap("error generating user password");
//
// Symbols come from a 64-letter alphabet (a-z, A-Z, 0-9, '_', '-'), one per
// byte of the operating system's random source, so each is equally likely.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::agents::metricagent::password {

// The alphabet, by index: a-z 0..25, A-Z 26..51, 0-9 52..61, '_' 62, '-' 63.
inline constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// Fills the buffer with random bytes, or fails.
using RandomSource = std::function<base::Error(std::span<uint8_t>)>;

// `n` symbols; when the random source fails, the empty text and its error,
// never part of a password.
base::Result<std::string> Generate(size_t n);
// The same over a given source (tests give a failing one).
base::Result<std::string> Generate(size_t n, const RandomSource& source);

}  // namespace zq::agents::metricagent::password
