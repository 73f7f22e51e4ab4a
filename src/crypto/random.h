// Random values from the operating system's cryptographically secure source: getrandom on
// Linux, BCryptGenRandom (the system-preferred generator) on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace corvel::crypto {

// Fills every byte of `out`. A failing source gives "getrandom: <reason>" or
// "BCryptGenRandom: <status>"; `out` is then not to be used.
Status fillRandom(std::span<uint8_t> out);

// `nBytes` random bytes as 2 x `nBytes` lower-case hexadecimal characters, each byte as two
// digits, high half first ("" for 0). On failure the source's error.
Result<std::string> generateRandHexStr(size_t nBytes);

// Lower-case hexadecimal text of the bytes, high half first.
std::string hexLower(std::span<const uint8_t> bytes);

}  // namespace corvel::crypto
