/*
 * Checks that generateRandHexStr returns two lowercase hex digits per requested byte, zero bytes
 * included, that 100 draws of 16 bytes are all distinct, and that hexLower writes each byte's high
 * half first.
 */
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <set>

namespace corvel::crypto {
namespace {

TEST(GenerateRandHexStr, GivesTwoLowerCaseHexDigitsPerByte) {
  for (size_t n : {0, 1, 16, 300}) {
    auto s = generateRandHexStr(n);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->size(), 2 * n);
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos) << *s;
  }
  std::set<std::string> seen;
  // A repeat among 100 draws of 16 bytes makes the set smaller than 100 and fails the test.
  for (int i = 0; i < 100; ++i) seen.insert(*generateRandHexStr(16));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(HexLower, WritesTheHighHalfFirst) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hexLower(bytes), "000fa5ff10");
}

}  // namespace
}  // namespace corvel::crypto
