// The shared HTTPS client on libcurl.
//
// libcurl's easy handles are not thread-safe and its shared connection cache is not safe
// across concurrently running threads, so the client keeps a pool of idle easy handles: a
// request takes one (or makes one), and gives it back afterwards together with the idle
// connections it holds. DNS results and TLS sessions are shared by every handle through a
// share object with one mutex per kind of data.
//
// Redirects are followed here, one transfer per hop, so that followRedirect decides where
// the request and its credentials go. Time limits are kept by the progress callback rather
// than by libcurl's connect time-out, which covers the TCP connect and the TLS handshake as
// one: a hop may take 30 seconds until its TCP connection is up (name resolution included)
// and 10 seconds more until it is ready to send (the TLS handshake; through a proxy, the
// tunnel as well). Whether the TCP connection is up is read from the sockets themselves.
// Once the hop is ready to send, the same callback keeps the stall time: it counts from the
// last byte that moved, read from the transfer's counters and from the header and body
// callbacks, so a trickle of one byte now and then is never cut. (libcurl's own low-speed
// limit averages bytes per second over its whole window and would cut such a trickle.)
// libcurl calls the callback at least once a second, also while nothing moves.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/text.h"
#include "net/http.h"
#include "net/proxy.h"

namespace corvel::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr long kKeepAliveSecs = 30;
// Idle handles kept in the pool, and idle connections kept per handle: at most 100 idle
// connections in all, each dropped after 90 seconds unused.
constexpr size_t kMaxIdleHandles = 20;
constexpr long kMaxConnectsPerHandle = 5;
constexpr long kMaxIdleConnSecs = 90;

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// What one transfer (one hop of a request) collects from libcurl's callbacks.
struct Exchange {
  std::string body;
  long status = 0;           // of the response whose headers are being or were read
  std::optional<std::string> location;  // its Location header
  bool headersDone = false;  // the final headers of the current response are complete
  bool outOfMemory = false;

  // Set-up timing.
  Clock::time_point started = Clock::now();
  std::vector<curl_socket_t> sockets;  // opened by libcurl for this hop and still open
  std::optional<Clock::time_point> tcpUp;
  bool readyToSend = false;            // connected, TLS done (or a connection reused)
  const char* timedOut = nullptr;      // why the progress callback ended the transfer

  // Limits of the request.
  size_t maxBodyBytes = kMaxResponseBodyBytes;
  std::chrono::milliseconds stallTimeout = kStallTimeout;
  Clock::time_point lastActivity = started;  // when a byte last moved, once ready to send
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  bool stalled = false;
  bool tooLarge = false;
};

// The hop running on this thread. libcurl calls the socket callbacks of a handle's
// connections only on the thread that uses the handle; a cached connection outlives its hop
// and may be closed during a later one, or when the handle is cleaned up, so the close
// callback cannot be given the hop itself.
thread_local Exchange* tCurrentHop = nullptr;

curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  Exchange* ex = tCurrentHop;
  if (ex == nullptr) return CURL_SOCKET_BAD;
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  try {
    ex->sockets.push_back(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int onCloseSocket(void*, curl_socket_t fd) {
  if (Exchange* ex = tCurrentHop) std::erase(ex->sockets, fd);
  return ::close(fd);
}

int onPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->readyToSend = true;
  ex->lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// A socket whose connect has completed has a peer; one still connecting has none.
bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t fd : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  if (ex->readyToSend) {
    if (dlnow != ex->downloaded || ulnow != ex->uploaded) {
      ex->downloaded = dlnow;
      ex->uploaded = ulnow;
      ex->lastActivity = now;
    }
    if (now - ex->lastActivity >= ex->stallTimeout) {
      ex->stalled = true;
      return 1;
    }
    return 0;
  }
  if (!ex->tcpUp && anyConnected(ex->sockets)) ex->tcpUp = now;
  if (!ex->tcpUp && now - ex->started > kConnectTimeout) {
    ex->timedOut = "connection timed out after 30 seconds";
    return 1;
  }
  if (ex->tcpUp && now - *ex->tcpUp > kTlsHandshakeTimeout) {
    ex->timedOut = "TLS handshake timeout";
    return 1;
  }
  return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->lastActivity = Clock::now();
  try {
    if (!appendWithinLimit(ex->body, std::string_view(data, n), ex->maxBodyBytes)) {
      ex->tooLarge = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
  } catch (const std::bad_alloc&) {
    ex->outOfMemory = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->lastActivity = Clock::now();
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (the next one of a redirect chain, or the one after a 1xx): its body
    // replaces whatever came before.
    ex->body.clear();
    ex->headersDone = false;
    ex->status = 0;
    ex->location.reset();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      long code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
      ex->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) ex->headersDone = true;
  } else if (line.size() > 9 && equalFoldAscii(line.substr(0, 9), "location:")) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    try {
      ex->location = std::string(value);
    } catch (const std::bad_alloc&) {
      ex->outOfMemory = true;
      return 0;
    }
  }
  return n;
}

class CurlClient {
 public:
  CurlClient() {
    const CURLcode g = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (g != CURLE_OK) {
      initError_ = format("curl_global_init: %s", curl_easy_strerror(g));
      return;
    }
    share_ = curl_share_init();
    if (share_ == nullptr) {
      initError_ = "curl_share_init failed";
      return;
    }
    CURLSHcode sc = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
    if (sc == CURLSHE_OK) sc = curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
    if (sc == CURLSHE_OK) sc = curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (sc == CURLSHE_OK) sc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (sc == CURLSHE_OK) sc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (sc != CURLSHE_OK) {
      initError_ = format("curl_share_setopt: %s", curl_share_strerror(sc));
      return;
    }
    // OpenSSL's variables, which libcurl itself ignores in favour of its built-in bundle.
    caFile_ = envOrEmpty("SSL_CERT_FILE");
    caDir_ = envOrEmpty("SSL_CERT_DIR");
  }

  // Never destroyed: requests may still be running on other threads while the process ends.
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<RawResponse> exchange(const PreparedRequest& req, std::string_view address, std::string_view body,
                               const RequestLimits& limits);

 private:
  Status transfer(CURL* h, const RedirectStep& step, Exchange& ex);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    self->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    self->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return i < kLockCount ? i : 0;
  }

  EasyHandle acquire() {
    {
      std::lock_guard<std::mutex> g(poolMutex_);
      if (!idle_.empty()) {
        EasyHandle h(idle_.back());
        idle_.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void release(EasyHandle h) {
    std::lock_guard<std::mutex> g(poolMutex_);
    if (idle_.size() < kMaxIdleHandles) {
      try {
        idle_.push_back(h.get());
        h.release();
      } catch (const std::bad_alloc&) {
        // The handle is cleaned up with its connections.
      }
    }
  }

  static constexpr size_t kLockCount = CURL_LOCK_DATA_LAST;
  std::string initError_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLockCount> locks_;
  std::mutex poolMutex_;
  std::vector<CURL*> idle_;
  std::string caFile_;
  std::string caDir_;
};

// One hop: the transfer of `step` on `h`, with what it brings in `ex`. Errors are reason
// texts (libcurl's, or why the set-up failed or timed out).
Status CurlClient::transfer(CURL* h, const RedirectStep& step, Exchange& ex) {
  curl_easy_reset(h);
  const std::string& method = step.method;

  // Header list: the caller's headers, and libcurl's own additions that the caller did not
  // ask for taken out again (the form content type of a body, "Expect: 100-continue").
  Slist list;
  bool hasContentType = false, hasExpect = false;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : step.headers) {
    if (name == "Content-Type") hasContentType = true;
    if (name == "Expect") hasExpect = true;
    // "Name;" is libcurl's form for a header sent with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("curl_slist_append failed");
  }
  if ((!hasContentType && !append("Content-Type:")) || (!hasExpect && !append("Expect:")))
    return fail("curl_slist_append failed");

  auto chosen = net::proxyFor(step.address.host, step.address.port);
  if (!chosen) return fail(chosen.error());
  const std::optional<net::Proxy>& proxy = *chosen;
  const std::string proxyUrl = proxy ? "http://" + proxy->hostPort() : std::string();

  char errorText[CURL_ERROR_SIZE] = {};
  const std::string url = step.address.url();

  CURLcode rc = CURLE_OK;
  auto set = [&rc, h](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The set-up limits are the progress callback's (see the top of this file).
  set(CURLOPT_CONNECTTIMEOUT_MS, 0L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
  set(CURLOPT_PREREQFUNCTION, &onPrereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
  set(CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  set(CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
  set(CURLOPT_MAXCONNECTS, kMaxConnectsPerHandle);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleConnSecs);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) set(CURLOPT_CAINFO, caFile_.c_str());
  if (!caDir_.empty()) set(CURLOPT_CAPATH, caDir_.c_str());
  // The proxy is the agent's choice (the same as the command channel's), never libcurl's
  // own reading of the environment.
  set(CURLOPT_PROXY, proxyUrl.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_PROXYUSERNAME, proxy && !proxy->username.empty() ? proxy->username.c_str() : nullptr);
  set(CURLOPT_PROXYPASSWORD, proxy && !proxy->password.empty() ? proxy->password.c_str() : nullptr);
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));

  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "POST" && step.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_POST, 1L);
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(step.body.size()));
    set(CURLOPT_POSTFIELDS, step.body.data());
  }
  if (rc != CURLE_OK) return fail(format("curl_easy_setopt: %s", curl_easy_strerror(rc)));

  tCurrentHop = &ex;
  rc = curl_easy_perform(h);
  tCurrentHop = nullptr;
  ex.sockets.clear();
  if (rc == CURLE_OK) return ok();
  std::string why = trimLineEnd(errorText);
  if (ex.outOfMemory) why = "out of memory";
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.timedOut != nullptr) why = ex.timedOut;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stalled) why = stallReason(ex.stallTimeout);
  if (ex.tooLarge) why = bodyTooLargeReason(ex.maxBodyBytes);
  if (why.empty()) why = curl_easy_strerror(rc);
  return fail(why);
}

Result<RawResponse> CurlClient::exchange(const PreparedRequest& req, std::string_view address,
                                         std::string_view body, const RequestLimits& limits) {
  const std::string& method = req.method;
  if (!initError_.empty()) return fail(sendError(method, address, initError_));

  EasyHandle handle = acquire();
  if (!handle) return fail(sendError(method, address, "curl_easy_init failed"));
  CURL* h = handle.get();

  RedirectStep step{req.method, req.address, req.headers, body};
  for (int redirects = 0;; ++redirects) {
    Exchange ex;
    ex.maxBodyBytes = limits.maxBodyBytes;
    ex.stallTimeout = limits.stallTimeout;
    const Status hop = transfer(h, step, ex);
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) status = ex.status;
    const bool redirected = isFollowedRedirect(status) && ex.location.has_value();
    if (!hop) {
      release(std::move(handle));
      // Only a failure within the final response's body is a reading failure; everything
      // before it, the hops of a redirect included, is the sending's. A stall and a body
      // over the limit are reading failures wherever they happen.
      if ((ex.headersDone && !redirected) || ex.stalled || ex.tooLarge)
        return fail(readError(method, address, hop.error().message()));
      return fail(sendError(method, address, hop.error().message()));
    }
    if (!redirected) {
      RawResponse response;
      response.status = status;
      response.body = std::move(ex.body);
      release(std::move(handle));
      return response;
    }
    if (redirects == kMaxRedirects) {
      release(std::move(handle));
      return fail(sendError(method, address, format("stopped after %d redirects", kMaxRedirects)));
    }
    auto next = followRedirect(step, status, *ex.location);
    if (!next) {
      release(std::move(handle));
      return fail(sendError(method, address, next.error().message()));
    }
    step = std::move(*next);
  }
}

CurlClient& httpClient() {
  static CurlClient* client = new CurlClient();
  return *client;
}

}  // namespace

Result<RawResponse> platformExchange(const PreparedRequest& req, std::string_view address, std::string_view body,
                                     const RequestLimits& limits) {
  return httpClient().exchange(req, address, body, limits);
}

}  // namespace corvel::net
