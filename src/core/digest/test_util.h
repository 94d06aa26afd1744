// Helpers for the digester's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/digest/digest.h"

namespace zq::core::digest {

// The digest of a copy of `stmt`.
inline std::string D(std::string stmt, SqlDigestFlags flags = kMysql) {
  return std::string(Digest(stmt, flags).digest);
}

// Restores the process-wide settings around each test.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDigestSettings(); }
  void TearDown() override { ResetDigestSettings(); }
};

}  // namespace zq::core::digest
