// GCM mode composed from an AES-128 block function: the counter-mode keystream from
// encrypted counter blocks, the tag from GHASH computed here (4-bit tables). It serves
// where the platform's GCM cannot be fed in pieces; its results are those of any standard
// AES-GCM with a 12-byte nonce and a 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.h"

namespace corvel::crypto {

class GcmFromEcb {
 public:
  // Encrypts whole 16-byte blocks with AES under the message key (ECB); `in` and `out`
  // have the same length, a multiple of 16, and do not overlap.
  using BlockEncrypt = std::function<Status(std::span<const uint8_t> in, std::span<uint8_t> out)>;

  // Derives the hash key and the first counter from the block function and the nonce.
  static Result<GcmFromEcb> create(BlockEncrypt encrypt, std::span<const uint8_t, 12> nonce, bool encrypting);

  // Transforms `in` into `out` (the same length, may be the same buffer); any length.
  Status update(std::span<const uint8_t> in, uint8_t* out);

  // Ends the message and returns its tag; nothing may be transformed after it.
  Result<std::array<uint8_t, 16>> tag();

 private:
  GcmFromEcb(BlockEncrypt encrypt, bool encrypting) : encrypt_(std::move(encrypt)), encrypting_(encrypting) {}
  Status refillKeystream();
  void hashBytes(const uint8_t* data, size_t n);
  void multiplyH(uint8_t x[16]) const;

  BlockEncrypt encrypt_;
  bool encrypting_;
  uint64_t hl_[16]{}, hh_[16]{};    // multiples of the hash key H for each 4-bit value
  std::array<uint8_t, 16> j0_{};     // the first counter block, which masks the tag
  std::array<uint8_t, 16> counter_{};
  std::vector<uint8_t> counters_, keystream_;
  size_t keystreamPos_ = 0;
  std::array<uint8_t, 16> ghash_{};  // the running hash
  std::array<uint8_t, 16> partial_{};
  size_t partialLen_ = 0;
  uint64_t length_ = 0;              // bytes of text so far
};

}  // namespace corvel::crypto
