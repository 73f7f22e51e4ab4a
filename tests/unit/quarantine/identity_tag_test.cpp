#include "quarantine/identity_tag.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace corvel::quarantine {
namespace {

// The published vectors: key 00..0f, messages 00, 00 01, ... of every length.
TEST(SipHash, PublishedVectors) {
  constexpr uint64_t k0 = 0x0706050403020100ULL;
  constexpr uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<uint8_t> msg;
  for (uint8_t i = 0; i < 16; ++i) msg.push_back(i);
  EXPECT_EQ(sipHash24(k0, k1, std::span<const uint8_t>()), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sipHash24(k0, k1, std::span(msg.data(), 1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(sipHash24(k0, k1, std::span(msg.data(), 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(sipHash24(k0, k1, std::span(msg.data(), 15)), 0xa129ca6149be45e5ULL);
}

// A tag stands for its identity: the same identity gives the same tag, a change of any one
// field another, and an empty tag matches nothing.
TEST(IdentityTag, EqualForTheSameIdentityAndDifferentForAnyChangedField) {
  const FileIdentity base{1, 2, 3, 4, 5};
  EXPECT_EQ(IdentityTag(base), IdentityTag(FileIdentity{1, 2, 3, 4, 5}));
  const std::array<FileIdentity, 6> others = {FileIdentity{9, 2, 3, 4, 5}, FileIdentity{1, 9, 3, 4, 5},
                                              FileIdentity{1, 2, 9, 4, 5}, FileIdentity{1, 2, 3, 9, 5},
                                              FileIdentity{1, 2, 3, 4, 9}, FileIdentity{2, 1, 3, 4, 5}};
  for (const FileIdentity& o : others) EXPECT_NE(IdentityTag(base), IdentityTag(o)) << o.volume << o.file;
  EXPECT_NE(IdentityTag(), IdentityTag(FileIdentity{}));
}

}  // namespace
}  // namespace corvel::quarantine
