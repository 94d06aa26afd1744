/*
 * Checks that a byte string reaches the set sketch as its CRC-64 key, by updating with bytes and
 * then looking up the raw key.
 */
#include "core/stats/sketch/setbyte/setbyte.h"

#include <gtest/gtest.h>

namespace zq::core::stats::sketch::setbyte {
namespace {

TEST(ByteStringSet, KeysAreCrc64Xz) {
  EXPECT_EQ(Key("123456789"), 0x995DC9BBDF1939FAu);
  EXPECT_EQ(Key(""), 0u);
}

TEST(ByteStringSet, UpdateHashesTheBytesOnce) {
  auto s = std::move(set::NewSketch(7500)).value();
  EXPECT_EQ(Update(*s, "app=web"), SeenCertainty::NotSeen);
  EXPECT_EQ(Update(*s, "app=web"), SeenCertainty::Seen);
  // The raw key is absent until its string is added on the next line, which ties Update to Key.
  EXPECT_EQ(s->Lookup(0x995DC9BBDF1939FA), SeenCertainty::NotSeen);
  Update(*s, "123456789");
  EXPECT_EQ(s->Lookup(0x995DC9BBDF1939FA), SeenCertainty::Seen);
  // Three updates carried two distinct keys, so the repeated "app=web" did not count again.
  EXPECT_EQ(s->GetStats().usedLower, 2u);
  s->Reset();
  EXPECT_EQ(Update(*s, "app=web"), SeenCertainty::NotSeen);
}

// Key 0 falls in slot 0 whatever the modulus, so every row of the dump shows the fingerprint
// first.
TEST(ByteStringSet, EmptyBytesMarkSlotZeroWithTheSubstituteFingerprint) {
  auto s = std::move(set::NewSketch(0)).value();
  Update(*s, "");
  // 0x89A50209 = 2309292553, at slot 0 of every row.
  EXPECT_EQ(s->String(),
            "Modulus 2: [2309292553 0]\n"
            "Modulus 3: [2309292553 0 0]\n"
            "Modulus 5: [2309292553 0 0 0 0]\n"
            "Modulus 7: [2309292553 0 0 0 0 0 0]\n"
            "Modulus 11: [2309292553 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [2309292553 0 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [2309292553 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace zq::core::stats::sketch::setbyte
