// Streaming message digests: MD5, SHA-1 and SHA-256 (OpenSSL EVP on Linux, BCrypt on
// Windows). A Digest takes any number of update() calls and gives the digest of all the
// bytes fed since it was created or last finished; it is then ready for a new message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel::crypto {

enum class DigestAlgorithm { kMd5, kSha1, kSha256 };

// The digest of one message: `size` bytes of `bytes` are used (16, 20 or 32).
struct DigestValue {
  std::array<uint8_t, 32> bytes{};
  uint8_t size = 0;

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
  bool operator==(const DigestValue&) const = default;
};

// Size in bytes of the algorithm's digest: 16, 20 or 32.
size_t digestSize(DigestAlgorithm alg);

class Digest {
 public:
  // Errors name the library call that failed ("EVP_MD_fetch: ...", "EVP_MD_CTX_new: ...",
  // "EVP_DigestInit_ex: ...", "BCryptOpenAlgorithmProvider: ...", "BCryptCreateHash: ...").
  // Creating one is cheap once the process has opened the algorithm's provider.
  static Result<Digest> create(DigestAlgorithm alg);

  // A moved-from Digest may only be assigned to or destroyed.
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  DigestAlgorithm algorithm() const;

  // Feeds `size` bytes. Never fails for an object that create() returned: the platform
  // calls cannot fail on a valid context, and a failure there is a programming error that
  // terminates (so the hot loop carries no error checks).
  void update(const void* data, size_t size) noexcept;

  // The digest of everything fed since the last finish (or create), and a reset.
  DigestValue finish() noexcept;

  struct Impl;

 private:
  explicit Digest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string toHex(std::string_view bytes);

}  // namespace corvel::crypto
