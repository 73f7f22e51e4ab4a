// The WebSocket client against an in-process TLS WebSocket server (Beast, server role) with
// certificates made for the test, and a small CONNECT proxy.
#include "net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/base64.h"
#include "support/test_util.h"

namespace corvel::net::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using error_code = boost::system::error_code;

// ---- certificates -----------------------------------------------------------------------------

struct KeyCert {
  // Both pointers are owned here and released together by the destructor; the copy constructor is
  // deleted, which also suppresses the implicit move, so no second KeyCert can free them again.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyCert() = default;
  KeyCert(const KeyCert&) = delete;
  ~KeyCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
  // Serializes the certificate to PEM through a memory BIO; BIO_get_mem_data only points into the
  // BIO's own buffer, so the bytes are copied into the string before the BIO is freed.
  std::string certPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  // Same path for the private key, written without a cipher or passphrase, which lets Server load
  // it straight from memory as plain PEM.
  std::string keyPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
};

// Builds one X.509v3 extension from its configuration text (for example "critical,CA:TRUE") and
// appends it at the end of the certificate's list. X509_add_ext stores a duplicate, so the local
// extension is freed afterwards. A failed ASSERT_NE returns only from this void helper, and the
// caller goes on with the test already marked failed.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null, else a server certificate for `san` signed by it.
void makeCert(KeyCert& out, const char* cn, const KeyCert* issuer, const char* san) {
  // Shared by every call, so each certificate gets a distinct serial; in Pki's construction order
  // ca gets 1, good 2, wrongName 3, rogueCa 4 and rogue 5.
  static std::atomic<long> serial{1};
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  out.cert = X509_new();
  // The version field is zero-based, so 2 means X.509 v3, which the extensions added below
  // require.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // Valid from one hour in the past to one day ahead, so the certificate is already valid when the
  // client checks it right after it is made.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A CA signs itself and takes its own subject as issuer; a server certificate takes its issuer's
  // subject here and its issuer's key in X509_sign below.
  X509* signer = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    // CA:TRUE together with keyCertSign lets the client build a chain from a server certificate up
    // to this CA once the CA is in its trust file.
    addExt(out.cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(out.cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(out.cert, signer, NID_basic_constraints, "CA:FALSE");
    addExt(out.cert, signer, NID_subject_alt_name, san);
  }
  ASSERT_GT(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()), 0);
}

using corvel::testing::ScopedEnv;

// The test PKI: a trusted CA (put into SSL_CERT_FILE), a server certificate from it for
// 127.0.0.1 and localhost, one for another name only, and one from a CA nobody trusts.
struct Pki {
  // Built in the order listed by the constructor below; only ca is written to disk, so chains that
  // end at rogueCa cannot be verified by the client.
  KeyCert ca, good, wrongName, rogueCa, rogue;
  corvel::testing::TempDir dir;
  Pki() {
    makeCert(ca, "Test CA", nullptr, nullptr);
    makeCert(good, "server", &ca, "DNS:localhost,IP:127.0.0.1");
    makeCert(wrongName, "other", &ca, "DNS:other.example");
    makeCert(rogueCa, "Rogue CA", nullptr, nullptr);
    makeCert(rogue, "server", &rogueCa, "DNS:localhost,IP:127.0.0.1");
    corvel::testing::writeText(dir / "ca.pem", ca.certPem());
  }
  std::string caFile() const { return (dir / "ca.pem").string(); }
};

// Built on first use and never destroyed, so the CA file in its TempDir stays on disk for every
// test in the process; static initialization also makes the first call thread-safe.
const Pki& pki() {
  static Pki* p = new Pki();
  return *p;
}

// ---- servers ----------------------------------------------------------------------------------

using ServerWs = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Accepts one TLS connection on 127.0.0.1 and runs `script` on it in a thread of its own.
// Exceptions in the script (the client went away) end it quietly; failed expectations count.
class Server {
 public:
  using Script = std::function<void(beast::ssl_stream<tcp::socket>&)>;

  Server(const KeyCert& cert, Script script)
      : ctx_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const std::string c = cert.certPem(), k = cert.keyPem();
    ctx_.use_certificate_chain(asio::buffer(c));
    ctx_.use_private_key(asio::buffer(k), ssl::context::pem);
    // Any std::exception (a failed accept, a failed TLS handshake or a throw inside the script) is
    // kept only as text in error_, and done_ is set after either outcome so wait() returns.
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        tcp::socket sock(io_);
        acceptor_.accept(sock);
        beast::ssl_stream<tcp::socket> tls(std::move(sock), ctx_);
        tls.handshake(ssl::stream_base::server);
        script(tls);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
      done_.set_value();
    });
  }
  // Joins the server thread, so everything the script captured by reference must stay alive until
  // the Server is destroyed.
  ~Server() {
    error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "wss://" + host + ":" + std::to_string(port()) + "/endpoint/e1/command/batch";
  }
  // A promise hands out its future only once, so wait() may be called at most once per Server; a
  // second call throws std::future_error.
  void wait() { done_.get_future().wait(); }
  // error_ is written on the server thread; it is safe to read only after wait() or from code that
  // runs after the destructor's join.
  const std::string& error() const { return error_; }

 private:
  using error_code = boost::system::error_code;
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::promise<void> done_;
  std::string error_;
  std::thread thread_;
};

// Runs a WebSocket server script after accepting the upgrade; records the request.
Server::Script wsScript(std::function<void(ServerWs&)> body, http::request<http::string_body>* seen = nullptr) {
  // Reads the HTTP upgrade by hand instead of letting accept() read it, so the request can be
  // copied into *seen before the handshake is answered. read_message_max(0) removes the size limit
  // on messages the server reads.
  return [body = std::move(body), seen](beast::ssl_stream<tcp::socket>& tls) {
    ServerWs ws(std::move(tls));
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(ws.next_layer(), buf, req);
    if (seen) *seen = req;
    ws.read_message_max(0);
    ws.accept(req);
    body(ws);
  };
}

// The dial time-out for tests that expect success; tests that need a time-out to expire pass
// shorter values.
const std::chrono::milliseconds kTimeout{10000};
// Sent as an extra upgrade header; the first test checks that the server received it unchanged.
const Headers kHeaders{{"Product-Key", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}};

// Each test points SSL_CERT_FILE at the test CA, so the client trusts ca and not rogueCa. Both
// spellings of the proxy variable are blanked, so a proxy set in the environment running the tests
// does not redirect the dial.
class WebSocketClient : public ::testing::Test {
 protected:
  ScopedEnv roots_{"SSL_CERT_FILE", pki().caFile()};
  ScopedEnv noProxy1_{"https_proxy", ""};
  ScopedEnv noProxy2_{"HTTPS_PROXY", ""};
};

TEST_F(WebSocketClient, SendsTheUpgradeWithHeadersAndExchangesMessages) {
  http::request<http::string_body> req;
  std::string received;
  bool receivedText = false;
  std::atomic<int> pongs{0};
  const std::string big(20 * 1024 * 1024 + 7, 'x');  // beyond Beast's default 16 MB limit
  Server server(pki().good, wsScript(
                                [&](ServerWs& ws) {
                                  // Beast calls this while a read is in progress, which is why the
                                  // single ws.read below both handles the client's pong and
                                  // returns the client's message.
                                  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
                                    if (kind == websocket::frame_type::pong) ++pongs;
                                  });
                                  ws.text(true);
                                  ws.write(asio::buffer(std::string("{\"id\":1}")));
                                  // The client has to answer this ping by itself; readMessage
                                  // returns data messages only, so the ping is not among the five
                                  // messages the client reads.
                                  ws.ping({});
                                  ws.binary(true);
                                  ws.write(asio::buffer(std::string("\x01\x02 binary")));
                                  // One message in three frames.
                                  ws.text(true);
                                  ws.write_some(false, asio::buffer(std::string("frag")));
                                  ws.write_some(false, asio::buffer(std::string("men")));
                                  ws.write_some(true, asio::buffer(std::string("ted")));
                                  // An empty message must arrive as an empty string, not be
                                  // skipped, or every later message would shift by one place.
                                  ws.write(asio::buffer(std::string()));
                                  ws.write(asio::buffer(big));
                                  beast::flat_buffer in;
                                  ws.read(in);  // the client's message; the pong is read on the way
                                  receivedText = ws.got_text();
                                  received = beast::buffers_to_string(in.data());
                                  ws.close(websocket::close_reason(websocket::close_code::going_away, "bye"));
                                  in.clear();
                                  error_code ec;
                                  // This read ends in an error once the client's close reply
                                  // arrives, so the error goes into ec; a throw would put text
                                  // into server.error(), which the test expects to be empty.
                                  ws.read(in, ec);  // the client's answer to the close
                                },
                                &req));
  auto conn = dial(server.url(), kHeaders, kTimeout);
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<std::string> got;
  // Exactly five data messages in the order written: text, binary, the fragmented one joined, the
  // empty one and the big one.
  for (int i = 0; i < 5; ++i) {
    auto m = (*conn)->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    got.push_back(std::move(*m));
  }
  EXPECT_EQ(got[0], "{\"id\":1}");
  EXPECT_EQ(got[1], "\x01\x02 binary");
  EXPECT_EQ(got[2], "fragmented");
  EXPECT_EQ(got[3], "");
  EXPECT_TRUE(got[4] == big) << "large message of " << got[4].size() << " bytes";
  // Only after this write does the server's read return, so the close that follows always reaches
  // a client that has already sent its message.
  ASSERT_TRUE((*conn)->writeText("{\"status\":\"SUCCESS\"}\n"));
  auto closed = (*conn)->readMessage();
  ASSERT_FALSE(closed);
  // The close code and reason become the read's error text, in the form "websocket: close <code>
  // <reason>".
  EXPECT_EQ(closed.error().message(), "websocket: close 1001 bye");
  EXPECT_FALSE((*conn)->writeText("late")) << "a closed connection takes no more messages";
  server.wait();
  EXPECT_EQ(server.error(), "");

  // req was filled on the server thread; server.wait() above orders that write before these reads.
  EXPECT_EQ(req.target(), "/endpoint/e1/command/batch");
  // The port is not the default 443, so the Host header must carry it.
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req["Product-Key"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(pongs.load(), 1);
  EXPECT_TRUE(receivedText);
  EXPECT_EQ(received, "{\"status\":\"SUCCESS\"}\n");
}

TEST_F(WebSocketClient, ConcurrentWritersSendWholeMessagesWhileTheReaderReads) {
  // 4 writers × 25 messages = 100 messages to the server, each of about 300 KB; the server then
  // sends 50 messages back.
  constexpr int kWriters = 4, kPerWriter = 25, kFromServer = 50;
  // A multiset, because the order across writers is not fixed; each message is unique through its
  // "w:i:" prefix, so a count of exactly 1 rules out both loss and duplication.
  std::multiset<std::string> atServer;
  Server server(pki().good, wsScript([&](ServerWs& ws) {
    ws.text(true);
    // Reads and writes of the server interleave as well; Beast allows one of each at a time
    // only with async operations, so the server reads everything first and then answers.
    for (int i = 0; i < kWriters * kPerWriter; ++i) {
      beast::flat_buffer in;
      ws.read(in);
      atServer.insert(beast::buffers_to_string(in.data()));
    }
    for (int i = 0; i < kFromServer; ++i) ws.write(asio::buffer("m" + std::to_string(i)));
    ws.close(websocket::close_code::normal);
    beast::flat_buffer in;
    error_code ec;
    ws.read(in, ec);
  }));
  // Dialling "localhost" checks the certificate's DNS entry, while the other tests check its IP
  // entry.
  auto conn = dial(server.url("localhost"), kHeaders, kTimeout);
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<std::string> read;
  // Reads until the server's close makes readMessage fail. That happens only after the server has
  // read all 100 messages, so this read is pending while all four writers are writing.
  std::thread reader([&] {
    for (;;) {
      auto m = (*conn)->readMessage();
      if (!m) break;
      read.push_back(*m);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Messages large enough to take several socket writes each.
        const std::string msg = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(300000, 'a' + w);
        // Incremented from four threads at once, hence atomic.
        if (!(*conn)->writeText(msg)) ++failures;
      }
    });
  for (auto& t : writers) t.join();
  // Joined after the writers; it can end only once the server has read every message and sent its
  // close.
  reader.join();
  server.wait();
  EXPECT_EQ(server.error(), "");
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(atServer.size(), static_cast<size_t>(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string msg = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(300000, 'a' + w);
      // If frames from two writers were interleaved, the server would read a message that matches
      // none of these, and some count here would be 0.
      EXPECT_EQ(atServer.count(msg), 1u) << w << ":" << i;
    }
  ASSERT_EQ(read.size(), static_cast<size_t>(kFromServer));
  // The 50 messages arrive in order and none is lost, so the last one is "m49".
  EXPECT_EQ(read.back(), "m49");
}

TEST_F(WebSocketClient, PeerHangingUpEndsTheRead) {
  // Closes the TCP socket at once, with neither a TLS close_notify nor a WebSocket close frame, so
  // the client's pending read must fail with an error of its own.
  Server server(pki().good, wsScript([](ServerWs& ws) { beast::get_lowest_layer(ws).close(); }));
  auto conn = dial(server.url(), kHeaders, kTimeout);
  ASSERT_TRUE(conn) << conn.error().message();
  auto m = (*conn)->readMessage();
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), StartsWith("websocket: "));
  EXPECT_FALSE((*conn)->writeText("x"));
}

TEST_F(WebSocketClient, CloseFrameEndsTheReadEvenIfThePeerKeepsTheSocketOpen) {
  std::promise<void> readReturned;
  // Stays true until the server thread stops holding the connection, which it does only after the
  // test signals readReturned or after 60 s.
  std::atomic<bool> heldOpen{true};
  Server server(pki().good, wsScript([&](ServerWs& ws) {
    // A close frame (code 1000) written by hand: Beast's own close would also end the TCP
    // connection, which this peer must not do.
    const unsigned char frame[] = {0x88, 0x02, 0x03, 0xE8};
    asio::write(ws.next_layer(), asio::buffer(frame));
    char answer[8];
    error_code ec;
    // asio::read fills the whole buffer, and the client's close reply takes exactly 8 bytes: 2
    // header bytes, a 4-byte mask and the 2-byte code.
    asio::read(ws.next_layer(), asio::buffer(answer), ec);  // the client's masked close frame
    // Keeps the TCP connection open until the test has its result; the 60 s bound lets the thread
    // end even if the client never returns.
    readReturned.get_future().wait_for(std::chrono::seconds(60));
    heldOpen = false;
  }));
  // The handshake time-out also limits the close handshake.
  auto conn = dial(server.url(), kHeaders, std::chrono::milliseconds(500));
  ASSERT_TRUE(conn) << conn.error().message();
  auto m = (*conn)->readMessage();
  // Sampled before readReturned is set; if it is still true, readMessage returned while the peer
  // still held the socket, not at the TCP end of file.
  const bool stillHeld = heldOpen;
  readReturned.set_value();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "websocket: close 1000");
  EXPECT_TRUE(stillHeld) << "the read waited for the peer to drop the connection";
}

TEST_F(WebSocketClient, DialFailures) {
  struct Case {
    const char* name;
    const KeyCert* cert;
    std::string host;
    std::string reply;  // the HTTP answer to the upgrade; empty: accept it
    std::string error;
  };
  const Case cases[] = {
      {"refused upgrade", &pki().good, "127.0.0.1", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "websocket: bad handshake (HTTP status 403 Forbidden)"},
      {"plain HTTP answer", &pki().good, "127.0.0.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       "websocket: bad handshake (HTTP status 200 OK)"},
      {"untrusted CA", &pki().rogue, "127.0.0.1", "",
       "tls: failed to verify certificate of 127.0.0.1: unable to get local issuer certificate"},
      {"name not in certificate", &pki().wrongName, "localhost", "",
       "tls: failed to verify certificate of localhost: hostname mismatch"},
      {"address not in certificate", &pki().wrongName, "127.0.0.1", "",
       "tls: failed to verify certificate of 127.0.0.1: IP address mismatch"},
  };
  // Each case builds and destroys its own Server, so the cases never share a port or a thread.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server::error() is not checked in this test: in the certificate cases the client drops the
    // TLS handshake, and the server's handshake fails with it.
    Server server(*c.cert, [&](beast::ssl_stream<tcp::socket>& tls) {
      // With no canned reply, the script returns as soon as the handshake is done; in those cases
      // the client's certificate check must fail before any HTTP is sent.
      if (c.reply.empty()) return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      // The whole upgrade request is read before the reply is written, so the client sees the
      // answer to its own request and not a connection reset.
      http::read(tls, buf, req);
      asio::write(tls, asio::buffer(c.reply));
      error_code ec;
      // Sends the TLS close_notify after the reply; ec ignores the error if the client has already
      // left.
      tls.shutdown(ec);
    });
    auto conn = dial(server.url(c.host), kHeaders, kTimeout);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
  }
}

TEST_F(WebSocketClient, ConnectFailuresAndHandshakeTimeOut) {
  // Nobody listening.
  uint16_t closedPort;
  {
    // Binds an ephemeral port and releases it when the block ends, so nothing listens there when
    // the dial runs.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  auto refused = dial("wss://127.0.0.1:" + std::to_string(closedPort) + "/p", kHeaders, kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");

  // Accepts TCP and never says a word.
  asio::io_context io;
  // Listens but never calls accept; the kernel still completes the TCP connection into the
  // backlog, so connect succeeds and only the TLS handshake waits for an answer.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(silent.local_endpoint().port());
  auto timedOut = dial("wss://127.0.0.1:" + port + "/p", kHeaders, std::chrono::milliseconds(300));
  ASSERT_FALSE(timedOut);
  // The 300 ms time-out appears in the error text as "0.3s".
  EXPECT_EQ(timedOut.error().message(), "websocket: dial 127.0.0.1:" + port + ": handshake timed out after 0.3s");

  // A plain ws: URL is rejected by the address check before any connection is made.
  auto bad = dial("ws://127.0.0.1/p", kHeaders, kTimeout);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("scheme must be wss"));
}

// ---- proxy ------------------------------------------------------------------------------------

// Accepts one client, reads its CONNECT request, answers with `status` and, on 200, relays
// bytes both ways to 127.0.0.1:<target port>.
class ConnectProxy {
 public:
  ConnectProxy(uint16_t targetPort, int status) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, targetPort, status] {
      try {
        tcp::socket client(io_);
        acceptor_.accept(client);
        beast::flat_buffer buf;
        http::request_parser<http::empty_body> parser;
        // skip(true) makes the parser read the header only and expect no body, which is what a
        // CONNECT request carries.
        parser.skip(true);
        http::read_header(client, buf, parser);
        {
          // request_ is guarded by m_ because request() reads it from the test thread.
          std::lock_guard<std::mutex> lock(m_);
          request_ = parser.get();
        }
        // Every status other than 200 gets the reason text "Proxy Authentication Required" and an
        // empty body, and then the client socket is closed when the thread returns.
        if (status != 200) {
          asio::write(client, asio::buffer(std::string("HTTP/1.1 ") + std::to_string(status) +
                                           " Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"));
          return;
        }
        tcp::socket upstream(io_);
        // Connects to the target before answering, so a target that cannot be reached throws, and
        // the client never gets a 200.
        upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort));
        asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
        // Copies bytes until a read or write fails (end of file included), then half-closes the
        // other side. That end of file in turn stops the opposite pump, so both directions finish
        // and up.join() returns.
        auto pump = [](tcp::socket& from, tcp::socket& to) {
          char data[16384];
          error_code ec;
          for (;;) {
            const size_t n = from.read_some(asio::buffer(data), ec);
            if (ec) break;
            asio::write(to, asio::buffer(data, n), ec);
            if (ec) break;
          }
          to.shutdown(tcp::socket::shutdown_send, ec);
        };
        // The client-to-target direction runs on its own thread, so both directions flow at the
        // same time.
        std::thread up([&] { pump(client, upstream); });
        pump(upstream, client);
        up.join();
      } catch (const std::exception&) {
      }
    });
  }
  ~ConnectProxy() {
    error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& userinfo) const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  http::request<http::empty_body> request() {
    std::lock_guard<std::mutex> lock(m_);
    return request_;
  }

 private:
  using error_code = boost::system::error_code;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex m_;
  http::request<http::empty_body> request_;
  std::thread thread_;
};

TEST_F(WebSocketClient, TunnelsThroughTheProxyFromTheEnvironment) {
  Server server(pki().good, wsScript([](ServerWs& ws) {
    ws.text(true);
    ws.write(asio::buffer(std::string("through the tunnel")));
    beast::flat_buffer in;
    error_code ec;
    ws.read(in, ec);
  }));
  // The proxy relays to the Server's port, and TLS runs end to end through the tunnel, so the
  // client still verifies the certificate for 127.0.0.1.
  ConnectProxy proxy(server.port(), 200);
  // The %40 in the userinfo must be percent-decoded to '@' before the Basic credentials are
  // base64-encoded.
  ScopedEnv env("https_proxy", proxy.url("svc%40corp:s3cret@"));
  auto conn = dial(server.url(), kHeaders, kTimeout);
  ASSERT_TRUE(conn) << conn.error().message();
  auto m = (*conn)->readMessage();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "through the tunnel");
  const auto req = proxy.request();
  EXPECT_EQ(req.method(), http::verb::connect);
  // The CONNECT target is the bare host:port, without scheme or path.
  EXPECT_EQ(req.target(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req[http::field::proxy_authorization], "Basic " + base64Encode("svc@corp:s3cret"));
  conn->reset();
}

TEST_F(WebSocketClient, ProxyRefusalAndBypass) {
  {
    // The target port is never used, because a 407 answer returns before the proxy connects
    // upstream; for the same reason the dial to port 9 needs no server.
    ConnectProxy proxy(1, 407);
    // The upper-case variable name is honoured as well.
    ScopedEnv env("HTTPS_PROXY", proxy.url(""));
    auto conn = dial("wss://127.0.0.1:9/p", kHeaders, kTimeout);
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().message(),
                HasSubstr("CONNECT 127.0.0.1:9 refused: 407 Proxy Authentication Required"));
  }
  // Listed in no_proxy: dialled directly although the proxy variable names a dead proxy.
  Server server(pki().good, wsScript([](ServerWs& ws) {
    ws.write(asio::buffer(std::string("direct")));
    beast::flat_buffer in;
    error_code ec;
    ws.read(in, ec);
  }));
  ScopedEnv env("https_proxy", "http://127.0.0.1:1");
  ScopedEnv bypass("no_proxy", "localhost,127.0.0.0/8");
  auto conn = dial(server.url(), kHeaders, kTimeout);
  ASSERT_TRUE(conn) << conn.error().message();
  auto m = (*conn)->readMessage();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "direct");
}

}  // namespace
}  // namespace corvel::net::ws
