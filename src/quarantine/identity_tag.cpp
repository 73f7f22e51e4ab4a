/*
 * Hashes byte spans with SipHash-2-4 and turns a FileIdentity into a 64-bit tag under a key made
 * once per process. The constructor lays the identity's five fields out as 40 bytes and hashes
 * them under processKey(). That key is drawn from the random source on first use; function-local
 * static initialisation makes concurrent first calls share one key.
 */
#include "quarantine/identity_tag.h"

#include <array>
#include <cstring>

#include "crypto/random.h"

namespace corvel::quarantine {

namespace {

// Callers pass only 13, 16, 17, 21 or 32, so neither shift ever reaches 64.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // Xoring the word into v3 before the two rounds and into v0 after them is what makes this the
  // "2" of 2-4.
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Reads n bytes, at most 8, as a little-endian number; n = 0 gives 0, so an input whose length is
// a multiple of 8 ends in a word that holds only its length.
uint64_t loadLittleEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

struct Key {
  uint64_t k0 = 0, k1 = 0;
};

const Key& processKey() {
  static const Key key = [] {
    Key k;
    std::array<uint8_t, 16> bytes{};
    // Without the random source the tags are still a fingerprint, only not a keyed one.
    if (crypto::fillRandom(bytes)) {
      k.k0 = loadLittleEndian(bytes.data(), 8);
      k.k1 = loadLittleEndian(bytes.data() + 8, 8);
    }
    return k;
  }();
  return key;
}

}  // namespace

uint64_t sipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(loadLittleEndian(data.data() + i, 8));
  // The final word carries the length's low byte in its top byte and the 0 to 7 leftover bytes
  // below it: for 13 bytes, whole is 8 and the last word is 13 << 56 | bytes 8..12.
  s.absorb(static_cast<uint64_t>(data.size() & 0xff) << 56 | loadLittleEndian(data.data() + whole, data.size() - whole));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

IdentityTag::IdentityTag(const FileIdentity& identity) {
  const uint64_t fields[5] = {identity.volume, identity.file, identity.size, static_cast<uint64_t>(identity.modified),
                              static_cast<uint64_t>(identity.changed)};
  uint8_t bytes[sizeof fields];
  for (size_t f = 0; f < 5; ++f)
    for (size_t b = 0; b < 8; ++b) bytes[f * 8 + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
  const Key& key = processKey();
  value_ = sipHash24(key.k0, key.k1, bytes);
}

}  // namespace corvel::quarantine
