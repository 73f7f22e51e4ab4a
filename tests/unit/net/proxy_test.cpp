/*
 * Tests for choosing a proxy from environment-style settings, and for the shared host-and-port
 * parser. selectProxy takes the proxy address, a bypass list and the target host and port. It
 * returns either an error or an optional proxy, which is empty when the target is bypassed or no
 * proxy is set. splitHostPort and joinHostPort are checked as the single reading of "host[:port]"
 * texts, bracketed IPv6 included.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include "net/host_port.h"

namespace corvel::net {
namespace {

// An entry matches the host itself or any subdomain on a label boundary, so "example.com" covers
// "svc.example.com" but not "badexample.com". A leading "." or "*." changes nothing, case and a
// trailing dot are ignored, "*" bypasses everything, and an entry with a port matches only that
// port. Address entries are compared as addresses, so CIDR ranges and differently written IPv6
// forms match, while a host name never falls inside a range.
TEST(ProxyPolicy, BypassListDecidesWhetherTheProxyIsUsed) {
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
      {"172.16.0.0/12", "172.31.255.1", 443, false},
      {"172.16.0.0/12", "172.32.0.1", 443, true},
      {"192.168.8.0/21", "192.168.15.9", 443, false},
      {"::1", "::1", 443, false},
      {"[::1]:443", "::1", 443, false},
      {"fd00::/8", "fd12:3456::1", 443, false},
      {"fd00::/8", "fe80::1", 443, true},
      {"0:0:0:0:0:0:0:1", "::1", 443, false},
      {"::ffff:10.1.2.3", "::ffff:a01:203", 443, false},
      {"1.2.3", "1.2.3", 443, false},  // not an address: compared as a name
  };
  for (const auto& c : cases) {
    // Every case here must select without error; only whether a proxy results differs.
    auto p = selectProxy("http://proxy.local:3128", c.noProxy, c.host, c.port);
    ASSERT_TRUE(p) << c.noProxy;
    EXPECT_EQ(p->has_value(), c.proxied) << "no_proxy=" << c.noProxy << " host=" << c.host;
  }
}

// A missing scheme means http and a missing port means 80. A trailing slash and surrounding spaces
// are dropped. User information is split at its first raw colon before percent-decoding, so
// "al%40ice:p%3Ass:w" yields user "al@ice" and password "p:ss:w".
TEST(ProxyPolicy, ProxyAddressForms) {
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
  // A proxy setting of only spaces counts as no proxy, not as an error.
  auto none = selectProxy("  ", "", "svc", 443);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Each address carries a password. The error must name the problem without echoing the password,
// whether the fault is the scheme, the port, a bad percent escape, or a missing or unclosed host.
TEST(ProxyPolicy, BadProxyAddressesFailWithoutQuotingTheSecret) {
  for (const char* proxy : {"socks5://u:secret@p:1080", "http://u:secret@p:99999", "http://u:secr%zz@p:1",
                            "http://u:secret@", "http://u:secret@[::1"}) {
    auto p = selectProxy(proxy, "", "svc", 443);
    ASSERT_FALSE(p) << proxy;
    EXPECT_TRUE(p.error().message().starts_with("invalid proxy address in the environment: ")) << proxy;
    EXPECT_EQ(p.error().message().find("secret"), std::string::npos) << p.error().message();
  }
}

// A colon with nothing after it means no port, an IPv6 address must be bracketed, and port 0 or
// anything above 65535 is refused. Each error message quotes the offending part.
TEST(HostPort, OneReadingOfHostAndPortTexts) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: none
    const char* error;
  } cases[] = {
      {"svc.example.com", "svc.example.com", -1, nullptr},
      {"svc.example.com:8443", "svc.example.com", 8443, nullptr},
      {"svc:", "svc", -1, nullptr},
      {"[fd00::1]:8443", "fd00::1", 8443, nullptr},
      {"[::1]", "::1", -1, nullptr},
      {"10.1.2.3:443", "10.1.2.3", 443, nullptr},
      {"fd00::1", nullptr, 0, "IPv6 address \"fd00::1\" must be in brackets"},
      {"[fd00::1", nullptr, 0, "missing ']' in host \"[fd00::1\""},
      {"[fd00::1]x", nullptr, 0, "invalid host \"[fd00::1]x\""},
      {"[not-v6]:1", nullptr, 0, "invalid IPv6 address \"not-v6\""},
      {"h:0", nullptr, 0, "invalid port \"0\""},
      {"h:65536", nullptr, 0, "invalid port \"65536\""},
      {"h:x", nullptr, 0, "invalid port \"x\""},
      {"a b:1", nullptr, 0, "invalid character \" \" in host name \"a b\""},
      {":443", nullptr, 0, "missing host"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.text);
    if (c.error) {
      ASSERT_FALSE(hp) << c.text;
      EXPECT_EQ(hp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hp) << c.text << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port ? int{*hp->port} : -1, c.port) << c.text;
  }
  // joinHostPort puts the brackets back around an IPv6 host.
  EXPECT_EQ(joinHostPort("fd00::1", 443), "[fd00::1]:443");
  EXPECT_EQ(joinHostPort("svc", 80), "svc:80");
}

}  // namespace
}  // namespace corvel::net
