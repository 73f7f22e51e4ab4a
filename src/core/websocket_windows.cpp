// The WebSocket client over WinHTTP, in synchronous mode.
//
// The upgrade is an ordinary WinHTTP request with WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET; after
// the "101" WinHttpWebSocketCompleteUpgrade turns it into a WebSocket handle. WinHTTP allows
// one receive and one send to be outstanding on that handle at the same time, answers pings
// itself, and reports a close frame as a buffer of the close type.
#include "core/websocket.h"

#include "base/windows_include.h"

#include <winhttp.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/win_util.h"

namespace corvel::ws {

namespace {

// Not in every SDK's winhttp.h yet: the session option that sets TCP keep-alive (Windows 10
// 2004 and later) and the layout of its value (mstcpip.h's tcp_keepalive).
constexpr DWORD kOptionTcpKeepAlive = 152;
// Passed by address to WinHttpSetOption with kOptionTcpKeepAlive; onoff set to 1 turns the probes
// on.
struct TcpKeepAlive {
  ULONG onoff;
  ULONG keepalivetime;      // ms of idleness before the first probe
  ULONG keepaliveinterval;  // ms between probes
};
// Used both as the TCP idle time and as the probe interval, and, when that option is refused, as
// the WebSocket keep-alive interval: 30 seconds in each case.
constexpr ULONG kKeepAliveMs = 30000;

// Lets UniqueInternet close session, connection, request and WebSocket handles when they go out of
// scope; a null handle is skipped.
struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// WinHTTP's own error codes have their texts in winhttp.dll, not in the system's table.
std::string winhttpText(DWORD code) {
  // Only codes in WinHTTP's own range are looked up in winhttp.dll; any other code goes to
  // win::errorText.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // Frees the buffer FormatMessageW allocated on every path out of this block, including when
    // nothing was formatted.
    win::LocalPtr<wchar_t> owned(buf);
    std::string text;
    if (n > 0 && buf != nullptr) text = win::toUtf8(std::wstring_view(buf, n));
    // Trims the system text's ending, so "The operation timed out.\r\n" becomes "The operation
    // timed out".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    if (!text.empty()) return text;
    // Used when winhttp.dll gives no text for the code.
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "The connection with the server was reset or terminated, or an incompatible SSL protocol was "
               "encountered";
      case ERROR_WINHTTP_SECURE_FAILURE:
        return "A security error occurred";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
      case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation has been canceled";
      case ERROR_WINHTTP_INVALID_OPTION: return "An invalid option value was specified";
      case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE: return "The type of handle supplied is incorrect for this operation";
      case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
        return "The requested operation cannot be carried out because the handle supplied is not in the correct "
               "state";
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL specified a scheme other than \"http:\" or \"https:\"";
      case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
      case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate was issued by an untrusted authority";
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate's common name is not valid for the host";
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate has expired or is not yet valid";
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel";
      default: return format("WinHTTP error %d", static_cast<unsigned long>(code));
    }
  }
  return win::errorText(code);
}

// Prefixes the failing API's name, for example "WinHttpConnect: The operation timed out".
Error winhttpError(std::string_view api, DWORD code) { return Error(std::string(api) + ": " + winhttpText(code)); }
Error lastWinhttpError(std::string_view api) { return winhttpError(api, GetLastError()); }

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
  // Joins the texts of the set bits with ", " in table order; INVALID_CA plus CERT_DATE_INVALID
  // gives "certificate signed by an untrusted authority, certificate expired or not yet valid",
  // and no bits give "".
  for (const auto& f : table)
    if (flags & f.bit) out += (out.empty() ? "" : ", ") + std::string(f.text);
  return out;
}

// Filled by statusCallback during WinHttpSendRequest and read by dialWinHttp when the send fails
// with a secure failure.
struct RequestContext {
  DWORD secureFailureFlags = 0;
};

// Reacts only to the secure-failure notification: it copies the certificate flag word into the
// RequestContext registered as the request's context value and ignores every other status.
void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
      infoLength < sizeof(DWORD))
    return;
  reinterpret_cast<RequestContext*>(context)->secureFailureFlags = *static_cast<const DWORD*>(info);
}

Result<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  // The first call passes no buffer only to learn the size in bytes; any error other than
  // ERROR_INSUFFICIENT_BUFFER ends the query.
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  const DWORD err = GetLastError();
  if (err != ERROR_INSUFFICIENT_BUFFER) return fail(winhttpError("WinHttpQueryHeaders", err));
  // One extra character of room for the terminator WinHTTP writes.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return fail(lastWinhttpError("WinHttpQueryHeaders"));
  // After the second call, size holds the text's length in bytes without the terminator, so the
  // string is cut to just the text.
  text.resize(size / sizeof(wchar_t));
  return text;
}

Result<DWORD> queryStatus(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  // WINHTTP_QUERY_FLAG_NUMBER makes WinHTTP return the status as a DWORD, for example 101 or 407,
  // instead of text.
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(lastWinhttpError("WinHttpQueryHeaders"));
  return status;
}

// Keeps the session and connection handles alive alongside the WebSocket handle taken over from
// the upgraded request.
class WinHttpConnection final : public Connection {
 public:
  WinHttpConnection(UniqueInternet session, UniqueInternet connect, UniqueInternet socket)
      : session_(std::move(session)), connect_(std::move(connect)), socket_(std::move(socket)) {}

  // Appends each received piece to one string until WinHTTP reports a buffer that ends a message;
  // fragment types mean more pieces follow. Only one thread may read at a time, since WinHTTP
  // allows a single receive outstanding.
  Result<std::string> readMessage() override {
    try {
      std::string message;
      for (;;) {
        const size_t used = message.size();
        // The free space offered per receive grows with the message: 64 KiB for the first piece,
        // then as much as already received, capped at 16 MiB. After 64 KiB the buffer becomes 128
        // KiB, and after 128 KiB it becomes 256 KiB.
        const size_t room = std::clamp<size_t>(used, 64 * 1024, 16 * 1024 * 1024);
        message.resize(used + room);
        DWORD got = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
        const DWORD rc =
            WinHttpWebSocketReceive(socket_.get(), message.data() + used, static_cast<DWORD>(room), &got, &type);
        if (rc != NO_ERROR) return fail(winhttpError("websocket: read: WinHttpWebSocketReceive", rc));
        // The string is cut back to the bytes actually received, so the unused room never reaches
        // the caller.
        message.resize(used + std::min<size_t>(got, room));
        switch (type) {
          case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
          case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
            return message;
          case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
          case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
            continue;
          case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
            // A close frame ends reading: closed() answers it and the caller receives its
            // description as the error.
            return fail(closed());
          default:
            return fail(format("websocket: read: WinHttpWebSocketReceive: unknown buffer type %d",
                               static_cast<int>(type)));
        }
      }
    } catch (const std::exception& e) {
      // An exception thrown while growing the buffer becomes a failed Result instead of escaping
      // the read.
      return fail(std::string("websocket: read: ") + e.what());
    }
  }

  Status writeText(std::string_view message) override {
    // The write lock: held from the start of this message to its end.
    std::lock_guard<std::mutex> lock(writeMutex_);
    // WinHttpWebSocketSend takes a DWORD length, so a longer message would be truncated by the
    // cast below.
    if (message.size() > MAXDWORD) return fail("websocket: write: message too large");
    const DWORD rc = WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                          const_cast<char*>(message.data()), static_cast<DWORD>(message.size()));
    if (rc != NO_ERROR) return fail(winhttpError("websocket: write: WinHttpWebSocketSend", rc));
    return ok();
  }

 private:
  // The peer's close frame has arrived: answer it (a write, so under the write lock) and
  // describe it.
  Error closed() {
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
    DWORD reasonLength = 0;
    // One byte less than the buffer is offered, so the zero-initialised array always keeps a
    // terminator.
    const DWORD rc = WinHttpWebSocketQueryCloseStatus(socket_.get(), &code, reason, sizeof reason - 1, &reasonLength);
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      // Echoes the peer's code when it is a real one (1000 or more, and not one of WinHTTP's
      // empty, aborted or handshake-error statuses); otherwise the normal-closure status is sent.
      // A peer closing with 1001 gets 1001 back, and a close without a status gets the success
      // status.
      const USHORT answer = (rc == NO_ERROR && code >= 1000 && code != WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS &&
                             code != WINHTTP_WEB_SOCKET_ABORTED_CLOSE_STATUS &&
                             code != WINHTTP_WEB_SOCKET_SECURE_HANDSHAKE_ERROR_CLOSE_STATUS)
                                ? code
                                : static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS);
      // Failing to answer changes nothing: the connection is over either way.
      WinHttpWebSocketShutdown(socket_.get(), answer, nullptr, 0);
    }
    // The shutdown above is attempted even when the status query failed; only then is the query's
    // error returned.
    if (rc != NO_ERROR) return winhttpError("websocket: close: WinHttpWebSocketQueryCloseStatus", rc);
    std::string text = format("websocket: close %d", static_cast<int>(code));
    // The reason is appended only when present, for example "websocket: close 1001 going away".
    if (reasonLength > 0) text.append(" ").append(reason, std::min<DWORD>(reasonLength, sizeof reason - 1));
    return Error(text);
  }

  UniqueInternet session_;
  UniqueInternet connect_;
  // Declared last, so it is destroyed first, then connect_ and session_: each handle closes before
  // the handle it was opened from.
  UniqueInternet socket_;
  // Held by writeText and by the close answer in closed(), so two sends are never outstanding at
  // once.
  std::mutex writeMutex_;
};

// Opens a session, connection and TLS request, performs the upgrade handshake with the given
// headers, and turns the request into a WebSocket handle.
Result<std::shared_ptr<Connection>> dialWinHttp(const Address& address, const std::optional<Proxy>& proxy,
                                                const Headers& headers, std::chrono::milliseconds timeout) {
  // Only the proxy chosen from the environment, never the user's Internet settings.
  const std::wstring proxyName = proxy ? win::toWide(proxy->hostPort()) : std::wstring();
  UniqueInternet session(WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(lastWinhttpError("WinHttpOpen"));

  // One value serves all four handshake timeouts; a zero or negative timeout becomes 1 ms, and
  // anything above INT32_MAX is capped.
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, INT32_MAX));
  if (!WinHttpSetTimeouts(session.get(), ms, ms, ms, ms)) return fail(lastWinhttpError("WinHttpSetTimeouts"));

  TcpKeepAlive keepAlive{1, kKeepAliveMs, kKeepAliveMs};
  if (!WinHttpSetOption(session.get(), kOptionTcpKeepAlive, &keepAlive, sizeof keepAlive)) {
    const DWORD err = GetLastError();
    // A WinHTTP older than the option: fall back to WebSocket keep-alive frames at the same
    // interval, whose sends fail once the peer has gone.
    if (err != ERROR_WINHTTP_INVALID_OPTION && err != ERROR_INVALID_PARAMETER)
      return fail(winhttpError("WinHttpSetOption WINHTTP_OPTION_TCP_KEEPALIVE", err));
    DWORD interval = kKeepAliveMs;
    // If this option is refused as unknown too, the dial continues with neither form of
    // keep-alive.
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval, sizeof interval)) {
      const DWORD err2 = GetLastError();
      if (err2 != ERROR_WINHTTP_INVALID_OPTION)
        return fail(winhttpError("WinHttpSetOption WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL", err2));
    }
  }

  UniqueInternet connect(WinHttpConnect(session.get(), win::toWide(address.host).c_str(), address.port, 0));
  if (!connect) return fail(lastWinhttpError("WinHttpConnect"));

  const std::wstring target = win::toWide(address.target);
  // WINHTTP_FLAG_SECURE makes every request here use TLS.
  UniqueInternet request(WinHttpOpenRequest(connect.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return fail(lastWinhttpError("WinHttpOpenRequest"));
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
    return fail(lastWinhttpError("WinHttpSetOption WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET"));

  RequestContext context;
  // statusCallback receives this pointer as its context argument and writes the certificate flags
  // through it.
  DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(&context);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue))
    return fail(lastWinhttpError("WinHttpSetOption WINHTTP_OPTION_CONTEXT_VALUE"));
  if (WinHttpSetStatusCallback(request.get(), statusCallback, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(lastWinhttpError("WinHttpSetStatusCallback"));

  std::wstring extra;
  // Each header becomes a "name: value\r\n" line; with no headers, no additional headers are
  // passed.
  for (const auto& [name, value] : headers) extra += win::toWide(name) + L": " + win::toWide(value) + L"\r\n";

  // The proxy may ask for its credentials once.
  for (int attempt = 0;; ++attempt) {
    if (!WinHttpSendRequest(request.get(), extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            static_cast<DWORD>(extra.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      const DWORD err = GetLastError();
      Error e = winhttpError("WinHttpSendRequest", err);
      // When the status callback recorded certificate flags, their descriptions are appended to
      // the send error.
      if (err == ERROR_WINHTTP_SECURE_FAILURE && context.secureFailureFlags != 0)
        e = Error(format("%s: %s", e.message(), certificateProblems(context.secureFailureFlags)));
      return fail(e);
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail(lastWinhttpError("WinHttpReceiveResponse"));
    auto status = queryStatus(request.get());
    if (!status) return fail(status.error());
    if (*status == HTTP_STATUS_SWITCH_PROTOCOLS) break;
    // A 407 is answered only on the first attempt and only if the proxy has a username or
    // password: Basic credentials are set and the request is sent again. A second 407 falls
    // through to the bad-handshake error.
    if (*status == HTTP_STATUS_PROXY_AUTH_REQ && proxy && attempt == 0 &&
        !(proxy->username.empty() && proxy->password.empty())) {
      if (!WinHttpSetCredentials(request.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                 win::toWide(proxy->username).c_str(), win::toWide(proxy->password).c_str(),
                                 nullptr))
        return fail(lastWinhttpError("WinHttpSetCredentials"));
      continue;
    }
    // Any status other than 101 ends the dial; the status text is added when it can be read.
    auto reason = queryText(request.get(), WINHTTP_QUERY_STATUS_TEXT);
    return fail(format("websocket: bad handshake (HTTP status %d %s)", static_cast<unsigned long>(*status),
                       reason ? win::toUtf8(*reason) : std::string()));
  }

  // The handshake time-outs must not end a quiet connection: the next batch may come at
  // any time. The WebSocket handle takes its time-outs from the request (and the request
  // from the session), and not every WinHTTP lets them be set on the WebSocket handle.
  if (!WinHttpSetTimeouts(request.get(), ms, ms, 0, 0)) return fail(lastWinhttpError("WinHttpSetTimeouts"));
  // Send and receive timeouts of 0 mean no limit, while resolve and connect keep the handshake
  // value.
  if (!WinHttpSetTimeouts(session.get(), ms, ms, 0, 0)) return fail(lastWinhttpError("WinHttpSetTimeouts"));
  UniqueInternet socket(WinHttpWebSocketCompleteUpgrade(request.get(), 0));
  if (!socket) return fail(lastWinhttpError("WinHttpWebSocketCompleteUpgrade"));
  // The WebSocket handle no longer needs the request handle, so it is closed here.
  request.reset();
  for (DWORD option : {WINHTTP_OPTION_RECEIVE_TIMEOUT, WINHTTP_OPTION_SEND_TIMEOUT}) {
    DWORD infinite = 0;
    // Sets no limit on the WebSocket handle too; a WinHTTP that refuses these options on this
    // handle type is tolerated, since the values were already inherited.
    if (!WinHttpSetOption(socket.get(), option, &infinite, sizeof infinite)) {
      const DWORD err = GetLastError();
      if (err != ERROR_WINHTTP_INVALID_OPTION && err != ERROR_WINHTTP_INCORRECT_HANDLE_TYPE)
        return fail(winhttpError(option == WINHTTP_OPTION_RECEIVE_TIMEOUT ? "WinHttpSetOption WINHTTP_OPTION_RECEIVE_TIMEOUT"
                                                                      : "WinHttpSetOption WINHTTP_OPTION_SEND_TIMEOUT",
                                 err));
    }
  }

  return std::shared_ptr<Connection>(
      std::make_shared<WinHttpConnection>(std::move(session), std::move(connect), std::move(socket)));
}

}  // namespace

// Resolves the URL and the proxy to use for its host and port, then dials; each failure comes back
// as a failed Result.
Result<std::shared_ptr<Connection>> dial(std::string_view url, const Headers& headers,
                                         std::chrono::milliseconds handshakeTimeout) {
  auto address = parseAddress(url);
  if (!address) return fail(address.error());
  auto proxy = proxyFor(address->host, address->port);
  if (!proxy) return fail(proxy.error());
  try {
    // Exceptions from string conversion or allocation in dialWinHttp become a failed Result
    // prefixed with "websocket: dial: ".
    return dialWinHttp(*address, *proxy, headers, handshakeTimeout);
  } catch (const std::exception& e) {
    return fail(std::string("websocket: dial: ") + e.what());
  }
}

}  // namespace corvel::ws
