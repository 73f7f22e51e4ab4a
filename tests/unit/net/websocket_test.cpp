#include "net/websocket.h"

#include <gtest/gtest.h>

namespace corvel::ws {
namespace {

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
      {"wss://h:0/p", "websocket: bad address \"wss://h:0/p\": invalid port"},
      {"wss://h:65536/p", "websocket: bad address \"wss://h:65536/p\": invalid port"},
      {"wss://h:x/p", "websocket: bad address \"wss://h:x/p\": invalid port"},
      {"wss://::1/p", "websocket: bad address \"wss://::1/p\": IPv6 address must be in brackets"},
      {"wss://u:p@h/p", "websocket: bad address \"wss://u:p@h/p\": user information is not allowed"},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.url);
    ASSERT_FALSE(a) << c.url;
    EXPECT_EQ(a.error().message(), c.error);
  }
}

TEST(WebSocketProxy, BypassListDecidesWhetherTheProxyIsUsed) {
  struct Case {
    const char* noProxy;
    const char* host;
    uint16_t port;
    bool proxied;
  } cases[] = {
      {"", "svc.example.com", 443, true},
      {"*", "svc.example.com", 443, false},
      {"example.com", "svc.example.com", 443, false},
      {"example.com", "example.com", 443, false},
      {".example.com", "example.com", 443, false},
      {"*.example.com", "a.b.example.com", 443, false},
      {"example.com", "badexample.com", 443, true},
      {"EXAMPLE.com.", "Svc.Example.COM", 443, false},
      {"other.org, example.com", "svc.example.com", 443, false},
      {"example.com:443", "svc.example.com", 443, false},
      {"example.com:8443", "svc.example.com", 443, true},
      {"127.0.0.1", "127.0.0.1", 443, false},
      {"127.0.0.1:9", "127.0.0.1", 443, true},
      {"127.0.0.2", "127.0.0.1", 443, true},
      {"10.0.0.0/8", "10.20.30.40", 443, false},
      {"10.0.0.0/8", "11.0.0.1", 443, true},
      {"10.0.0.0/8", "ten.example", 443, true},
      {"::1", "::1", 443, false},
      {"[::1]:443", "::1", 443, false},
      {"fd00::/8", "fd12:3456::1", 443, false},
      {"fd00::/8", "fe80::1", 443, true},
      {"0:0:0:0:0:0:0:1", "::1", 443, false},
      {"::ffff:10.1.2.3", "::ffff:a01:203", 443, false},
      {"1.2.3", "1.2.3", 443, false},  // not an address: compared as a name
  };
  for (const auto& c : cases) {
    auto p = selectProxy("http://proxy.local:3128", c.noProxy, c.host, c.port);
    ASSERT_TRUE(p) << c.noProxy;
    EXPECT_EQ(p->has_value(), c.proxied) << "no_proxy=" << c.noProxy << " host=" << c.host;
  }
}

TEST(WebSocketProxy, ProxyAddressForms) {
  struct Case {
    const char* proxy;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    const char* hostPort;
  } cases[] = {
      {"http://proxy.local:3128", "proxy.local", 3128, "", "", "proxy.local:3128"},
      {"proxy.local:3128", "proxy.local", 3128, "", "", "proxy.local:3128"},
      {"HTTP://proxy.local", "proxy.local", 80, "", "", "proxy.local:80"},
      {"http://proxy.local:3128/", "proxy.local", 3128, "", "", "proxy.local:3128"},
      {"http://al%40ice:p%3Ass:w@[::1]:8080", "::1", 8080, "al@ice", "p:ss:w", "[::1]:8080"},
      {"  http://u@10.0.0.1:1  ", "10.0.0.1", 1, "u", "", "10.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto p = selectProxy(c.proxy, "", "svc", 443);
    ASSERT_TRUE(p) << c.proxy << ": " << p.error().message();
    ASSERT_TRUE(p->has_value()) << c.proxy;
    EXPECT_EQ((*p)->host, c.host);
    EXPECT_EQ((*p)->port, c.port);
    EXPECT_EQ((*p)->username, c.user);
    EXPECT_EQ((*p)->password, c.password);
    EXPECT_EQ((*p)->hostPort(), c.hostPort);
  }
  auto none = selectProxy("  ", "", "svc", 443);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(WebSocketProxy, BadProxyAddressesFailWithoutQuotingTheSecret) {
  for (const char* proxy : {"socks5://u:secret@p:1080", "http://u:secret@p:99999", "http://u:secr%zz@p:1",
                            "http://u:secret@", "http://u:secret@[::1"}) {
    auto p = selectProxy(proxy, "", "svc", 443);
    ASSERT_FALSE(p) << proxy;
    EXPECT_TRUE(p.error().message().starts_with("invalid proxy address in the environment: ")) << proxy;
    EXPECT_EQ(p.error().message().find("secret"), std::string::npos) << p.error().message();
  }
}

}  // namespace
}  // namespace corvel::ws
