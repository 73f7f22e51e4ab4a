// The GCM composition used where the platform cannot feed GCM in pieces, checked against
// OpenSSL's GCM over random messages and random splits.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quarantine/cipher.h"
#include "crypto/gcm_from_ecb.h"

namespace corvel::quarantine {
namespace {

// Turns OpenSSL AES-128-ECB into the block function GcmFromEcb expects, using a fresh context for
// each call. Padding is off and no final call is made, so only whole 16-byte blocks of `in` reach
// `out`. Any OpenSSL failure becomes the error "ecb".
crypto::GcmFromEcb::BlockEncrypt opensslBlocks(const crypto::AesKey& key) {
  return [key](std::span<const uint8_t> in, std::span<uint8_t> out) -> Status {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
      return fail("ecb");
    return ok();
  };
}

TEST(GcmFromEcb, MatchesOpenSslForRandomMessagesAndSplits) {
  std::mt19937 gen(42);
  // Sizes around one 16-byte block and around 4096 blocks. Each run is fed in random pieces of 0
  // to 70000 bytes, empty pieces included, and the last piece is clipped to what remains.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096 * 16 - 1},
                      size_t{4096 * 16 + 33}, size_t{300000}}) {
    SCOPED_TRACE(size);
    crypto::AesKey key;
    crypto::GcmNonce nonce;
    for (auto& b : key) b = static_cast<uint8_t>(gen());
    for (auto& b : nonce) b = static_cast<uint8_t>(gen());
    std::vector<uint8_t> plain(size);
    for (auto& b : plain) b = static_cast<uint8_t>(gen());

    // Reference ciphertext and tag from the platform's AesGcm. finish may write trailing bytes at
    // expected.data() + *m, and the resize then drops the 16 spare bytes.
    auto ref = crypto::AesGcm::newEncrypter(key, nonce);  // OpenSSL EVP here
    ASSERT_TRUE(ref);
    std::vector<uint8_t> expected(size + 16);
    auto m = (*ref)->update(plain, expected.data());
    ASSERT_TRUE(m);
    crypto::GcmTag expectedTag;
    ASSERT_TRUE((*ref)->finish(expected.data() + *m, expectedTag));
    expected.resize(size);

    // The decrypting pass is fed the reference ciphertext and must give back the plaintext and the
    // same tag, so both directions are checked against the one reference.
    for (bool encrypting : {true, false}) {
      auto g = crypto::GcmFromEcb::create(opensslBlocks(key), nonce, encrypting);
      ASSERT_TRUE(g);
      const std::vector<uint8_t>& in = encrypting ? plain : expected;
      std::vector<uint8_t> out(size);
      for (size_t at = 0; at < size;) {
        const size_t n = std::min(size - at, std::uniform_int_distribution<size_t>(0, 70000)(gen));
        ASSERT_TRUE(g->update(std::span(in.data() + at, n), out.data() + at));
        at += n;
      }
      auto tag = g->tag();
      ASSERT_TRUE(tag);
      EXPECT_EQ(out, encrypting ? expected : plain);
      EXPECT_EQ(*tag, expectedTag);
    }
  }
}

}  // namespace
}  // namespace corvel::quarantine
