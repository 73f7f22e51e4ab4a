/*
 * Maps each digest algorithm to its output size and renders digest bytes as lower-case hex.
 */
#include "crypto/digest.h"

namespace corvel::crypto {

size_t digestSize(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::kMd5: return 16;
    case DigestAlgorithm::kSha1: return 20;
    case DigestAlgorithm::kSha256: return 32;
  }
  return 0;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * bytes.size(), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Byte 0xa5 gives 'a' then '5'; the unsigned cast keeps bytes above 0x7f from indexing
    // negatively.
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

}  // namespace corvel::crypto
