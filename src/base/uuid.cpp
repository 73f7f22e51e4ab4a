/*
 * Parses a 128-bit identifier from its hex text forms into sixteen bytes, and writes it back in
 * the lower-case hyphenated form.
 */
#include "base/uuid.h"

#include "base/format.h"
#include "base/text.h"

namespace corvel {

namespace {

// Returns -1 for any non-hex character, so callers can reject it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view s) {
  std::array<uint8_t, 16> out{};
  // The length alone picks the form: 36 is hyphenated, 45 has the urn prefix, 38 is bracketed and
  // 32 is bare digits.
  switch (s.size()) {
    case 36:
      break;
    case 45:
      if (!equalFoldAscii(s.substr(0, 9), "urn:uuid:"))
        return fail(format("invalid urn prefix: %q", s.substr(0, 9)));
      s.remove_prefix(9);
      break;
    case 38:
      // Keeps the 36 characters between the first and last without looking at those two.
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        const int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid UUID format");
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(out);
    default:
      return fail(format("invalid UUID length: %d", s.size()));
  }
  // s is now the 36-character form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return fail("invalid UUID format");
  // Where each byte's two digits start, skipping the hyphens at 8, 13, 18 and 23; byte 4, for
  // example, starts at 9.
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hexValue(s[kOffsets[i]]), lo = hexValue(s[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return fail("invalid UUID format");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(out);
}

std::string Uuid::toString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) r += '-';
    r += kHex[bytes_[i] >> 4];
    r += kHex[bytes_[i] & 0xF];
  }
  return r;
}

bool Uuid::isZero() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace corvel
