/*
 * Renders bytes as lower-case hexadecimal text, and returns fillRandom's bytes in that form.
 */
#include "crypto/random.h"

#include <vector>

namespace corvel::crypto {

std::string hexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // Each byte gives two digits, high nibble first: 0x3c becomes "3c".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> generateRandHexStr(size_t nBytes) {
  std::vector<uint8_t> buf(nBytes);
  if (auto s = fillRandom(buf); !s) return fail(s.error());
  return hexLower(buf);
}

}  // namespace corvel::crypto
