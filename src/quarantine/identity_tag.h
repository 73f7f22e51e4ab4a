// What a scan keeps of the identity of every file it records (FileIdentity, 40 bytes): a
// keyed 64-bit fingerprint of it, 8 bytes, compared with the identity a quarantine finds
// when it opens the file.
//
// The fingerprint is SipHash-2-4 of the identity's five fields under a random 128-bit key
// made once per process (never written anywhere or shown), so equal identities give equal
// tags, and another identity gives the same tag only by a chance of 2^-64 whatever its
// fields: without the key nobody can choose a file's size or times to match.
#pragma once

#include <cstdint>
#include <span>

#include "base/fs/file_identity.h"

namespace corvel::quarantine {

class IdentityTag {
 public:
  // Matches no identity.
  IdentityTag() = default;
  // Converting, so that an identity stands wherever a tag is expected.
  IdentityTag(const FileIdentity& identity);  // NOLINT(google-explicit-constructor)

  bool operator==(const IdentityTag&) const = default;
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0;
};

// SipHash-2-4 of `data` under the key (k0, k1): the key's first and second 8 bytes, read as
// little-endian numbers.
uint64_t sipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);

}  // namespace corvel::quarantine
