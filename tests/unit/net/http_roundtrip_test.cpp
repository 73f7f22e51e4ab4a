// Real HTTPS exchanges with the platform client against fixtures/https_server.py.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/json/codec.h"
#include "net/http.h"
#include "support/https_test_server.h"

namespace corvel::net {
namespace {

using testing::HttpsTestServers;

class HttpsRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    servers_ = testing::httpsTestServers(whyNot);
    if (servers_ == nullptr) GTEST_SKIP() << whyNot;
  }

  std::string url(std::string_view path) const { return servers_->url(servers_->trusted, path); }

  // The server's account of the request it received.
  struct Echo {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int64_t client = 0;

    std::optional<std::string> header(std::string_view name) const {
      std::optional<std::string> found;
      for (const auto& [k, v] : headers)
        if (equalFoldAscii(k, name)) found = v;
      return found;
    }
    int count(std::string_view name) const {
      int n = 0;
      for (const auto& [k, v] : headers) n += k == name;
      return n;
    }
  };

  static Echo parseEcho(const std::string& text) {
    Echo e;
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    if (!v) return e;
    if (auto* m = v->find("method")) e.method = m->text();
    if (auto* p = v->find("path")) e.path = p->text();
    if (auto* b = v->find("body")) e.body = b->text();
    if (auto* c = v->find("client")) e.client = static_cast<int64_t>(c->asDouble());
    if (auto* h = v->find("headers"))
      for (const auto& pair : h->items()) e.headers.emplace_back(pair.items()[0].text(), pair.items()[1].text());
    return e;
  }

  const HttpsTestServers* servers_ = nullptr;
};

TEST_F(HttpsRoundTrip, PostSendsBodyAndCanonicalHeaders) {
  const std::string body = R"({"data":{"a":1},"collectTime":"2024-05-01T10:20:30Z"})";
  auto r = post(url("/echo"), {{"content-type", "application/json"}, {"product-key", "k1"}, {"x-test", "first"}, {"X-TEST", "second"}},
                body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Echo e = parseEcho(*r);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/echo");
  EXPECT_EQ(e.body, body);
  EXPECT_EQ(e.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(e.count("Content-Type"), 1);
  EXPECT_EQ(e.header("Content-Type"), "application/json");
  EXPECT_EQ(e.count("Product-Key"), 1);
  EXPECT_EQ(e.count("X-Test"), 1);
  EXPECT_EQ(e.header("X-Test"), "second");
  EXPECT_EQ(e.header("Expect"), std::nullopt);
}

TEST_F(HttpsRoundTrip, GetSendsItsBodyAndNoContentTypeOfItsOwn) {
  const std::string body = R"(["d41d8cd98f00b204e9800998ecf8427e"])";
  auto r = get(url("/echo?page=1"), {{"Authorization", "Basic dXNlcjpwdw=="}}, body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Echo e = parseEcho(*r);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.path, "/echo?page=1");
  EXPECT_EQ(e.body, body);
  EXPECT_EQ(e.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(e.header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(e.header("Content-Type"), std::nullopt);
}

TEST_F(HttpsRoundTrip, StatusOutcomes) {
  struct Case {
    std::string path;
    bool ok;
    std::string bodyOrError;  // the body on success, the whole error text otherwise
  };
  const std::string notFound = url("/status/404?body=endpoint+unknown");
  const std::string serverError = url("/status/500?body=");
  const Case cases[] = {
      {"/status/200?body=fine", true, "fine"},
      {"/status/204", true, ""},
      {"/status/302?body=stay", true, "stay"},  // a redirect without Location is not followed
      {"/status/404?body=endpoint+unknown", false,
       "404 HTTP error when making POST request to " + notFound + ": endpoint unknown"},
      {"/status/500?body=", false, "500 HTTP error when making POST request to " + serverError + ": "},
  };
  for (const auto& c : cases) {
    auto r = post(url(c.path), {}, "x");
    ASSERT_EQ(r.has_value(), c.ok) << c.path << ": " << (r ? *r : r.error().message());
    EXPECT_EQ(r ? *r : r.error().message(), c.bodyOrError) << c.path;
  }
}

TEST_F(HttpsRoundTrip, Redirects) {
  // 302 turns a POST into a GET without body; 307 keeps both. Ten redirects are followed.
  auto r = post(url("/redirect/3"), {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Echo e = parseEcho(*r);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.path, "/redirect/0?code=302");
  EXPECT_EQ(e.body, "");

  r = post(url("/redirect/10?code=307"), {}, "kept");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  e = parseEcho(*r);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.body, "kept");

  const std::string tooMany = url("/redirect/11");
  r = get(tooMany, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Error when making GET request to " + tooMany + ": "))
      << r.error().message();
}

// Where a redirect may lead, and with what.
TEST_F(HttpsRoundTrip, RedirectsKeepCredentialsWithTheirOrigin) {
  const Headers credentials = {{"Product-Key", "pk-secret"}, {"Authorization", "Basic dXNlcjpwdw=="}, {"X-Other", "1"}};

  // Same origin: everything goes along.
  auto r = post(url("/redirect/1?code=307"), credentials, "body");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Echo e = parseEcho(*r);
  EXPECT_EQ(e.header("Product-Key"), "pk-secret");
  EXPECT_EQ(e.header("Authorization"), "Basic dXNlcjpwdw==");

  // Another origin (here another scheme and port): the body of a 307 goes on, the
  // credentials do not.
  const std::string elsewhere = url("/echo");
  r = post(servers_->plainUrl("/goto?code=307&to=" + elsewhere), credentials, "body");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  e = parseEcho(*r);
  EXPECT_EQ(e.path, "/echo");
  EXPECT_EQ(e.body, "body");
  EXPECT_EQ(e.header("X-Other"), "1");
  EXPECT_EQ(e.header("Product-Key"), std::nullopt);
  EXPECT_EQ(e.header("Authorization"), std::nullopt);

  // From https to plain http: refused before anything is sent there.
  // (The script log is shared with other tests: only this path's entries count.)
  ASSERT_TRUE(request("PUT", url("/script"), {}, R"({"path": "/downgrade-target", "status": 200, "body": "leaked"})")
                  .has_value());
  const std::string downgrade = url("/goto?code=307&to=" + servers_->plainUrl("/downgrade-target"));
  r = post(downgrade, credentials, "body");
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_EQ(r.error().message(), "Error when making POST request to " + downgrade + ": redirect from https to http refused");
  auto log = get(url("/script-log"), {}, "");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->find("/downgrade-target"), std::string::npos) << *log;

  // A redirect to where nobody listens fails the sending, not the reading.
  const std::string nowhere = url("/goto?to=" + servers_->url(1, "/echo"));
  r = get(nowhere, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Error when making GET request to " + nowhere + ": "))
      << r.error().message();
}

// A server that takes the connection and never answers the TLS handshake: the request
// fails once the handshake has had its 10 seconds, well before the 30 of the connection.
TEST_F(HttpsRoundTrip, StalledTlsHandshakeTimesOut) {
  const std::string address = servers_->url(servers_->stall, "/echo");
  const auto start = std::chrono::steady_clock::now();
  auto r = get(address, {}, "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Error when making GET request to " + address + ": "))
      << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(18));
}

TEST_F(HttpsRoundTrip, RefusedCertificates) {
  for (int port : {servers_->untrusted, servers_->wrongname}) {
    const std::string address = servers_->url(port, "/echo");
    auto r = post(address, {}, "secret");
    ASSERT_FALSE(r.has_value()) << address;
    const std::string prefix = "Error when making POST request to " + address + ": ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), prefix.size());
  }
}

TEST_F(HttpsRoundTrip, TruncatedBodyIsAReadError) {
  const std::string address = url("/truncated");
  auto r = get(address, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Error when reading HTTP GET response body from " + address + ": "))
      << r.error().message();
}

// A body longer than the request's limit fails the reading once the limit is passed.
TEST_F(HttpsRoundTrip, ABodyOverItsLimitIsAReadError) {
  struct Case {
    size_t bytes;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {1000, 1000, true},
      {1001, 1000, false},
      {0, 0, true},
      {kMaxResponseBodyBytes, kMaxResponseBodyBytes, true},  // the default limit
      {kMaxResponseBodyBytes + 1, kMaxResponseBodyBytes, false},
  };
  for (const auto& c : cases) {
    const std::string address = url("/big?n=" + std::to_string(c.bytes));
    RequestLimits limits;
    limits.maxBodyBytes = c.limit;
    auto r = c.limit == kMaxResponseBodyBytes ? post(address, {}, "") : post(address, {}, "", limits);
    ASSERT_EQ(r.has_value(), c.ok) << address;
    if (r) {
      EXPECT_EQ(r->size(), c.bytes);
    } else {
      EXPECT_EQ(r.error().message(), readError("POST", address, bodyTooLargeReason(c.limit)).message());
    }
  }
  // The client is still good for the next request.
  EXPECT_TRUE(get(url("/echo"), {}, "").has_value());
}

// A server that goes silent, before its headers or in the middle of the body, fails the
// request once nothing has come for the stall time; one that sends a byte now and then
// for much longer than that is waited for to the end.
TEST_F(HttpsRoundTrip, AStallFailsTheReadingButATrickleIsWaitedFor) {
  RequestLimits limits;
  limits.stallTimeout = std::chrono::milliseconds(1500);
  for (const std::string path : {"/silent?ms=20000", "/silent?ms=20000&headers=1"}) {
    const std::string address = url(path);
    auto r = get(address, {}, "", limits);
    ASSERT_FALSE(r.has_value()) << path << ": " << *r;
    EXPECT_EQ(r.error().message(), readError("GET", address, stallReason(limits.stallTimeout)).message());
  }

  // Ten bytes, 0.4 seconds apart: four seconds in all, against a stall time of 1.5.
  auto r = post(url("/trickle?n=10&ms=400"), {}, "x", limits);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "0123456789");
}

TEST_F(HttpsRoundTrip, ConnectionRefusedIsASendError) {
  // Nobody listens on port 1: the request ends before any response.
  const std::string address = servers_->url(1, "/echo");
  auto r = post(address, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Error when making POST request to " + address + ": "))
      << r.error().message();
}

TEST_F(HttpsRoundTrip, ReusesConnectionsAndServesThreadsAtOnce) {
  auto first = get(url("/echo"), {}, "");
  auto second = get(url("/echo"), {}, "");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(parseEcho(*first).client, parseEcho(*second).client);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto r = post(url("/echo"), {{"Content-Type", "text/plain"}}, body);
        if (!r || parseEcho(*r).body != body) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvel::net
