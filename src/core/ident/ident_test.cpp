#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::core::ident {
namespace {

TEST(IDFromString, IsTheBigEndianMd5Prefix) {
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
  // The empty text hashes too: MD5 of nothing begins d4 1d 8c d9 8f 00 b2 04.
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);
  std::vector<uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_EQ(IDFromBytes(bytes), IDFromString("abc"));
}

}  // namespace
}  // namespace zq::core::ident
