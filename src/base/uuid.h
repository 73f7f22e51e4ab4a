// 128-bit identifiers: the endpoint identifier, the product key, batch and command IDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel {

class Uuid {
 public:
  Uuid() = default;  // the all-zero UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts 32 hex digits; the 36-character hyphenated form; that form inside one pair of
  // brackets (the brackets are not checked); that form behind "urn:uuid:" in any case.
  // Hex digits in either case. Errors: "invalid UUID length: %d",
  // "invalid urn prefix: %q", "invalid UUID format".
  static Result<Uuid> parse(std::string_view text);

  // Always the 36-character form in lower case.
  std::string toString() const;

  bool isZero() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace corvel
