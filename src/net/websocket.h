// A secure WebSocket client (RFC 6455) for long-lived connections to a service.
//
//   auto conn = ws::dial("wss://host:8443/path", {{"Product-Key", key}}, std::chrono::seconds(45));
//   if (!conn) ...conn.error().message()...
//   auto msg = (*conn)->readMessage();   // blocks until a whole data message arrives
//   (*conn)->writeText(json);            // from any thread
//
// Dialling: the host is resolved, a TCP connection made (through a proxy when the
// environment names one, see proxyFor), TLS negotiated with the host name sent as SNI, the
// server's certificate verified against the system's trusted roots for that host (Linux:
// OpenSSL's default verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR; Windows: the
// machine's root store through WinHTTP), and the HTTP upgrade sent with the extra headers.
// Any reply other than "101 Switching Protocols" is a failure. All of it must finish within
// the handshake time-out, one deadline for the whole dial on both platforms
// ("websocket: dial host:port: handshake timed out after 45s"). TCP keep-alive probes start after 30 s idle and repeat
// every 30 s, so a peer that vanished without a word ends a pending read.
//
// Messages: readMessage returns the next whole data message, text or binary, however many
// frames it came in and however large it is. Pings are answered with pongs; a close frame is
// answered with a close frame and ends the connection (the wait for the peer to hang up
// after it is limited by the handshake time-out). Once reading or writing has failed
// the connection is dead: later calls fail at once or with the transport's error.
//
// Threads: one thread reads while any number of threads write. writeText holds the
// connection's write lock from the first byte of its message to the last, so messages of
// concurrent writers never interleave; they go out in the order the lock is granted.
// Dropping the last reference closes the connection without a close handshake.
//
// Nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/proxy.h"
#include "net/url.h"

namespace corvel::net::ws {

class Connection {
 public:
  virtual ~Connection() = default;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next data message, whole. Errors: "websocket: close <code>[ <reason>]" when the
  // peer closed the connection, the transport's text when it broke. One reader at a time.
  virtual Result<std::string> readMessage() = 0;

  // Sends one text message, whole, under the write lock. Safe from any thread, and at the
  // same time as readMessage.
  virtual Status writeText(std::string_view message) = 0;
};

// Dials `url` ("wss://host[:port]/path", an IPv6 host in brackets). Errors name the step
// that failed ("websocket: bad handshake (HTTP status 403 Forbidden)", certificate and
// connection errors of the platform, "...: timed out" after the handshake time-out).
Result<std::shared_ptr<Connection>> dial(std::string_view url, const Headers& headers,
                                         std::chrono::milliseconds handshakeTimeout);

// ---- pieces shared by both platforms ---------------------------------------------------------

struct Address {
  std::string host;        // without brackets for IPv6
  uint16_t port = 443;
  std::string hostHeader;  // host[:port] as written in the URL (IPv6 in brackets)
  std::string target;      // path (and query), "/" when the URL has none
};

// Parses a "wss://" URL. Errors: "websocket: bad address %q: <reason>".
Result<Address> parseAddress(std::string_view url);


// The platform's part of dial: the TLS connection (through `proxy` when there is one) and
// the WebSocket handshake. May throw (out of memory), which dial turns into its error.
Result<std::shared_ptr<Connection>> openConnection(const Address& address, const std::optional<Proxy>& proxy,
                                                   const Headers& headers, std::chrono::milliseconds handshakeTimeout);

}  // namespace corvel::net::ws
