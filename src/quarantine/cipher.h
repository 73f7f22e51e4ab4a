// AES-128-GCM encryption of whole files, streamed in chunks so that memory use does not
// grow with the file (OpenSSL EVP on Linux, BCrypt on Windows).
//
// Encrypted layout, with no header, magic number or version, for a plain content of n bytes:
//   offset 0       12 bytes  nonce, fresh from the secure random source for every encryption
//   offset 12      n bytes   ciphertext under the key and the nonce, no additional data
//   offset 12 + n  16 bytes  GCM authentication tag
// so an encrypted file is always exactly 28 bytes longer than its plain form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "quarantine/store_file.h"

namespace corvel {

inline constexpr size_t kAesKeySize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kEncryptedOverhead = kGcmNonceSize + kGcmTagSize;
// Bytes read and transformed per step; memory use is about twice this, whatever the file.
inline constexpr size_t kCipherChunkSize = size_t{1} << 20;
// GCM's own bound on one message under one nonce (2^39 - 256 bits).
inline constexpr uint64_t kGcmMaxPlainBytes = (uint64_t{1} << 36) - 32;

using AesKey = std::array<uint8_t, kAesKeySize>;
using GcmNonce = std::array<uint8_t, kGcmNonceSize>;
using GcmTag = std::array<uint8_t, kGcmTagSize>;

// The error of a failed authentication: wrong key, altered content, or content that was
// never encrypted (including one too short to hold a tag).
inline constexpr std::string_view kAuthFailedMessage = "cipher: message authentication failed";

// The MD5 digest of the text, as a key.
Result<AesKey> md5Key(std::string_view text);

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

// Reads `in` to its end and writes the encrypted layout to `out` (neither flushed nor
// closed here). Errors: the reads', the writes', the random source's or the cipher's.
Status encryptStream(SourceFile& in, TargetFile& out, const AesKey& key);

// Reads the encrypted layout from `in` and writes the plain content to `out`. The plain
// content is written before the tag at the end is checked: `out` holds nothing usable
// unless this succeeds. Content shorter than the nonce fails with "encrypted content is
// shorter than its 12-byte nonce", one shorter than nonce and tag with kAuthFailedMessage.
Status decryptStream(SourceFile& in, TargetFile& out, const AesKey& key);

// File to new file: `to` must not exist; it is flushed to disk when the call succeeds and
// removed when it fails. `from` is never changed.
Status aesEncryptFile(const std::filesystem::path& from, const std::filesystem::path& to, const AesKey& key,
                      unsigned perms = 0600);
Status aesDecryptFile(const std::filesystem::path& from, const std::filesystem::path& to, const AesKey& key,
                      unsigned perms = 0644);

}  // namespace corvel
