/*
 * Builds AES-GCM from a block-encrypt callback. create() encrypts a zero block to get the hash key
 * H, builds the nibble tables of multiples of H and sets the counters. update() XORs text with
 * keystream made 4096 blocks at a time and feeds the ciphertext to GHASH, holding a short block in
 * partial_ between calls. tag() flushes that block, hashes the lengths and masks the result with
 * the encrypted first counter.
 */
#include "crypto/gcm_from_ecb.h"

#include <cstring>

namespace corvel::crypto {

namespace {

constexpr size_t kKeystreamBlocks = 4096;  // 64 KiB of keystream per block-function call

uint64_t loadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void storeBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Only the last four bytes count, big-endian, so a wrap never touches the nonce.
void increment32(std::array<uint8_t, 16>& block) {
  for (int i = 15; i >= 12; --i)
    if (++block[i] != 0) break;
}

// Reduction constants for the four bits shifted out at each step of the 4-bit method.
constexpr uint64_t kReduce4[16] = {0x0000, 0x1c20, 0x3840, 0x2460, 0x7080, 0x6ca0, 0x48c0, 0x54e0,
                                   0xe100, 0xfd20, 0xd940, 0xc560, 0x9180, 0x8da0, 0xa9c0, 0xb5e0};

}  // namespace

Result<GcmFromEcb> GcmFromEcb::create(BlockEncrypt encrypt, std::span<const uint8_t, 12> nonce, bool encrypting) {
  GcmFromEcb g(std::move(encrypt), encrypting);
  std::array<uint8_t, 16> zero{}, h{};
  if (auto s = g.encrypt_(zero, h); !s) return fail(s.error());

  // Table of i*H in GHASH's bit order (bit 0 of the field element is the top bit).
  uint64_t vh = loadBE64(h.data()), vl = loadBE64(h.data() + 8);
  g.hh_[8] = vh;
  g.hl_[8] = vl;
  // Each right shift multiplies by x in GHASH's bit order, folding a dropped low bit back as 0xe1
  // in the top byte; this fills entries 4, 2 and 1.
  for (int i = 4; i > 0; i >>= 1) {
    const uint64_t carry = (vl & 1) ? 0xe100000000000000ull : 0;
    vl = (vh << 63) | (vl >> 1);
    vh = (vh >> 1) ^ carry;
    g.hh_[i] = vh;
    g.hl_[i] = vl;
  }
  // The remaining entries are XORs of those, e.g. entry 13 = hh_[8] ^ hh_[5].
  for (int i = 2; i <= 8; i *= 2) {
    for (int j = 1; j < i; ++j) {
      g.hh_[i + j] = g.hh_[i] ^ g.hh_[j];
      g.hl_[i + j] = g.hl_[i] ^ g.hl_[j];
    }
  }

  std::memcpy(g.j0_.data(), nonce.data(), 12);
  // J0 is the nonce followed by a 32-bit counter of 1; text starts at counter 2 because J0 masks
  // the tag.
  g.j0_[15] = 1;
  g.counter_ = g.j0_;
  increment32(g.counter_);
  g.counters_.resize(kKeystreamBlocks * 16);
  g.keystream_.resize(kKeystreamBlocks * 16);
  g.keystreamPos_ = g.keystream_.size();
  return g;
}

void GcmFromEcb::multiplyH(uint8_t x[16]) const {
  // Horner's rule from the last byte, low nibble then high: shift Z four bits, fold the bits
  // shifted out back in via kReduce4, then add the table multiple.
  uint8_t lo = x[15] & 0x0f;
  uint64_t zh = hh_[lo], zl = hl_[lo];
  for (int i = 15; i >= 0; --i) {
    lo = x[i] & 0x0f;
    const uint8_t hi = (x[i] >> 4) & 0x0f;
    if (i != 15) {
      const uint8_t rem = zl & 0x0f;
      zl = (zh << 60) | (zl >> 4);
      zh = (zh >> 4) ^ (kReduce4[rem] << 48);
      zh ^= hh_[lo];
      zl ^= hl_[lo];
    }
    const uint8_t rem = zl & 0x0f;
    zl = (zh << 60) | (zl >> 4);
    zh = (zh >> 4) ^ (kReduce4[rem] << 48);
    zh ^= hh_[hi];
    zl ^= hl_[hi];
  }
  storeBE64(x, zh);
  storeBE64(x + 8, zl);
}

void GcmFromEcb::hashBytes(const uint8_t* data, size_t n) {
  if (partialLen_ > 0) {
    // E.g. with 10 bytes held and 20 new, 6 complete a block and the other 14 are held.
    const size_t take = std::min(n, 16 - partialLen_);
    std::memcpy(partial_.data() + partialLen_, data, take);
    partialLen_ += take;
    data += take;
    n -= take;
    if (partialLen_ < 16) return;
    for (int i = 0; i < 16; ++i) ghash_[i] ^= partial_[i];
    multiplyH(ghash_.data());
    partialLen_ = 0;
  }
  for (; n >= 16; data += 16, n -= 16) {
    for (int i = 0; i < 16; ++i) ghash_[i] ^= data[i];
    multiplyH(ghash_.data());
  }
  if (n > 0) {
    std::memcpy(partial_.data(), data, n);
    partialLen_ = n;
  }
}

Status GcmFromEcb::refillKeystream() {
  for (size_t b = 0; b < kKeystreamBlocks; ++b) {
    std::memcpy(counters_.data() + b * 16, counter_.data(), 16);
    increment32(counter_);
  }
  if (auto s = encrypt_(counters_, keystream_); !s) return s;
  keystreamPos_ = 0;
  return ok();
}

Status GcmFromEcb::update(std::span<const uint8_t> in, uint8_t* out) {
  // Bound of one GCM message: the 32-bit block counter must not wrap.
  if (in.size() > (uint64_t{1} << 36) - 32 - length_) return fail("AES-GCM: message longer than 64 GiB");
  length_ += in.size();
  size_t pos = 0;
  while (pos < in.size()) {
    if (keystreamPos_ == keystream_.size())
      if (auto s = refillKeystream(); !s) return s;
    const size_t n = std::min(in.size() - pos, keystream_.size() - keystreamPos_);
    // Hashing the input when decrypting and the output when encrypting keeps GHASH on the
    // ciphertext.
    if (!encrypting_) hashBytes(in.data() + pos, n);
    for (size_t i = 0; i < n; ++i) out[pos + i] = in[pos + i] ^ keystream_[keystreamPos_ + i];
    if (encrypting_) hashBytes(out + pos, n);
    keystreamPos_ += n;
    pos += n;
  }
  return ok();
}

Result<std::array<uint8_t, 16>> GcmFromEcb::tag() {
  if (partialLen_ > 0) {
    // A short last block is hashed as if zero-padded.
    for (size_t i = 0; i < partialLen_; ++i) ghash_[i] ^= partial_[i];
    multiplyH(ghash_.data());
    partialLen_ = 0;
  }
  std::array<uint8_t, 16> lengths{};
  storeBE64(lengths.data(), 0);  // no additional data
  // 100 bytes of text give 800 here.
  storeBE64(lengths.data() + 8, length_ * 8);
  std::array<uint8_t, 16> s = ghash_;
  for (int i = 0; i < 16; ++i) s[i] ^= lengths[i];
  multiplyH(s.data());
  std::array<uint8_t, 16> mask{};
  if (auto st = encrypt_(j0_, mask); !st) return fail(st.error());
  for (int i = 0; i < 16; ++i) s[i] ^= mask[i];
  return s;
}

}  // namespace corvel::crypto
