/*
 * Parses authorities and IP literals. splitHostPort checks a bracketed host with parseIpv6 and a
 * bare host against a fixed character set, then reads the port. parseIp picks IPv6 whenever a
 * colon appears. inBlock compares addresses bit by bit. An Ip holds its bytes in network order.
 */
#include "net/host_port.h"

#include "base/format.h"

namespace corvel::net {

namespace {

bool isHostNameChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper-case ASCII letters onto lower case, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c == '-' || c == '.' || c == '_' || c == '~';
}

std::optional<uint16_t> parsePort(std::string_view s) {
  // More than five digits cannot be a port, and this cap keeps v at 99999 at most, far below
  // uint32_t overflow.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Ip> parseIpv4(std::string_view s) {
  Ip ip;
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    uint32_t v = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      // A part may have at most three digits and a value of at most 255: "256" and "0001" fail,
      // but "010" is read as 10.
      if (++digits > 3 || v > 255) return std::nullopt;
      ++i;
    }
    ip.bytes[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return ip;
}

std::optional<Ip> parseIpv6(std::string_view s) {
  // Groups before and after "::"; an IPv4 tail counts as two groups.
  std::array<uint16_t, 8> head{}, tail{};
  size_t nHead = 0, nTail = 0;
  bool gap = false;
  size_t i = 0;
  // A leading "::" opens the gap at once. A lone leading ":" is left to fail as an empty group.
  if (s.starts_with("::")) {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    auto& groups = gap ? tail : head;
    size_t& n = gap ? nTail : nHead;
    // An embedded IPv4 address ends the text.
    const size_t next = s.find(':', i);
    const std::string_view piece = s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (piece.find('.') != std::string_view::npos) {
      // The dotted part must be the last piece and needs two free groups.
      if (next != std::string_view::npos || n + 2 > 8) return std::nullopt;
      auto v4 = parseIpv4(piece);
      if (!v4) return std::nullopt;
      groups[n++] = static_cast<uint16_t>(v4->bytes[0] << 8 | v4->bytes[1]);
      groups[n++] = static_cast<uint16_t>(v4->bytes[2] << 8 | v4->bytes[3]);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4 || n >= 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : piece) {
      const int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    groups[n++] = static_cast<uint16_t>(v);
    if (next == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = next + 1;
    // A colon right after a group's colon marks the gap; a second gap fails.
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single ':'
    }
  }
  const size_t total = nHead + nTail;
  // With a gap, at least one zero group must be implied, so at most seven groups may be written;
  // without a gap, all eight must be. For "1::2", head is {1} and tail is {2}, a total of 2.
  if (gap ? total > 7 : total != 8) return std::nullopt;
  Ip ip;
  ip.v6 = true;
  std::array<uint16_t, 8> all{};
  for (size_t k = 0; k < nHead; ++k) all[k] = head[k];
  // Tail groups are right-aligned, with the gap's zero groups between the head and the tail:
  // "1::2" gives 1,0,0,0,0,0,0,2.
  for (size_t k = 0; k < nTail; ++k) all[8 - nTail + k] = tail[k];
  for (size_t k = 0; k < 8; ++k) {
    ip.bytes[2 * k] = static_cast<uint8_t>(all[k] >> 8);
    ip.bytes[2 * k + 1] = static_cast<uint8_t>(all[k] & 0xFF);
  }
  return ip;
}

std::optional<Ip> parseIp(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return parseIpv6(s);
  return parseIpv4(s);
}

bool inBlock(const Ip& ip, const Ip& net, int prefix) {
  if (ip.v6 != net.v6) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    // Bits are numbered from the most significant bit of byte 0, so prefix 24 compares the first
    // three bytes whole.
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((ip.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

Result<HostPort> splitHostPort(std::string_view s) {
  HostPort out;
  std::string_view portText;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return fail(format("missing ']' in host %q", s));
    const std::string_view literal = s.substr(1, close - 1);
    if (!parseIpv6(literal)) return fail(format("invalid IPv6 address %q", literal));
    out.host = std::string(literal);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(format("invalid host %q", s));
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = s.find(':');
    std::string_view name = s;
    // A single colon splits the host from the port; a second colon means an IPv6 literal without
    // brackets.
    if (colon != std::string_view::npos) {
      if (s.find(':', colon + 1) != std::string_view::npos)
        return fail(format("IPv6 address %q must be in brackets", s));
      name = s.substr(0, colon);
      portText = s.substr(colon + 1);
    }
    for (unsigned char c : name)
      if (!isHostNameChar(c))
        return fail(format("invalid character %q in host name %q", std::string(1, static_cast<char>(c)), name));
    out.host = std::string(name);
  }
  if (out.host.empty()) return fail("missing host");
  if (!portText.empty()) {
    out.port = parsePort(portText);
    if (!out.port) return fail(format("invalid port %q", portText));
  }
  return out;
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  // Any colon in the host is taken to mean IPv6, and the host is bracketed: ("::1", 443) gives
  // "[::1]:443".
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace corvel::net
