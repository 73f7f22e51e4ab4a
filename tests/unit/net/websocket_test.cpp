/*
 * Table tests for parseAddress, the URL parsing behind dial. Each accepted wss URL is checked for
 * the host, port, Host header value and request target it yields, and each rejected URL for its
 * exact error message. The accepted cases show that the scheme is matched without regard to case,
 * the port defaults to 443, and IPv6 brackets are kept in the Host header but dropped from the
 * host.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

namespace corvel::net::ws {
namespace {

// The Host header carries a port only when the URL names one, and a missing path becomes "/" even
// when a query follows.
TEST(WebSocketAddress, ParsesHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"wss://svc.example.com/endpoint/x/command/batch", "svc.example.com", 443, "svc.example.com",
       "/endpoint/x/command/batch"},
      {"WSS://127.0.0.1:8443/a?b=1", "127.0.0.1", 8443, "127.0.0.1:8443", "/a?b=1"},
      {"wss://[::1]:9000/p", "::1", 9000, "[::1]:9000", "/p"},
      {"wss://[fe80::1]", "fe80::1", 443, "[fe80::1]", "/"},
      {"wss://h?x", "h", 443, "h", "/?x"},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
}

TEST(WebSocketAddress, RejectsWhatCannotBeDialled) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://h/p", "websocket: bad address \"https://h/p\": scheme must be wss"},
      {"h/p", "websocket: bad address \"h/p\": missing scheme"},
      {"wss:///p", "websocket: bad address \"wss:///p\": missing host"},
      {"wss://h:0/p", "websocket: bad address \"wss://h:0/p\": invalid port \"0\""},
      {"wss://h:65536/p", "websocket: bad address \"wss://h:65536/p\": invalid port \"65536\""},
      {"wss://h:x/p", "websocket: bad address \"wss://h:x/p\": invalid port \"x\""},
      {"wss://::1/p", "websocket: bad address \"wss://::1/p\": IPv6 address \"::1\" must be in brackets"},
      {"wss://u:p@h/p", "websocket: bad address \"wss://u:p@h/p\": user information is not allowed"},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.url);
    ASSERT_FALSE(a) << c.url;
    EXPECT_EQ(a.error().message(), c.error);
  }
}

}  // namespace
}  // namespace corvel::net::ws
