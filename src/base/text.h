// UTF-8 and ASCII text helpers: validation, one-sequence decoding, encoding, ASCII case.
// Nothing here allocates beyond its result or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvel {

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len` to its length,
// or returns -1 with len 1 for an invalid byte.
int32_t decodeUtf8(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, uint32_t cp);

// Paths on Windows may hold UTF-16 surrogates without their other half, which no UTF-8
// text can hold. Path texts keep them exactly in the generalized form of UTF-8 (three bytes
// ED A0..BF 80..BF, as for any code point of that range); every other sequence is UTF-8.
// The surrogate (0xD800..0xDFFF) such a sequence at s[i] encodes, or -1.
int32_t decodeSurrogateSequence(std::string_view s, size_t i);

// Cuts `s` to at most `maxBytes` bytes, never inside a UTF-8 sequence: a character that
// would be cut in two goes whole. (Where the bytes there are not UTF-8, the cut is at
// `maxBytes`.)
void truncateUtf8(std::string& s, size_t maxBytes);

// ASCII-only lower-casing.
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace corvel
