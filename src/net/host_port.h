// Host and port texts ("host", "host:port", "[v6]", "[v6]:port") and IP literals, read the
// same way by the HTTPS client, the WebSocket client, the proxy choice and the isolation
// whitelist.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel::net {

struct HostPort {
  std::string host;  // IPv6 without brackets
  std::optional<uint16_t> port;  // none when the text names none (or ends in ":")
};

// Splits an authority. A host name may hold letters, digits, "-", ".", "_" and "~"; an IPv6
// literal must be in brackets. Errors: "missing ']' in host %q", "invalid host %q",
// "invalid IPv6 address %q", "IPv6 address %q must be in brackets", "invalid character %q in
// host name %q", "invalid port %q" (0 and above 65535 included), "missing host".
Result<HostPort> splitHostPort(std::string_view authority);

// "host:port", IPv6 in brackets.
std::string joinHostPort(std::string_view host, uint16_t port);

struct Ip {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

  bool operator==(const Ip&) const = default;
};

// Dotted-quad IPv4 (exactly four decimal parts) and RFC 4291 IPv6 text forms (with "::" and
// an IPv4 tail); no zone, no brackets.
std::optional<Ip> parseIpv4(std::string_view s);
std::optional<Ip> parseIpv6(std::string_view s);
std::optional<Ip> parseIp(std::string_view s);

// Whether the first `prefix` bits of `ip` are those of `net` (same family only).
bool inBlock(const Ip& ip, const Ip& net, int prefix);

int hexValue(char c);

}  // namespace corvel::net
