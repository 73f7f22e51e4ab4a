// The WebSocket client over Boost.Beast, Asio and OpenSSL.
//
// Every connection owns an io_context and one I/O thread that runs it. All operations on the
// stream are started on that thread (so the stream is only ever touched from one thread);
// callers block on a future until their operation completes. Beast allows one read and one
// write to be outstanding at the same time and answers pings and close frames from inside
// the read, so a reader and a writer never wait for each other.
#include "net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/posix/util.h"
#include "base/process/thread_name.h"

namespace corvel::net::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using beast::error_code;

constexpr int kKeepAliveIdleSecs = 30;
constexpr int kKeepAliveIntervalSecs = 30;

std::string closeText(const websocket::close_reason& reason) {
  std::string text = format("websocket: close %d", static_cast<int>(reason.code));
  if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str(), reason.reason.size());
  return text;
}

Status setKeepAlive(tcp::socket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return fail("setsockopt SO_KEEPALIVE: " + ec.message());
  const int fd = socket.native_handle();
  const int idle = kKeepAliveIdleSecs, interval = kKeepAliveIntervalSecs;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
    return fail(std::string("setsockopt TCP_KEEPIDLE: ") + posix::errnoText(errno));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
    return fail(std::string("setsockopt TCP_KEEPINTVL: ") + posix::errnoText(errno));
  return ok();
}

class BeastConnection final : public Connection {
 public:
  BeastConnection()
      : work_(asio::make_work_guard(io_)),
        ctx_(ssl::context::tls_client),
        ws_(io_, ctx_),
        resolver_(io_),
        deadline_(io_) {
    thread_ = std::thread([this] {
      setCurrentThreadName("corvel-ws-io");
      runIo();
    });
  }

  ~BeastConnection() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status open(const Address& address, const std::optional<Proxy>& proxy, const Headers& headers,
              std::chrono::milliseconds timeout) {
    std::promise<Status> done;
    auto result = done.get_future();
    asio::co_spawn(io_, handshake(address, proxy, headers, timeout),
                   [&done](std::exception_ptr e, Status s) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         s = fail(std::string("websocket: dial: ") + ex.what());
                       } catch (...) {
                         s = fail("websocket: dial: unknown failure");
                       }
                     }
                     done.set_value(std::move(s));
                   });
    return result.get();
  }

  Result<std::string> readMessage() override {
    try {
      // Read straight into the string the message is returned in: a buffer of Beast's
      // own would hold the message a second time while it is copied out.
      std::string message;
      auto buffer = asio::dynamic_buffer(message);
      std::promise<error_code> done;
      auto result = done.get_future();
      asio::post(io_, [&] { ws_.async_read(buffer, [&done](error_code ec, size_t) { done.set_value(ec); }); });
      const error_code ec = result.get();
      if (!ec) return message;
      // Set on the I/O thread before the read completed, so seen here.
      if (ec == websocket::error::closed || closeReceived_) return fail(closeText(ws_.reason()));
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        return fail("websocket: connection closed by peer without a close frame");
      return fail("websocket: read: " + ec.message());
    } catch (const std::exception& e) {
      return fail(std::string("websocket: read: ") + e.what());
    }
  }

  Status writeText(std::string_view message) override {
    try {
      // The write lock: held from the start of this message to its end.
      std::lock_guard<std::mutex> lock(writeMutex_);
      std::promise<error_code> done;
      auto result = done.get_future();
      asio::post(io_, [&] {
        ws_.text(true);
        ws_.async_write(asio::buffer(message.data(), message.size()),
                        [&done](error_code ec, size_t) { done.set_value(ec); });
      });
      const error_code ec = result.get();
      if (ec) return fail("websocket: write: " + ec.message());
      return ok();
    } catch (const std::exception& e) {
      return fail(std::string("websocket: write: ") + e.what());
    }
  }

 private:
  void runIo() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A completion handler failed to allocate; keep serving the others.
      }
    }
  }

  // Everything from the name lookup to the switch of protocols, on the I/O thread.
  asio::awaitable<Status> handshake(Address address, std::optional<Proxy> proxy, Headers headers,
                                    std::chrono::milliseconds timeout) {
    auto token = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
    auto& tcpStream = beast::get_lowest_layer(ws_);
    error_code ec;

    deadline_.expires_after(timeout);
    deadline_.async_wait([this](error_code e) {
      if (e || dialDone_) return;
      timedOut_ = true;
      resolver_.cancel();
      beast::get_lowest_layer(ws_).close();
    });
    const std::string target = address.host + ":" + std::to_string(address.port);
    auto finish = [&](Status s) -> Status {
      dialDone_ = true;
      deadline_.cancel();
      if (!s && timedOut_)
        return fail(format("websocket: dial %s: handshake timed out after %s", target,
                           formatFloat(static_cast<double>(timeout.count()) / 1000) + "s"));
      return s;
    };

    // TCP, to the proxy when there is one.
    const std::string dialHost = proxy ? proxy->host : address.host;
    const uint16_t dialPort = proxy ? proxy->port : address.port;
    const std::string dialText = proxy ? "proxy " + proxy->hostPort() : target;
    auto endpoints = co_await resolver_.async_resolve(dialHost, std::to_string(dialPort), token(ec));
    if (ec) co_return finish(fail(format("dial tcp %s: lookup %s: %s", dialText, dialHost, ec.message())));
    co_await tcpStream.async_connect(endpoints, token(ec));
    if (ec) co_return finish(fail(format("dial tcp %s: %s", dialText, ec.message())));
    if (auto s = setKeepAlive(tcpStream.socket()); !s) co_return finish(s);

    if (proxy) {
      const std::string authority = Proxy{address.host, address.port, {}, {}}.hostPort();
      http::request<http::empty_body> req(http::verb::connect, authority, 11);
      req.set(http::field::host, authority);
      if (!proxy->username.empty() || !proxy->password.empty())
        req.set(http::field::proxy_authorization,
                "Basic " + base64Encode(proxy->username + ":" + proxy->password));
      co_await http::async_write(tcpStream, req, token(ec));
      if (ec) co_return finish(fail(format("proxyconnect tcp %s: %s", dialText, ec.message())));
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT reply has no body; the tunnel starts right after it
      co_await http::async_read_header(tcpStream, buffer, parser, token(ec));
      if (ec) co_return finish(fail(format("proxyconnect tcp %s: %s", dialText, ec.message())));
      const auto& res = parser.get();
      if (res.result_int() != 200)
        co_return finish(fail(format("proxyconnect tcp %s: CONNECT %s refused: %d %s", dialText, authority,
                                     res.result_int(), std::string(res.reason()))));
    }

    // TLS with SNI and the host checked against the certificate.
    ctx_.set_default_verify_paths(ec);
    if (ec) co_return finish(fail("tls: loading the system's trusted roots: " + ec.message()));
    ws_.next_layer().set_verify_mode(ssl::verify_peer, ec);
    if (ec) co_return finish(fail("tls: SSL_set_verify: " + ec.message()));
    SSL* tls = ws_.next_layer().native_handle();
    asio::ip::make_address(address.host, ec);
    const bool isIp = !ec;
    if (isIp) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), address.host.c_str()) != 1)
        co_return finish(fail("tls: X509_VERIFY_PARAM_set1_ip_asc failed"));
    } else {
      if (SSL_set_tlsext_host_name(tls, address.host.c_str()) != 1)
        co_return finish(fail("tls: SSL_set_tlsext_host_name failed"));
      if (SSL_set1_host(tls, address.host.c_str()) != 1) co_return finish(fail("tls: SSL_set1_host failed"));
    }
    ec = {};
    co_await ws_.next_layer().async_handshake(ssl::stream_base::client, token(ec));
    if (ec) {
      const long verify = SSL_get_verify_result(tls);
      if (verify != X509_V_OK)
        co_return finish(fail(format("tls: failed to verify certificate of %s: %s", address.host,
                                     X509_verify_cert_error_string(verify))));
      co_return finish(fail(format("tls: handshake with %s: %s", target, ec.message())));
    }

    // The upgrade.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.read_message_max(0);  // no limit
    ws_.auto_fragment(false);
    websocket::response_type response;
    co_await ws_.async_handshake(response, address.hostHeader, address.target, token(ec));
    if (ec) {
      if (ec == websocket::error::upgrade_declined || response.result_int() != 0)
        co_return finish(fail(format("websocket: bad handshake (HTTP status %d %s)", response.result_int(),
                                     std::string(response.reason()))));
      co_return finish(fail(format("websocket: handshake with %s: %s", target, ec.message())));
    }
    // A close frame from the peer is answered inside the read, which then waits for the
    // peer to end the TCP connection; Beast sets no time limit on that wait when the read
    // started it, so the dial's time-out is applied here, or a peer that never hangs up
    // would hold the read for ever.
    ws_.control_callback([this, timeout](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      closeReceived_ = true;
      deadline_.expires_after(timeout);
      deadline_.async_wait([this](error_code e) {
        if (!e) beast::get_lowest_layer(ws_).close();
      });
    });
    co_return finish(ok());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context ctx_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  bool timedOut_ = false;  // I/O thread only
  bool dialDone_ = false;  // I/O thread only
  bool closeReceived_ = false;  // written on the I/O thread while a read is pending
  std::mutex writeMutex_;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace

Result<std::shared_ptr<Connection>> openConnection(const Address& address, const std::optional<Proxy>& proxy,
                                                   const Headers& headers, std::chrono::milliseconds handshakeTimeout) {
  auto conn = std::make_shared<BeastConnection>();
  if (auto s = conn->open(address, proxy, headers, handshakeTimeout); !s) return fail(s.error());
  return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace corvel::net::ws
