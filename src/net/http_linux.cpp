// The shared HTTPS client on libcurl.
//
// libcurl's easy handles are not thread-safe and its shared connection cache is not safe
// across concurrently running threads, so the client keeps a pool of idle easy handles: a
// request takes one (or makes one), and gives it back afterwards together with the idle
// connections it holds. DNS results and TLS sessions are shared by every handle through a
// share object with one mutex per kind of data.
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "net/http.h"
#include "net/proxy.h"

namespace corvel::net {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSecs = 30;
constexpr long kMaxRedirects = 10;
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

// What one transfer collects from libcurl's callbacks.
struct Exchange {
  std::string body;
  long status = 0;           // of the response whose headers are being or were read
  bool headersDone = false;  // the final headers of the current response are complete
  bool outOfMemory = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    ex->body.append(data, n);
  } catch (const std::bad_alloc&) {
    ex->outOfMemory = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (the next one of a redirect chain, or the one after a 1xx): its body
    // replaces whatever came before.
    ex->body.clear();
    ex->headersDone = false;
    ex->status = 0;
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

  Result<RawResponse> exchange(const PreparedRequest& req, std::string_view address, std::string_view body);

 private:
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

Result<RawResponse> CurlClient::exchange(const PreparedRequest& req, std::string_view address,
                                         std::string_view body) {
  const std::string& method = req.method;
  if (!initError_.empty()) return fail(sendError(method, address, initError_));

  EasyHandle handle = acquire();
  if (!handle) return fail(sendError(method, address, "curl_easy_init failed"));
  CURL* h = handle.get();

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
  for (const auto& [name, value] : req.headers) {
    if (name == "Content-Type") hasContentType = true;
    if (name == "Expect") hasExpect = true;
    // "Name;" is libcurl's form for a header sent with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value))
      return fail(sendError(method, address, "curl_slist_append failed"));
  }
  if ((!hasContentType && !append("Content-Type:")) || (!hasExpect && !append("Expect:")))
    return fail(sendError(method, address, "curl_slist_append failed"));

  auto chosen = net::proxyFor(req.address.host, req.address.port);
  if (!chosen) return fail(sendError(method, address, chosen.error().message()));
  const std::optional<net::Proxy>& proxy = *chosen;
  const std::string proxyUrl = proxy ? "http://" + proxy->hostPort() : std::string();

  Exchange ex;
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string url = req.address.url();

  CURLcode rc = CURLE_OK;
  auto set = [&rc, h](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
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
  // own reading of the environment; the handle is pooled, so every option is set anew.
  set(CURLOPT_PROXY, proxyUrl.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_PROXYUSERNAME, proxy && !proxy->username.empty() ? proxy->username.c_str() : nullptr);
  set(CURLOPT_PROXYPASSWORD, proxy && !proxy->password.empty() ? proxy->password.c_str() : nullptr);
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));

  // POST goes through libcurl's own POST so that a 301, 302 or 303 turns it into a GET, as
  // clients do; other methods with a body are sent as that method with the body attached.
  if (method == "POST") {
    set(CURLOPT_POST, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "POST" || !body.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  }
  if (rc != CURLE_OK) return fail(sendError(method, address, format("curl_easy_setopt: %s", curl_easy_strerror(rc))));

  rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = trimLineEnd(errorText);
    if (ex.outOfMemory) why = "out of memory";
    if (why.empty()) why = curl_easy_strerror(rc);
    release(std::move(handle));
    if (ex.headersDone && rc != CURLE_TOO_MANY_REDIRECTS) return fail(readError(method, address, why));
    return fail(sendError(method, address, why));
  }

  RawResponse response;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) response.status = ex.status;
  response.body = std::move(ex.body);
  release(std::move(handle));
  return response;
}

CurlClient& httpClient() {
  static CurlClient* client = new CurlClient();
  return *client;
}

}  // namespace

Result<RawResponse> platformExchange(const PreparedRequest& req, std::string_view address, std::string_view body) {
  return httpClient().exchange(req, address, body);
}

}  // namespace corvel::net
