// Which HTTP proxy the agent's connections to a host go through: one policy for the HTTPS
// requests and the command channel, on both platforms, taken from the process environment
// only (never the user's or the system's Internet settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel::net {

struct Proxy {
  std::string host;  // without brackets for IPv6
  uint16_t port = 80;
  std::string username;  // percent-decoded; empty when the proxy URL has none
  std::string password;

  // host:port, IPv6 in brackets: the CONNECT target and WinHTTP's proxy name.
  std::string hostPort() const;
};

// The HTTP proxy for a connection to host:port, chosen from the values of the proxy
// variable ("http://[user:password@]host[:port]", the scheme optional, port 80 by default;
// empty: no proxy) and the bypass list (comma-separated: "*" for every host; a domain, with
// or without a leading dot or "*.", for itself and its subdomains; an IP address; a CIDR
// block of any prefix length, IPv4 or IPv6; each optionally ":port"). Errors never quote the
// proxy text, which may hold a password: "invalid proxy address in the environment: <reason>".
Result<std::optional<Proxy>> selectProxy(std::string_view proxyVar, std::string_view noProxyVar,
                                         std::string_view host, uint16_t port);

// selectProxy over the process environment: https_proxy, else HTTPS_PROXY; no_proxy, else
// NO_PROXY (read at every call).
Result<std::optional<Proxy>> proxyFor(std::string_view host, uint16_t port);

}  // namespace corvel::net
