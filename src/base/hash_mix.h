// A 64-bit finalizer for hash tables held in memory: every input bit moves about half of the
// output bits, so keys that differ in a few bits (inode numbers, digests' heads) spread
// over the whole table. Not a stored format: nothing written to disk depends on it.
#pragma once

#include <cstdint>

namespace corvel {

inline uint64_t mixBits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace corvel
