/*
 * Chooses the HTTP proxy for one connection from the text of a proxy variable and a bypass list.
 * selectProxy first walks the comma-separated bypass list, testing each entry with
 * bypassEntryMatches against the lower-cased host. Only when no entry matches does it parse the
 * proxy text into a Proxy, percent-decoding any user name and password. proxyFor feeds it the
 * environment through envValue at every call, so a changed variable applies to the next
 * connection. Every parse failure passes through one lambda that prefixes a fixed text.
 */
#include "net/proxy.h"

#include <cstdlib>

#include "base/process/env.h"
#include "base/format.h"
#include "base/text.h"
#include "net/host_port.h"

namespace corvel::net {

namespace {

// Strips only spaces and tabs, from both ends; an all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two characters after it: in "ab%4" (size 4) the escape at index 2 has only one,
    // so it fails.
    if (i + 2 >= s.size()) return fail("invalid percent escape in credentials");
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid percent escape in credentials");
    // "%3A" gives 3 * 16 + 10 = 58, a colon.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// One entry of the bypass list against the (lower-case) host and port.
bool bypassEntryMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& hostIp,
                        uint16_t port) {
  // "*" bypasses every host on every port.
  if (entry == "*") return true;
  // CIDR blocks: "10.0.0.0/8", "fd00::/8".
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto block = parseIp(entry.substr(0, slash));
    const std::string_view bits = entry.substr(slash + 1);
    // The prefix must be one to three digits, and a host that is not an IP address never falls in
    // a block.
    if (!block || !hostIp || bits.empty() || bits.size() > 3) return false;
    int prefix = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > (block->v6 ? 128 : 32)) return false;
    return inBlock(*hostIp, *block, prefix);
  }
  // A bare IPv6 address has colons of its own and no port.
  std::string name;
  std::optional<uint16_t> entryPort;
  // Without this, splitHostPort would read the last group of "fd00::1" as a port; a bracketed
  // address goes through splitHostPort and may carry a port.
  if (entry.front() != '[' && parseIpv6(entry)) {
    name = std::string(entry);
  } else {
    // "*.example.com" is the domain ".example.com".
    auto hp = splitHostPort(entry.starts_with("*.") ? entry.substr(1) : entry);
    if (!hp) return false;
    name = std::move(hp->host);
    entryPort = hp->port;
  }
  // An entry with a port bypasses only that port; one without a port bypasses every port.
  if (entryPort && *entryPort != port) return false;
  // An address entry matches only the same family and bytes, never a host given by name.
  if (auto ip = parseIp(name)) return hostIp && hostIp->v6 == ip->v6 && hostIp->bytes == ip->bytes;
  name = toLowerAscii(name);
  std::string_view domain = name;
  // ".example.com", "*.example.com" and "example.com." all reduce to "example.com"; an entry made
  // only of dots matches nothing.
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  while (domain.starts_with(".")) domain.remove_prefix(1);
  while (domain.ends_with(".")) domain.remove_suffix(1);
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The suffix must start at a dot: "a.example.com" matches "example.com", "badexample.com" does
  // not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The first variable wins only when set and non-empty; the second is used even when empty; neither
// set gives no proxy.
std::string envValue(const char* first, const char* second) {
  // The platform's own environment (Windows: the wide block, which SetEnvironmentVariableW
  // changes and the C runtime's copy does not see).
  if (auto v = getEnv(first); v && !v->empty()) return *v;
  if (auto v = getEnv(second)) return *v;
  return {};
}

}  // namespace

std::string Proxy::hostPort() const { return joinHostPort(host, port); }

Result<std::optional<Proxy>> selectProxy(std::string_view proxyVar, std::string_view noProxyVar,
                                         std::string_view host, uint16_t port) {
  proxyVar = trim(proxyVar);
  if (proxyVar.empty()) return std::optional<Proxy>();

  // Trailing dots are dropped so "Example.COM." compares equal to the entry "example.com".
  const std::string lowerHost = [&] {
    std::string h = toLowerAscii(host);
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
  }();
  const std::optional<Ip> hostIp = parseIp(lowerHost);
  std::string_view list = noProxyVar;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty entries, as in "a,,b", are skipped; the first match ends the search with no proxy.
    if (!entry.empty() && bypassEntryMatches(entry, lowerHost, hostIp, port)) return std::optional<Proxy>();
  }

  auto bad = [](std::string_view why) {
    return fail(format("invalid proxy address in the environment: %s", why));
  };
  std::string_view rest = proxyVar;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    if (!equalFoldAscii(rest.substr(0, sep), "http")) return bad("only http:// proxies are supported");
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy p;
  // The last '@' ends the user information, so an unescaped '@' in the password stays in it.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon splits user from password, so the password may hold further colons; with no
    // colon the password stays empty.
    const size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    if (!user) return bad(user.error().message());
    p.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = percentDecode(userinfo.substr(colon + 1));
      if (!pass) return bad(pass.error().message());
      p.password = std::move(*pass);
    }
  }
  auto hp = splitHostPort(rest);
  if (!hp) return bad(hp.error().message());
  p.host = std::move(hp->host);
  p.port = hp->port.value_or(80);
  return std::optional<Proxy>(std::move(p));
}

Result<std::optional<Proxy>> proxyFor(std::string_view host, uint16_t port) {
  return selectProxy(envValue("https_proxy", "HTTPS_PROXY"), envValue("no_proxy", "NO_PROXY"), host, port);
}

}  // namespace corvel::net
