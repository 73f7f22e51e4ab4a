// The streaming digests against the published test vectors, fed whole and in odd pieces,
// and the reuse of one object for message after message.
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace corvel::crypto {
namespace {

// Finishing yields the value and also starts a new empty message, so each call uses up whatever
// was fed since the last finish.
std::string hexOf(Digest& d) { return toHex(d.finish().view()); }

// Records a test failure with the creation error's message, then moves the created digest out to
// the caller by value.
Digest make(DigestAlgorithm alg) {
  auto d = Digest::create(alg);
  EXPECT_TRUE(d) << d.error().message();
  return std::move(*d);
}

// One known-answer case: the algorithm, the message bytes it owns, and the expected digest as
// lowercase hex text.
struct Vector {
  DigestAlgorithm alg;
  std::string message;
  std::string_view hex;
};

// Builds the cases fresh on each call; the million-byte message is long enough to run through the
// piece table of the odd-pieces test many times.
std::vector<Vector> vectors() {
  const std::string million(1000000, 'a');
  const std::string fips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  using A = DigestAlgorithm;
  return {
      // RFC 1321, appendix A.5
      {A::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {A::kMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {A::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {A::kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {A::kMd5, million, "7707d6ae4e027c70eea2a935c2296f21"},
      // FIPS 180 examples
      {A::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {A::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {A::kSha1, fips448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {A::kSha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {A::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {A::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {A::kSha256, fips448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {A::kSha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// Also checks that the finished value's size equals digestSize for its algorithm; on a mismatch
// only the first 20 characters of the message are printed.
TEST(Digest, GivesTheKnownAnswersFedWhole) {
  for (const Vector& v : vectors()) {
    Digest d = make(v.alg);
    d.update(v.message.data(), v.message.size());
    const DigestValue value = d.finish();
    EXPECT_EQ(value.size, digestSize(v.alg));
    EXPECT_EQ(toHex(value.view()), v.hex) << v.message.substr(0, 20);
  }
}

// Pieces of sizes that straddle the algorithms' 64-byte blocks at every offset, and empty
// pieces between them.
TEST(Digest, GivesTheKnownAnswersFedInOddPieces) {
  // One pass of this table feeds 1+0+3+7+61+64+65+127+4093+0+13 = 4434 bytes, which is 18 bytes
  // past a multiple of 64, so each pass starts at a new block offset.
  static constexpr size_t kPieces[] = {1, 0, 3, 7, 61, 64, 65, 127, 4093, 0, 13};
  for (const Vector& v : vectors()) {
    Digest d = make(v.alg);
    size_t off = 0;
    // The last piece is clipped to what is left: for "abc" the pieces are 1, 0, then min(3, 2) =
    // 2. An empty message gets no update at all.
    for (size_t i = 0; off < v.message.size(); ++i) {
      const size_t n = std::min(kPieces[i % std::size(kPieces)], v.message.size() - off);
      d.update(v.message.data() + off, n);
      off += n;
    }
    EXPECT_EQ(hexOf(d), v.hex) << v.message.substr(0, 20);
  }
}

// The expected values come from a second digest, which also relies on finish starting a new
// message between its empty and "abc" results.
TEST(Digest, FinishStartsTheNextMessage) {
  for (DigestAlgorithm alg : {DigestAlgorithm::kMd5, DigestAlgorithm::kSha1, DigestAlgorithm::kSha256}) {
    Digest d = make(alg);
    Digest fresh = make(alg);
    const std::string empty = hexOf(fresh);
    fresh.update("abc", 3);
    const std::string abc = hexOf(fresh);

    // These 17 bytes must be dropped by finish, or the next result would differ from abc.
    d.update("some earlier file", 17);
    (void)d.finish();
    d.update("ab", 2);
    d.update("c", 1);
    EXPECT_EQ(hexOf(d), abc);
    EXPECT_EQ(hexOf(d), empty);  // nothing fed since the last finish
    // Three rounds in a row show finish resets the state each time, not just once.
    for (int i = 0; i < 3; ++i) {
      d.update("abc", 3);
      EXPECT_EQ(hexOf(d), abc) << i;
    }
  }
}

// The fed bytes travel with each move: "a" in a, "b" added in b, "c" added in c, which together
// give the SHA-256 of "abc".
TEST(Digest, MovesKeepTheMessageSoFar) {
  Digest a = make(DigestAlgorithm::kSha256);
  a.update("a", 1);
  Digest b(std::move(a));
  b.update("b", 1);
  EXPECT_EQ(b.algorithm(), DigestAlgorithm::kSha256);

  Digest c = make(DigestAlgorithm::kMd5);
  // This MD5 state must be replaced wholly by the move assignment, algorithm included.
  c.update("discarded", 9);
  c = std::move(b);
  EXPECT_EQ(c.algorithm(), DigestAlgorithm::kSha256);
  c.update("c", 1);
  EXPECT_EQ(hexOf(c), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  a = std::move(c);  // a moved-from digest takes a new one
  a.update("abc", 3);
  EXPECT_EQ(hexOf(a), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The sizes are in bytes; toHex writes two lowercase digits per byte, high half first.
TEST(Digest, SizesAndHexText) {
  EXPECT_EQ(digestSize(DigestAlgorithm::kMd5), 16u);
  EXPECT_EQ(digestSize(DigestAlgorithm::kSha1), 20u);
  EXPECT_EQ(digestSize(DigestAlgorithm::kSha256), 32u);
  EXPECT_EQ(toHex(""), "");
  EXPECT_EQ(toHex(std::string_view("\x00\x0f\xa5\xff\x10\x9a", 6)), "000fa5ff109a");
  // The value holds a fixed byte array and a size; view covers only the first size bytes.
  DigestValue v;
  v.size = 2;
  v.bytes[0] = 0xAB;
  v.bytes[1] = 0x01;
  v.bytes[2] = 0xFF;  // past `size`: not part of the value
  EXPECT_EQ(toHex(v.view()), "ab01");
}

}  // namespace
}  // namespace corvel::crypto
