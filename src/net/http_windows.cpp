// The shared HTTPS client on WinHTTP: one synchronous session for the whole process. WinHTTP
// pools and reuses the session's connections; certificates are checked by the system against
// the machine's trusted roots. Redirects are followed here rather than by WinHTTP, so that
// every WinHTTP (Wine's too) treats them alike, as followRedirect says.
//
// Time limits: WinHTTP's connect time-out bounds the TCP connect (30 seconds). The TLS
// handshake is bounded by the receive time-outs of the request, which govern every socket
// read WinHTTP makes, the handshake's included: they are 10 seconds until WinHTTP reports
// that it is sending the request (the handshake is over then, and a reused connection has
// none). At that point they become the request's stall time, for sending and receiving
// alike: WinHTTP applies them to each socket operation, so the request fails only when no
// byte moved for that long, however slowly a body trickles in. The wait for the response
// headers has the same limit.
#include "base/win/windows_include.h"

#include <winhttp.h>

#include <chrono>
#include <memory>
#include <new>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/win/util.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/winhttp_util.h"

namespace corvel::net {

namespace {

constexpr int kConnectTimeoutMs = 30'000;
constexpr int kTlsHandshakeTimeoutMs = 10'000;
constexpr DWORD kKeepAliveMs = 30'000;
constexpr DWORD kReadChunk = 64 * 1024;
// Newer WinHTTP versions take a struct tcp_keepalive on the session; older ones (and Wine)
// refuse the option, and then the system's keep-alive settings apply.
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {  // struct tcp_keepalive of <mstcpip.h>
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

using InternetHandle = win::UniqueInternet;

// A time-out of a socket operation: WinHTTP's own code, or the socket's (WSAETIMEDOUT), which
// is what Wine's WinHTTP passes on.
bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == 10060; }

using winhttp::lastWinHttpError;
using winhttp::winHttpError;

// Why the system refused the server's certificate, from the secure-failure notification.
std::string secureFailureText(DWORD flags) {
  std::string out;
  auto add = [&out](const char* text) {
    if (!out.empty()) out += "; ";
    out += text;
  };
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) add("certificate signed by an untrusted authority");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) add("certificate is not valid for the host name");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) add("certificate has expired or is not yet valid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) add("certificate is invalid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) add("certificate has been revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) add("certificate revocation could not be checked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) add("secure channel error");
  return out;
}

struct RequestState {
  DWORD secureFailureFlags = 0;
  int stallMs = 0;                  // the stall time, once the request is being sent
  bool sending = false;             // WinHTTP reported that it is sending the request
  std::optional<Error> liftFailed;  // the handshake's time-outs could not be changed
};

// The time-outs of a request: `receiveMs` for each socket read and for the wait for the
// response, `sendMs` for each socket write (0: none).
Status setRequestTimeouts(HINTERNET request, int receiveMs, int sendMs) {
  if (!WinHttpSetTimeouts(request, 0, kConnectTimeoutMs, sendMs, receiveMs))
    return fail(lastWinHttpError("WinHttpSetTimeouts"));
  DWORD response = receiveMs == 0 ? INFINITE : static_cast<DWORD>(receiveMs);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof(response)))
    return fail(lastWinHttpError("WinHttpSetOption(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT)"));
  return ok();
}

// A stall time in milliseconds as WinHTTP takes it: at least 1 (0 would mean none).
int stallMilliseconds(std::chrono::milliseconds stall) {
  const auto ms = stall.count();
  if (ms < 1) return 1;
  if (ms > 0x7fffffff) return 0x7fffffff;
  return static_cast<int>(ms);
}

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (context == 0) return;
  auto* state = reinterpret_cast<RequestState*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    // Connected, and the TLS handshake done: from here on only a stall is timed.
    state->sending = true;
    if (Status s = setRequestTimeouts(request, state->stallMs, state->stallMs); !s && !state->liftFailed)
      state->liftFailed = s.error();
    return;
  }
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) return;
  if (info == nullptr || infoLength < sizeof(DWORD)) return;
  state->secureFailureFlags |= *static_cast<const DWORD*>(info);
}

// A response whose headers have been read; the body is still to be read from `request`.
struct Answer {
  InternetHandle connection;
  InternetHandle request;
  long status = 0;
};

class WinHttpClient {
 public:
  WinHttpClient() {
    auto session = openSession(nullptr);
    if (!session)
      initError_ = session.error();
    else
      direct_ = std::move(*session);
  }

  // Never destroyed: requests may still be running on other threads while the process ends.
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  Result<RawResponse> exchange(const PreparedRequest& req, std::string_view address, std::string_view body,
                               const RequestLimits& limits);

 private:
  // Sets `stalled` when the request failed for its stall time.
  Result<Answer> send(const std::string& method, const ParsedAddress& to, const Headers& headers,
                      std::string_view body, const RequestLimits& limits, bool& stalled);

  // A session of its own, with the same settings, for every proxy the policy names (the
  // bypass decision is the policy's, so no session has a bypass list); kept for the life
  // of the process.
  static Result<InternetHandle> openSession(const std::wstring* proxyName);
  Result<HINTERNET> sessionFor(const std::optional<net::Proxy>& proxy);

  InternetHandle direct_;
  std::mutex proxiedMutex_;
  std::map<std::wstring, InternetHandle> proxied_;
  std::optional<Error> initError_;
};

Result<InternetHandle> WinHttpClient::openSession(const std::wstring* proxyName) {
  InternetHandle session(proxyName == nullptr
                             ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0)
                             : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName->c_str(),
                                           WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(lastWinHttpError("WinHttpOpen"));
  // No time-out but for the connection set-up.
  if (!WinHttpSetTimeouts(session.get(), 0, kConnectTimeoutMs, 0, 0)) return fail(lastWinHttpError("WinHttpSetTimeouts"));
  DWORD infinite = INFINITE;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &infinite, sizeof(infinite)))
    return fail(lastWinHttpError("WinHttpSetOption(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT)"));
  TcpKeepAlive keepAlive{1, kKeepAliveMs, kKeepAliveMs};
  (void)WinHttpSetOption(session.get(), kOptionTcpKeepAlive, &keepAlive, sizeof(keepAlive));
  return session;
}

Result<HINTERNET> WinHttpClient::sessionFor(const std::optional<net::Proxy>& proxy) {
  if (!proxy) return direct_.get();
  const std::wstring name = win::toWide(proxy->hostPort());
  std::lock_guard<std::mutex> lock(proxiedMutex_);
  auto it = proxied_.find(name);
  if (it == proxied_.end()) {
    auto session = openSession(&name);
    if (!session) return fail(session.error());
    it = proxied_.emplace(name, std::move(*session)).first;
  }
  return it->second.get();
}

// Sends one request (no redirect followed). Errors are the reason texts of the send error.
Result<Answer> WinHttpClient::send(const std::string& method, const ParsedAddress& to, const Headers& headers,
                                   std::string_view body, const RequestLimits& limits, bool& stalled) {
  Answer a;
  auto proxy = net::proxyFor(to.host, to.port);
  if (!proxy) return fail(proxy.error());
  auto session = sessionFor(*proxy);
  if (!session) return fail(session.error());
  const std::wstring host = win::toWide(to.host);
  a.connection.reset(WinHttpConnect(*session, host.c_str(), to.port, 0));
  if (!a.connection) return fail(lastWinHttpError("WinHttpConnect"));

  const std::wstring methodW = win::toWide(method);
  const std::wstring target = win::toWide(to.target);
  const DWORD flags = to.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
  a.request.reset(WinHttpOpenRequest(a.connection.get(), methodW.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!a.request) return fail(lastWinHttpError("WinHttpOpenRequest"));

  if (*proxy && (!(*proxy)->username.empty() || !(*proxy)->password.empty())) {
    const std::wstring user = win::toWide((*proxy)->username);
    const std::wstring pass = win::toWide((*proxy)->password);
    if (!WinHttpSetCredentials(a.request.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                               pass.c_str(), nullptr))
      return fail(lastWinHttpError("WinHttpSetCredentials"));
  }

  DWORD disable = WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(a.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable)))
    return fail(lastWinHttpError("WinHttpSetOption(WINHTTP_OPTION_DISABLE_FEATURE)"));

  RequestState state;
  state.stallMs = stallMilliseconds(limits.stallTimeout);
  if (WinHttpSetStatusCallback(a.request.get(), &onStatus,
                               WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(lastWinHttpError("WinHttpSetStatusCallback"));
  if (Status s = setRequestTimeouts(a.request.get(), kTlsHandshakeTimeoutMs, 0); !s) return fail(s.error());

  std::wstring headerBlock;
  for (const auto& [name, value] : headers) {
    headerBlock += win::toWide(name);
    headerBlock += L": ";
    headerBlock += win::toWide(value);
    headerBlock += L"\r\n";
  }

  const DWORD length = static_cast<DWORD>(body.size());
  void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
  const char* api = "WinHttpSendRequest";
  bool sent = WinHttpSendRequest(a.request.get(), headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                                 headerBlock.empty() ? 0 : static_cast<DWORD>(-1L), data, length, length,
                                 reinterpret_cast<DWORD_PTR>(&state));
  if (sent) {
    api = "WinHttpReceiveResponse";
    sent = WinHttpReceiveResponse(a.request.get(), nullptr);
  }
  if (!sent) {
    const DWORD code = GetLastError();
    if (isTimeout(code) && state.sending) {
      stalled = true;
      return fail(stallReason(limits.stallTimeout));
    }
    Error e = winHttpError(api, code);
    if (const std::string detail = secureFailureText(state.secureFailureFlags); !detail.empty())
      e = Error(e.message() + ": " + detail);
    return fail(e);
  }
  if (state.liftFailed) return fail(*state.liftFailed);

  DWORD status = 0;
  DWORD statusSize = sizeof(status);
  if (!WinHttpQueryHeaders(a.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    return fail(lastWinHttpError("WinHttpQueryHeaders"));
  a.status = static_cast<long>(status);
  return a;
}

namespace {

// The text of a response header, or nullopt when the response has none.
std::optional<std::wstring> queryHeader(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace

Result<RawResponse> WinHttpClient::exchange(const PreparedRequest& req, std::string_view address,
                                            std::string_view body, const RequestLimits& limits) {
  const std::string& firstMethod = req.method;
  if (initError_) return fail(sendError(firstMethod, address, initError_->message()));
  if (body.size() > MAXDWORD) return fail(sendError(firstMethod, address, "request body too large"));

  RedirectStep step{req.method, req.address, req.headers, body};
  Answer answer;
  for (int redirects = 0;; ++redirects) {
    bool stalled = false;
    auto sent = send(step.method, step.address, step.headers, step.body, limits, stalled);
    if (!sent && stalled) return fail(readError(firstMethod, address, sent.error().message()));
    if (!sent) return fail(sendError(firstMethod, address, sent.error().message()));
    answer = std::move(*sent);
    if (!isFollowedRedirect(answer.status)) break;
    const auto location = queryHeader(answer.request.get(), WINHTTP_QUERY_LOCATION);
    if (!location) break;  // a redirect that names no target is the answer
    if (redirects == kMaxRedirects)
      return fail(sendError(firstMethod, address, format("stopped after %d redirects", kMaxRedirects)));
    auto next = followRedirect(step, answer.status, win::toUtf8(*location));
    if (!next) return fail(sendError(firstMethod, address, next.error().message()));
    step = std::move(*next);
  }
  const std::string& method = step.method;

  RawResponse response;
  response.status = answer.status;
  try {
    std::string chunk(kReadChunk, '\0');
    while (true) {
      DWORD read = 0;
      if (!WinHttpReadData(answer.request.get(), chunk.data(), kReadChunk, &read)) {
        const DWORD code = GetLastError();
        if (isTimeout(code)) return fail(readError(firstMethod, address, stallReason(limits.stallTimeout)));
        return fail(readError(firstMethod, address, winHttpError("WinHttpReadData", code).message()));
      }
      if (read == 0) break;
      if (!appendWithinLimit(response.body, std::string_view(chunk.data(), read), limits.maxBodyBytes))
        return fail(readError(firstMethod, address, bodyTooLargeReason(limits.maxBodyBytes)));
    }
  } catch (const std::bad_alloc&) {
    return fail(readError(firstMethod, address, "out of memory"));
  }
  // A connection that closes early can end the read without an error: the announced length
  // tells.
  if (method != "HEAD" && response.status != 204 && response.status != 304) {
    DWORD announced = 0;
    DWORD size = sizeof(announced);
    if (WinHttpQueryHeaders(answer.request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size, WINHTTP_NO_HEADER_INDEX) &&
        response.body.size() < announced)
      return fail(readError(firstMethod, address,
                            format("unexpected end of body after %d of %d bytes", response.body.size(), announced)));
  }
  return response;
}

WinHttpClient& httpClient() {
  static WinHttpClient* client = new WinHttpClient();
  return *client;
}

}  // namespace

Result<RawResponse> platformExchange(const PreparedRequest& req, std::string_view address, std::string_view body,
                                     const RequestLimits& limits) {
  return httpClient().exchange(req, address, body, limits);
}

}  // namespace corvel::net
