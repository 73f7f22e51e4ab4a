/*
 * Decodes and encodes UTF-8 one sequence at a time: isValidUtf8 steps through a text by the
 * lengths decodeUtf8 reports, and truncateUtf8 steps back from a cut to the start of its sequence.
 * appendUtf8 writes 0xD800..0xDFFF in the three-byte form that decodeSurrogateSequence reads and
 * decodeUtf8 rejects.
 */
#include "base/text.h"

namespace corvel {

int32_t decodeUtf8(std::string_view s, size_t i, size_t& len) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c0 < 0x80) return c0;
  int need;
  uint32_t cp;
  uint32_t min;
  // C0 and C1 are left out because they could only start an overlong two-byte form; F4 is the last
  // lead byte whose values can stay at or below 0x10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A sequence cut short by the end of the text fails with len still 1, so a scanner moves on
    // one byte.
    if (i + k >= s.size()) return -1;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The min test rejects overlong forms: E0 80 80 builds 0, which is below 0x800. Example: C3 A9
  // gives 0x03 << 6 | 0x29 = 0xE9.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return static_cast<int32_t>(cp);
}

int32_t decodeSurrogateSequence(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xED) return -1;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  const auto c2 = static_cast<unsigned char>(s[i + 2]);
  if (c1 < 0xA0 || c1 > 0xBF || (c2 & 0xC0) != 0x80) return -1;
  // Example: ED A0 80 gives 0xD000 | 0x20 << 6 | 0 = 0xD800, and ED BF BF gives 0xDFFF.
  return static_cast<int32_t>(0xD000 | (c1 & 0x3F) << 6 | (c2 & 0x3F));
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (decodeUtf8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void truncateUtf8(std::string& s, size_t maxBytes) {
  if (s.size() <= maxBytes) return;
  auto continuation = [&s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // The sequence that holds the first byte cut off starts at most three bytes before it;
  // when it starts before the cut, it goes whole.
  size_t lead = maxBytes;
  while (lead > 0 && maxBytes - lead < 3 && continuation(lead)) --lead;
  const auto c = static_cast<unsigned char>(s[lead]);
  const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // Example: 61 E2 82 AC cut to 3 steps back to lead 1, an E2 of length 3 that ends past 3, so
  // only 61 stays.
  s.resize(c >= 0xC0 && lead + length > maxBytes ? lead : maxBytes);
}

std::string toLowerAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace corvel
