// The platform-independent parts of the WebSocket client: addresses and proxy selection.
#include "net/websocket.h"

#include <exception>

#include "base/format.h"
#include "base/text.h"
#include "net/host_port.h"

namespace corvel::net::ws {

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
  auto hp = net::splitHostPort(authority);
  if (!hp) return bad(hp.error().message());
  Address a;
  a.host = std::move(hp->host);
  a.port = hp->port.value_or(443);
  // The Host header keeps the authority as written, its port included only when given.
  a.hostHeader = std::string(authority);
  a.target.reserve(target.size() + 1);
  if (target.empty() || target.front() == '?') a.target.push_back('/');
  a.target.append(target.data(), target.size());
  return a;
}



// Address and proxy errors return before any connection is tried; an exception thrown while
// opening the connection becomes a failure prefixed "websocket: dial: ".
Result<std::shared_ptr<Connection>> dial(std::string_view url, const Headers& headers,
                                         std::chrono::milliseconds handshakeTimeout) {
  auto address = parseAddress(url);
  if (!address) return fail(address.error());
  auto proxy = net::proxyFor(address->host, address->port);
  if (!proxy) return fail(proxy.error());
  try {
    return openConnection(*address, *proxy, headers, handshakeTimeout);
  } catch (const std::exception& e) {
    return fail(std::string("websocket: dial: ") + e.what());
  }
}

}  // namespace corvel::net::ws
