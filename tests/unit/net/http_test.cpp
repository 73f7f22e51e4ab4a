/*
 * Unit tests for the HTTP helpers in net/http.h. They cover header-name canonicalisation and
 * request preparation, the texts of error messages, the response-size and stall limits, address
 * parsing, and refusal of unusable requests before anything is sent. They also cover redirect
 * handling: resolveRedirect turns a Location into an address, redirectMethod and
 * isFollowedRedirect choose the method and which statuses are followed, and followRedirect
 * combines these into the next RedirectStep, deciding which headers and body go on.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvel::net {
namespace {

// Each segment between hyphens gets an upper-case first character and a lower-case rest, so
// "x-aBC-def" becomes "X-Abc-Def". A leading digit stays as it is ("1st-x"), and empty segments
// from doubled or leading hyphens pass through. Text with a space or colon, which cannot be a
// header name, comes back unchanged.
TEST(HttpHeaders, CanonicalKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"PRODUCT-KEY", "Product-Key"},
      {"x-aBC-def", "X-Abc-Def"},
      {"authorization", "Authorization"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"1st-x", "1st-X"},
      {"", ""},
      {"with space", "with space"},  // not a header name: left as it is
      {"bad:name", "bad:name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(HttpHeaders, PreparedHeadersAreCanonicalAndLastValueWins) {
  // Both spellings of Content-Type map to one canonical key, and the later value,
  // application/json, replaces text/plain. If preparation fails, the error message is printed.
  auto req = prepareRequest("POST", "https://h/p",
                            {{"content-type", "text/plain"}, {"product-key", "k"}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(req.has_value()) << req.error().message();
  const Headers want{{"Content-Type", "application/json"}, {"Product-Key", "k"}};
  EXPECT_EQ(req->headers, want);
}

// The three error builders share one shape: the method and the full address, then the cause.
// statusError puts the status number in front.
TEST(HttpErrors, Texts) {
  EXPECT_EQ(sendError("POST", "https://h/x", "boom").message(), "Error when making POST request to https://h/x: boom");
  EXPECT_EQ(readError("GET", "https://h/x", "cut").message(),
            "Error when reading HTTP GET response body from https://h/x: cut");
  EXPECT_EQ(statusError(404, "POST", "https://h/endpoint/1/sys/info", "not here").message(),
            "404 HTTP error when making POST request to https://h/endpoint/1/sys/info: not here");
}

TEST(HttpLimits, ReasonsAndABodyThatStaysWithinItsLimit) {
  EXPECT_EQ(bodyTooLargeReason(kMaxResponseBodyBytes), "response body larger than 16777216 bytes");
  EXPECT_EQ(stallReason(kStallTimeout), "no data received for 60 seconds");
  // A duration that is not a whole number of seconds is reported in milliseconds.
  EXPECT_EQ(stallReason(std::chrono::milliseconds(1500)), "no data received for 1500 milliseconds");
  // The RequestLimits defaults match the constants behind the reason texts: 16 MiB of body and a
  // 60-second stall.
  EXPECT_EQ(RequestLimits{}.maxBodyBytes, 16u * 1024 * 1024);
  EXPECT_EQ(RequestLimits{}.stallTimeout, std::chrono::seconds(60));

  // Pieces up to the limit are taken and the capacity never passes it; the piece that
  // would pass it is refused and changes nothing.
  constexpr size_t kLimit = 100'000;
  std::string body;
  const std::string piece(999, 'x');
  size_t taken = 0;
  // The loop ends at the first refused piece. With a limit of 100000 and 999-byte pieces, 100
  // pieces (99900 bytes) fit, and the 101st would reach 100899.
  while (appendWithinLimit(body, piece, kLimit)) {
    taken += piece.size();
    // appendWithinLimit must keep the reserved capacity within the limit, not only the size.
    ASSERT_LE(body.capacity(), kLimit);
  }
  EXPECT_EQ(taken, kLimit / piece.size() * piece.size());
  EXPECT_EQ(body.size(), taken);
  // The remaining 100 bytes fill the body exactly to the limit. Reaching the limit is allowed;
  // only passing it is refused.
  EXPECT_TRUE(appendWithinLimit(body, std::string(kLimit - taken, 'y'), kLimit));
  EXPECT_EQ(body.size(), kLimit);
  EXPECT_FALSE(appendWithinLimit(body, "z", kLimit));
  EXPECT_EQ(body.size(), kLimit);
  EXPECT_EQ(body.back(), 'y');
  std::string empty;
  // A first piece larger than the limit is refused on an empty string as well, and the string
  // stays empty.
  EXPECT_FALSE(appendWithinLimit(empty, std::string(11, 'a'), 10));
  EXPECT_TRUE(empty.empty());
}

TEST(HttpAddress, Parses) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* authority;
    uint16_t port;
    const char* target;
  };
  // Expected results: the scheme is lower-cased, and the default port comes from the scheme when
  // the port is absent or empty. The authority keeps an explicit port and the IPv6 brackets, while
  // host drops them. The target starts with a slash, percent-encodes spaces and non-ASCII bytes in
  // upper-case hex, and loses the fragment.
  const Case cases[] = {
      {"https://example.com/endpoint/1/sys/info", "https", "example.com", "example.com", 443, "/endpoint/1/sys/info"},
      {"HTTPS://example.com", "https", "example.com", "example.com", 443, "/"},
      {"https://10.0.0.5:8443/v1/hashes/hits?x=1", "https", "10.0.0.5", "10.0.0.5:8443", 8443, "/v1/hashes/hits?x=1"},
      {"https://[::1]:9000/p", "https", "::1", "[::1]:9000", 9000, "/p"},
      {"http://h:/p", "http", "h", "h", 80, "/p"},
      {"https://h?q=1", "https", "h", "h", 443, "/?q=1"},
      {"https://h/a b#frag", "https", "h", "h", 443, "/a%20b"},
      {"https://h/caf\xc3\xa9", "https", "h", "h", 443, "/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    auto p = parseAddress(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->scheme, c.scheme) << c.in;
    EXPECT_EQ(p->host, c.host) << c.in;
    EXPECT_EQ(p->authority, c.authority) << c.in;
    EXPECT_EQ(p->port, c.port) << c.in;
    EXPECT_EQ(p->target, c.target) << c.in;
  }
}

TEST(HttpAddress, RefusesMalformed) {
  const char* cases[] = {
      "example.com/x",           // no scheme
      "ftp://example.com/x",     // not HTTP
      "https:///endpoint/1",     // no host (host not configured)
      "https://bad host/x",      // space in the host
      "https://h/x\r\nX-Evil: 1",  // control characters
      "https://a/b@c/x",         // fine: '@' in the path only
      "https://user:pw@h/x",     // user information
      "https://h:0/x",
      "https://h:65536/x",
      "https://h:8a/x",
      "https://[::1/x",
      "https://[zz]/x",
      "https://h\xc3\xa9/x",  // non-ASCII host
  };
  for (const char* in : cases) {
    // The one valid entry is picked out by its text, so the list can mix refusals with an '@' in
    // the path that must not be taken for user information.
    const bool valid = std::string_view(in) == "https://a/b@c/x";
    EXPECT_EQ(parseAddress(in).has_value(), valid) << in;
  }
}

TEST(HttpRequest, UnusableRequestIsAnErrorNotACrash) {
  // Built from a configured host that is not a host name: fails before anything is sent.
  const Url bad{"https", "bad host", "/endpoint/1/sys/info"};
  auto r = post(bad, {{"Content-Type", "application/json"}}, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Error when making POST request to https://bad host/endpoint/1/sys/info: "))
      << r.error().message();

  const Url empty{"https", "", "/endpoint/1"};
  EXPECT_FALSE(get(empty, {}, "").has_value());

  // Header names and values cannot smuggle further headers in.
  const Url ok{"https", "example.invalid", "/x"};
  // A CR LF in a header value is refused. The message names the header but does not quote the
  // value.
  auto injected = post(ok, {{"Product-Key", "k\r\nX-Other: 1"}}, "");
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().message(),
            "Error when making POST request to https://example.invalid/x: invalid header field value for \"Product-Key\"");
  // A space is refused both in a header name and in the method.
  EXPECT_FALSE(post(ok, {{"Bad Name", "v"}}, "").has_value());
  EXPECT_FALSE(request("GE T", ok, {}, "").has_value());
}

TEST(HttpRedirect, ResolvesLocation) {
  auto base = parseAddress("https://h:8443/a/b/c?q=1");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"https://other/x?y", "https://other/x?y"},
      {"http://other:80/", "http://other:80/"},
      {"//other/p", "https://other/p"},
      {"/root?z=2", "https://h:8443/root?z=2"},
      {"?z=2", "https://h:8443/a/b/c?z=2"},
      {"d", "https://h:8443/a/b/d"},
      {"./d/", "https://h:8443/a/b/d/"},
      {"../d", "https://h:8443/a/d"},
      {"../../../../d", "https://h:8443/d"},
      {"..", "https://h:8443/a/"},
      {"/x/./y/../z", "https://h:8443/x/z"},
      {"", "https://h:8443/a/b/c?q=1"},
      {"d e", "https://h:8443/a/b/d%20e"},
  };
  for (const auto& [location, want] : cases) {
    auto r = resolveRedirect(*base, location);
    ASSERT_TRUE(r.has_value()) << location << ": " << r.error().message();
    EXPECT_EQ(r->url(), want) << location;
  }
  // Resolution refuses the same schemes and hosts that parseAddress refuses.
  EXPECT_FALSE(resolveRedirect(*base, "ftp://other/x").has_value());
  EXPECT_FALSE(resolveRedirect(*base, "https://bad host/").has_value());
}

TEST(HttpRedirect, Methods) {
  struct Case {
    long status;
    const char* method;
    const char* want;
  };
  // 301 and 302 turn POST into GET, 303 turns any method except HEAD into GET, and 307 and 308
  // keep the method.
  const Case cases[] = {
      {301, "POST", "GET"}, {302, "POST", "GET"}, {303, "POST", "GET"}, {303, "PUT", "GET"},
      {303, "HEAD", "HEAD"}, {302, "GET", "GET"}, {307, "POST", "POST"}, {308, "PUT", "PUT"},
  };
  for (const auto& c : cases) EXPECT_EQ(redirectMethod(c.status, c.method), c.want) << c.status << " " << c.method;
  for (long s : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(isFollowedRedirect(s)) << s;
  // 300 and 304 to 306 are in the redirect range but are not followed.
  for (long s : {200L, 300L, 304L, 305L, 306L, 400L}) EXPECT_FALSE(isFollowedRedirect(s)) << s;
}

TEST(HttpRedirect, CredentialsStayWithTheirOriginAndHttpsStaysHttps) {
  const Headers sent = {{"Content-Type", "application/json"}, {"Product-Key", "k"}, {"Authorization", "Basic x"}};
  const Headers withoutCredentials = {{"Content-Type", "application/json"}};
  struct Case {
    const char* from;
    long status;
    const char* location;
    bool credentialsKept;
    const char* body;  // what goes on
  };
  // Authorization and Product-Key go on only when scheme, host and port all match. The host is
  // compared without regard to case, and an explicit :443 equals the https default. Content-Type
  // is kept on every hop. The body goes on with 307 and 308 and is dropped where 301 or 302 turns
  // POST into GET.
  const Case cases[] = {
      {"https://h:8443/a", 307, "/b", true, "data"},
      {"https://h:8443/a", 302, "https://H:8443/b", true, ""},  // the host's case is no other origin
      {"https://h/a", 308, "https://h:443/b", true, "data"},
      {"https://h:8443/a", 307, "https://other:8443/b", false, "data"},
      {"https://h:8443/a", 307, "https://h:9443/b", false, "data"},
      {"http://h/a", 307, "https://h/b", false, "data"},
      {"http://h/a", 301, "http://other/b", false, ""},
  };
  for (const auto& c : cases) {
    auto from = parseAddress(c.from);
    ASSERT_TRUE(from.has_value());
    auto next = followRedirect(RedirectStep{"POST", *from, sent, "data"}, c.status, c.location);
    ASSERT_TRUE(next.has_value()) << c.location << ": " << next.error().message();
    EXPECT_EQ(next->headers, c.credentialsKept ? sent : withoutCredentials) << c.from << " -> " << c.location;
    EXPECT_EQ(next->body, c.body) << c.location;
  }

  auto secure = parseAddress("https://h:8443/a");
  ASSERT_TRUE(secure.has_value());
  // Any step from https down to http is refused outright, whether to the same host or another. A
  // step from http to https is followed but counts as a new origin.
  for (const char* location : {"http://h:8443/b", "http://other/b"}) {
    auto next = followRedirect(RedirectStep{"POST", *secure, sent, "data"}, 307, location);
    ASSERT_FALSE(next.has_value()) << location;
    EXPECT_EQ(next.error().message(), "redirect from https to http refused");
  }
  // An unusable Location comes back as an error prefixed with "redirect: " rather than as a step.
  auto bad = followRedirect(RedirectStep{"GET", *secure, sent, ""}, 302, "ftp://h/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("redirect: ")) << bad.error().message();
}

}  // namespace
}  // namespace corvel::net
