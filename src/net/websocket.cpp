// The platform-independent parts of the WebSocket client: addresses and proxy selection.
#include "net/websocket.h"

#include <array>
#include <cstdlib>
#include <exception>

#include "base/format.h"

namespace corvel::ws {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

struct HostPort {
  std::string host;
  std::optional<uint16_t> port;
};

// "host", "host:port", "[v6]", "[v6]:port". Returns an error reason.
Result<HostPort> splitHostPort(std::string_view s) {
  HostPort out;
  std::string_view portText;
  bool hasPort = false;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("unexpected text after ']'");
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    const size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      if (s.find(':', colon + 1) != std::string_view::npos) return fail("IPv6 address must be in brackets");
      out.host = std::string(s.substr(0, colon));
      portText = s.substr(colon + 1);
      hasPort = true;
    } else {
      out.host = std::string(s);
    }
  }
  if (out.host.empty()) return fail("missing host");
  if (hasPort) {
    out.port = parsePort(portText);
    if (!out.port) return fail("invalid port");
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return fail("invalid percent escape in credentials");
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid percent escape in credentials");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// ---- IP literals ------------------------------------------------------------------------------

struct Ip {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
};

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
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single ':'
    }
  }
  const size_t total = nHead + nTail;
  if (gap ? total > 7 : total != 8) return std::nullopt;
  Ip ip;
  ip.v6 = true;
  std::array<uint16_t, 8> all{};
  for (size_t k = 0; k < nHead; ++k) all[k] = head[k];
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
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((ip.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// One entry of the bypass list against the (lower-case) host and port.
bool bypassEntryMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& hostIp,
                        uint16_t port) {
  if (entry == "*") return true;
  // CIDR blocks: "10.0.0.0/8", "fd00::/8".
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIp(entry.substr(0, slash));
    const std::string_view bits = entry.substr(slash + 1);
    if (!net || !hostIp || bits.empty() || bits.size() > 3) return false;
    int prefix = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > (net->v6 ? 128 : 32)) return false;
    return inBlock(*hostIp, *net, prefix);
  }
  // A bare IPv6 address has colons of its own and no port.
  std::string name;
  std::optional<uint16_t> entryPort;
  if (entry.front() != '[' && parseIpv6(entry)) {
    name = std::string(entry);
  } else {
    auto hp = splitHostPort(entry);
    if (!hp) return false;
    name = std::move(hp->host);
    entryPort = hp->port;
  }
  if (entryPort && *entryPort != port) return false;
  if (auto ip = parseIp(name)) return hostIp && hostIp->v6 == ip->v6 && hostIp->bytes == ip->bytes;
  name = toLowerAscii(name);
  std::string_view domain = name;
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  while (domain.starts_with(".")) domain.remove_prefix(1);
  while (domain.ends_with(".")) domain.remove_suffix(1);
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string envValue(const char* first, const char* second) {
  if (const char* v = std::getenv(first); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(second); v != nullptr) return v;
  return {};
}

}  // namespace

std::string Proxy::hostPort() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Address> parseAddress(std::string_view url) {
  auto bad = [url](std::string_view why) { return fail(format("websocket: bad address %q: %s", url, why)); };
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  if (!equalFoldAscii(url.substr(0, sep), "wss")) return bad("scheme must be wss");
  std::string_view rest = url.substr(sep + 3);
  const size_t pathStart = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, pathStart);
  std::string_view target = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  auto hp = splitHostPort(authority);
  if (!hp) return bad(hp.error().message());
  Address a;
  a.host = std::move(hp->host);
  a.port = hp->port.value_or(443);
  a.hostHeader = std::string(authority);
  a.target.reserve(target.size() + 1);
  if (target.empty() || target.front() == '?') a.target.push_back('/');
  a.target.append(target.data(), target.size());
  return a;
}

Result<std::optional<Proxy>> selectProxy(std::string_view proxyVar, std::string_view noProxyVar,
                                         std::string_view host, uint16_t port) {
  proxyVar = trim(proxyVar);
  if (proxyVar.empty()) return std::optional<Proxy>();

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
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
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

Result<std::shared_ptr<Connection>> dial(std::string_view url, const Headers& headers,
                                         std::chrono::milliseconds handshakeTimeout) {
  auto address = parseAddress(url);
  if (!address) return fail(address.error());
  auto proxy = proxyFor(address->host, address->port);
  if (!proxy) return fail(proxy.error());
  try {
    return openConnection(*address, *proxy, headers, handshakeTimeout);
  } catch (const std::exception& e) {
    return fail(std::string("websocket: dial: ") + e.what());
  }
}

}  // namespace corvel::ws
