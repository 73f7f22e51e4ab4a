// AES-128-GCM in pieces (OpenSSL EVP on Linux, BCrypt on Windows): one message per object,
// 12-byte nonce, 16-byte tag, no additional data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

namespace corvel::crypto {

inline constexpr size_t kAesKeySize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kEncryptedOverhead = kGcmNonceSize + kGcmTagSize;
// GCM's own bound on one message under one nonce (2^39 - 256 bits).
inline constexpr uint64_t kGcmMaxPlainBytes = (uint64_t{1} << 36) - 32;

using AesKey = std::array<uint8_t, kAesKeySize>;
using GcmNonce = std::array<uint8_t, kGcmNonceSize>;
using GcmTag = std::array<uint8_t, kGcmTagSize>;

// The error of a failed authentication: wrong key, altered content, or content that was
// never encrypted (including one too short to hold a tag).
inline constexpr std::string_view kAuthFailedMessage = "cipher: message authentication failed";

// One AES-128-GCM message (12-byte nonce, 16-byte tag, no additional data), fed in pieces
// of any size.
class AesGcm {
 public:
  static Result<std::unique_ptr<AesGcm>> newEncrypter(const AesKey& key, const GcmNonce& nonce);
  static Result<std::unique_ptr<AesGcm>> newDecrypter(const AesKey& key, const GcmNonce& nonce);
  virtual ~AesGcm() = default;

  // Transforms `in` and writes the result to `out`, which has room for in.size() + 15
  // bytes; returns how many were written (the output may lag the input by less than one
  // 16-byte block). A message longer than kGcmMaxPlainBytes fails.
  virtual Result<size_t> update(std::span<const uint8_t> in, uint8_t* out) = 0;

  // Ends the message: writes the lagging output (fewer than 16 bytes) to `out` and returns
  // its length. An encrypter stores the tag in `tag`; a decrypter checks `tag` and fails
  // with kAuthFailedMessage when it does not match. Plain text already returned by update()
  // must not be used unless finish() succeeds.
  virtual Result<size_t> finish(uint8_t* out, GcmTag& tag) = 0;
};

// Which implementation AesGcm uses here ("OpenSSL EVP", "BCrypt chained calls", or
// "BCrypt AES-ECB with GHASH" where the provider does not chain GCM calls correctly).
std::string_view aesGcmImplementation();

}  // namespace corvel::crypto
