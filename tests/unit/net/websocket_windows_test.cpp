// The WinHTTP WebSocket client's dial against the HTTPS fixture's servers, under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/https_test_server.h"
#include "net/websocket.h"

namespace corvel::net::ws {
namespace {

// A server that takes the connection and never answers the TLS handshake: the dial ends
// when its one time-out has passed, not after a time-out for each of its steps.
TEST(WebSocketWinHttpDial, OneDeadlineForTheWholeDial) {
  std::string whyNot;
  const auto* servers = testing::httpsTestServers(whyNot);
  if (servers == nullptr) GTEST_SKIP() << whyNot;

  const auto timeout = std::chrono::seconds(3);
  const std::string url = "wss://localhost:" + std::to_string(servers->stall) + "/ws";
  const auto start = std::chrono::steady_clock::now();
  auto conn = dial(url, {{"Product-Key", "k"}}, timeout);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().message().find("timed out"), std::string::npos) << conn.error().message();
  EXPECT_LT(took, 2 * timeout + std::chrono::seconds(2));
}

}  // namespace
}  // namespace corvel::net::ws
