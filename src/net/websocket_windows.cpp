// The WebSocket client over WinHTTP, in synchronous mode.
//
// The upgrade is an ordinary WinHTTP request with WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET; after
// the "101" WinHttpWebSocketCompleteUpgrade turns it into a WebSocket handle. WinHTTP allows
// one receive and one send to be outstanding on that handle at the same time, answers pings
// itself, and reports a close frame as a buffer of the close type.
#include "net/websocket.h"

#include "base/win/windows_include.h"

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/win/util.h"
#include "net/winhttp_util.h"

namespace corvel::net::ws {

namespace {

using winhttp::lastWinHttpError;
using winhttp::winHttpError;

// Not in every SDK's winhttp.h yet: the session option that sets TCP keep-alive (Windows 10
// 2004 and later) and the layout of its value (mstcpip.h's tcp_keepalive).
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {
  ULONG onoff;
  ULONG keepalivetime;      // ms of idleness before the first probe
  ULONG keepaliveinterval;  // ms between probes
};
constexpr ULONG kKeepAliveMs = 30000;

using win::UniqueInternet;


// What the secure-failure notification said about the server's certificate.
std::string certificateProblems(DWORD flags) {
  struct Flag {
    DWORD bit;
    const char* text;
  } const table[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate signed by an untrusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate is not valid for the host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not meant for server authentication"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "security channel error"},
  };
  std::string out;
  for (const auto& f : table)
    if (flags & f.bit) out += (out.empty() ? "" : ", ") + std::string(f.text);
  return out;
}

using Clock = std::chrono::steady_clock;

// The dial has one deadline. WinHTTP times each step on its own (name resolution, connect,
// every send and every receive, the TLS handshake's included), so before each step, and
// whenever WinHTTP reports that it begins a new one, every time-out of the request is set to
// the time that is left: the steps together end by the deadline.
struct RequestContext {
  DWORD secureFailureFlags = 0;
  Clock::time_point deadline;
  std::optional<Error> timeoutFailed;  // the time-outs could not be set from the callback
};

int64_t msLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

Status setTimeoutsToDeadline(HINTERNET request, Clock::time_point deadline) {
  const int ms = static_cast<int>(std::clamp<int64_t>(msLeft(deadline), 1, INT32_MAX));
  if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) return fail(lastWinHttpError("WinHttpSetTimeouts"));
  DWORD response = static_cast<DWORD>(ms);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response))
    return fail(lastWinHttpError("WinHttpSetOption WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT"));
  return ok();
}

constexpr DWORD kStepNotifications = WINHTTP_CALLBACK_FLAG_RESOLVE_NAME | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                     WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE;

void CALLBACK statusCallback(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (context == 0) return;
  auto* ctx = reinterpret_cast<RequestContext*>(context);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
      if (Status s = setTimeoutsToDeadline(request, ctx->deadline); !s && !ctx->timeoutFailed)
        ctx->timeoutFailed = s.error();
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && infoLength >= sizeof(DWORD)) ctx->secureFailureFlags = *static_cast<const DWORD*>(info);
      return;
    default:
      return;
  }
}

Result<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  const DWORD err = GetLastError();
  if (err != ERROR_INSUFFICIENT_BUFFER) return fail(winHttpError("WinHttpQueryHeaders", err));
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return fail(lastWinHttpError("WinHttpQueryHeaders"));
  text.resize(size / sizeof(wchar_t));
  return text;
}

Result<DWORD> queryStatus(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(lastWinHttpError("WinHttpQueryHeaders"));
  return status;
}

class WinHttpConnection final : public Connection {
 public:
  WinHttpConnection(UniqueInternet session, UniqueInternet connect, UniqueInternet socket)
      : session_(std::move(session)), connect_(std::move(connect)), socket_(std::move(socket)) {}

  Result<std::string> readMessage() override {
    try {
      std::string message;
      for (;;) {
        const size_t used = message.size();
        const size_t room = std::clamp<size_t>(used, 64 * 1024, 16 * 1024 * 1024);
        message.resize(used + room);
        DWORD got = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
        const DWORD rc =
            WinHttpWebSocketReceive(socket_.get(), message.data() + used, static_cast<DWORD>(room), &got, &type);
        if (rc != NO_ERROR) return fail(winHttpError("websocket: read: WinHttpWebSocketReceive", rc));
        message.resize(used + std::min<size_t>(got, room));
        switch (type) {
          case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
          case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
            return message;
          case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
          case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
            continue;
          case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
            return fail(closed());
          default:
            return fail(format("websocket: read: WinHttpWebSocketReceive: unknown buffer type %d",
                               static_cast<int>(type)));
        }
      }
    } catch (const std::exception& e) {
      return fail(std::string("websocket: read: ") + e.what());
    }
  }

  Status writeText(std::string_view message) override {
    // The write lock: held from the start of this message to its end.
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (message.size() > MAXDWORD) return fail("websocket: write: message too large");
    const DWORD rc = WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                          const_cast<char*>(message.data()), static_cast<DWORD>(message.size()));
    if (rc != NO_ERROR) return fail(winHttpError("websocket: write: WinHttpWebSocketSend", rc));
    return ok();
  }

 private:
  // The peer's close frame has arrived: answer it (a write, so under the write lock) and
  // describe it.
  Error closed() {
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
    DWORD reasonLength = 0;
    const DWORD rc = WinHttpWebSocketQueryCloseStatus(socket_.get(), &code, reason, sizeof reason - 1, &reasonLength);
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      const USHORT answer = (rc == NO_ERROR && code >= 1000 && code != WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS &&
                             code != WINHTTP_WEB_SOCKET_ABORTED_CLOSE_STATUS &&
                             code != WINHTTP_WEB_SOCKET_SECURE_HANDSHAKE_ERROR_CLOSE_STATUS)
                                ? code
                                : static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS);
      // Failing to answer changes nothing: the connection is over either way.
      WinHttpWebSocketShutdown(socket_.get(), answer, nullptr, 0);
    }
    if (rc != NO_ERROR) return winHttpError("websocket: close: WinHttpWebSocketQueryCloseStatus", rc);
    std::string text = format("websocket: close %d", static_cast<int>(code));
    if (reasonLength > 0) text.append(" ").append(reason, std::min<DWORD>(reasonLength, sizeof reason - 1));
    return Error(text);
  }

  UniqueInternet session_;
  UniqueInternet connect_;
  UniqueInternet socket_;
  std::mutex writeMutex_;
};

}  // namespace

Result<std::shared_ptr<Connection>> openConnection(const Address& address, const std::optional<Proxy>& proxy,
                                                   const Headers& headers, std::chrono::milliseconds timeout) {
  // Only the proxy chosen from the environment, never the user's Internet settings.
  const std::wstring proxyName = proxy ? win::toWide(proxy->hostPort()) : std::wstring();
  UniqueInternet session(WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(lastWinHttpError("WinHttpOpen"));

  RequestContext context;
  context.deadline = Clock::now() + timeout;
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, INT32_MAX));
  if (!WinHttpSetTimeouts(session.get(), ms, ms, ms, ms)) return fail(lastWinHttpError("WinHttpSetTimeouts"));
  auto timedOut = [&] {
    return Error(format("websocket: dial %s: handshake timed out after %s", address.host + ":" + std::to_string(address.port),
                        formatFloat(static_cast<double>(timeout.count()) / 1000) + "s"));
  };

  TcpKeepAlive keepAlive{1, kKeepAliveMs, kKeepAliveMs};
  if (!WinHttpSetOption(session.get(), kOptionTcpKeepAlive, &keepAlive, sizeof keepAlive)) {
    const DWORD err = GetLastError();
    // A WinHTTP older than the option: fall back to WebSocket keep-alive frames at the same
    // interval, whose sends fail once the peer has gone.
    if (err != ERROR_WINHTTP_INVALID_OPTION && err != ERROR_INVALID_PARAMETER)
      return fail(winHttpError("WinHttpSetOption WINHTTP_OPTION_TCP_KEEPALIVE", err));
    DWORD interval = kKeepAliveMs;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval, sizeof interval)) {
      const DWORD err2 = GetLastError();
      if (err2 != ERROR_WINHTTP_INVALID_OPTION)
        return fail(winHttpError("WinHttpSetOption WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL", err2));
    }
  }

  UniqueInternet connect(WinHttpConnect(session.get(), win::toWide(address.host).c_str(), address.port, 0));
  if (!connect) return fail(lastWinHttpError("WinHttpConnect"));

  const std::wstring target = win::toWide(address.target);
  UniqueInternet request(WinHttpOpenRequest(connect.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return fail(lastWinHttpError("WinHttpOpenRequest"));
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
    return fail(lastWinHttpError("WinHttpSetOption WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET"));

  DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(&context);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue))
    return fail(lastWinHttpError("WinHttpSetOption WINHTTP_OPTION_CONTEXT_VALUE"));
  if (WinHttpSetStatusCallback(request.get(), statusCallback, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | kStepNotifications,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(lastWinHttpError("WinHttpSetStatusCallback"));
  // A step that fails with a time-out failed because the deadline has passed.
  auto stepFailed = [&](const char* api, DWORD err) {
    if (err == ERROR_WINHTTP_TIMEOUT || msLeft(context.deadline) <= 0) return timedOut();
    return winHttpError(api, err);
  };

  std::wstring extra;
  for (const auto& [name, value] : headers) extra += win::toWide(name) + L": " + win::toWide(value) + L"\r\n";

  // The proxy may ask for its credentials once.
  for (int attempt = 0;; ++attempt) {
    if (msLeft(context.deadline) <= 0) return fail(timedOut());
    if (Status s = setTimeoutsToDeadline(request.get(), context.deadline); !s) return fail(s.error());
    if (!WinHttpSendRequest(request.get(), extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            static_cast<DWORD>(extra.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, contextValue)) {
      const DWORD err = GetLastError();
      Error e = stepFailed("WinHttpSendRequest", err);
      if (err == ERROR_WINHTTP_SECURE_FAILURE && context.secureFailureFlags != 0)
        e = Error(format("%s: %s", e.message(), certificateProblems(context.secureFailureFlags)));
      return fail(e);
    }
    if (context.timeoutFailed) return fail(*context.timeoutFailed);
    if (Status s = setTimeoutsToDeadline(request.get(), context.deadline); !s) return fail(s.error());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(stepFailed("WinHttpReceiveResponse", GetLastError()));
    if (context.timeoutFailed) return fail(*context.timeoutFailed);
    auto status = queryStatus(request.get());
    if (!status) return fail(status.error());
    if (*status == HTTP_STATUS_SWITCH_PROTOCOLS) break;
    if (*status == HTTP_STATUS_PROXY_AUTH_REQ && proxy && attempt == 0 &&
        !(proxy->username.empty() && proxy->password.empty())) {
      if (!WinHttpSetCredentials(request.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                 win::toWide(proxy->username).c_str(), win::toWide(proxy->password).c_str(),
                                 nullptr))
        return fail(lastWinHttpError("WinHttpSetCredentials"));
      continue;
    }
    auto reason = queryText(request.get(), WINHTTP_QUERY_STATUS_TEXT);
    return fail(format("websocket: bad handshake (HTTP status %d %s)", static_cast<unsigned long>(*status),
                       reason ? win::toUtf8(*reason) : std::string()));
  }

  // The handshake time-outs must not end a quiet connection: the next batch may come at
  // any time. The WebSocket handle takes its time-outs from the request (and the request
  // from the session), and not every WinHTTP lets them be set on the WebSocket handle.
  if (!WinHttpSetTimeouts(request.get(), ms, ms, 0, 0)) return fail(lastWinHttpError("WinHttpSetTimeouts"));
  if (!WinHttpSetTimeouts(session.get(), ms, ms, 0, 0)) return fail(lastWinHttpError("WinHttpSetTimeouts"));
  UniqueInternet socket(WinHttpWebSocketCompleteUpgrade(request.get(), 0));
  if (!socket) return fail(lastWinHttpError("WinHttpWebSocketCompleteUpgrade"));
  request.reset();
  for (DWORD option : {WINHTTP_OPTION_RECEIVE_TIMEOUT, WINHTTP_OPTION_SEND_TIMEOUT}) {
    DWORD infinite = 0;
    if (!WinHttpSetOption(socket.get(), option, &infinite, sizeof infinite)) {
      const DWORD err = GetLastError();
      if (err != ERROR_WINHTTP_INVALID_OPTION && err != ERROR_WINHTTP_INCORRECT_HANDLE_TYPE)
        return fail(winHttpError(option == WINHTTP_OPTION_RECEIVE_TIMEOUT ? "WinHttpSetOption WINHTTP_OPTION_RECEIVE_TIMEOUT"
                                                                      : "WinHttpSetOption WINHTTP_OPTION_SEND_TIMEOUT",
                                 err));
    }
  }

  return std::shared_ptr<Connection>(
      std::make_shared<WinHttpConnection>(std::move(session), std::move(connect), std::move(socket)));
}

}  // namespace corvel::net::ws
