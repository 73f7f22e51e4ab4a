// The shared HTTPS client on WinHTTP: one synchronous session for the whole process. WinHTTP
// pools and reuses the session's connections and follows redirects itself; certificates
// are checked by the system against the machine's trusted roots.
#include "base/windows_include.h"

#include <winhttp.h>

#include <memory>
#include <new>
#include <optional>

#include "base/win_util.h"
#include "core/http.h"

namespace corvel {

namespace {

// Limit on setting up a connection, in milliseconds. Resolving, sending and receiving get 0,
// meaning no time-out, in WinHttpSetTimeouts.
constexpr int kConnectTimeoutMs = 30'000;
// Keep-alive time and interval, in milliseconds, for the session's TCP keep-alive option.
constexpr DWORD kKeepAliveMs = 30'000;
// Redirects WinHTTP may follow by itself for one request before it fails the request.
constexpr DWORD kMaxRedirects = 10;
// Bytes asked for by each WinHttpReadData call; the body grows by at most this much per loop.
constexpr DWORD kReadChunk = 64 * 1024;
// Newer WinHTTP versions take a struct tcp_keepalive on the session; older ones (and Wine)
// refuse the option, and then the system's keep-alive settings apply.
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {  // struct tcp_keepalive of <mstcpip.h>
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

// Deleter for HINTERNET handles. In exchange the request is declared after the connection, so it
// is closed first.
struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// WinHTTP's messages live in winhttp.dll, not in the system table; where the module carries
// none (older systems, Wine) the common codes have their text here.
std::string winHttpErrorText(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW allocates the text itself and stores its
  // address through the cast pointer.
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                 nullptr);
  win::LocalPtr<wchar_t> owned(buf);
  std::string text;
  if (n > 0 && buf != nullptr) text = win::toUtf8(std::wstring_view(buf, n));
  // Trailing line breaks, spaces and periods are cut so the text fits inside "api: text". For
  // example, "The operation timed out.\r\n" becomes "The operation timed out".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  // Reached only when the module gives no text. Codes not listed fall back to win::errorText.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred in the Windows HTTP Services";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation has been canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "The redirection failed because either the scheme changed or all attempts made to redirect failed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The date in the certificate is invalid or has expired";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The host name in the certificate is invalid or does not match";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate authority is invalid or incorrect";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "The security certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The security certificate has been revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "A certificate is required to complete client authentication";
    default: return win::errorText(code);
  }
}

// Messages read "<api>: <text>", for example "WinHttpConnect: The URL is invalid".
Error winHttpError(std::string_view api, DWORD code) {
  return Error(std::string(api) + ": " + winHttpErrorText(code));
}
// Must be called right after the failing API, before anything else can overwrite the thread's last
// error.
Error lastWinHttpError(std::string_view api) { return winHttpError(api, GetLastError()); }

// Why the system refused the server's certificate, from the secure-failure notification.
std::string secureFailureText(DWORD flags) {
  // Each set flag adds its phrase, joined by "; ". INVALID_CA with CERT_DATE_INVALID gives
  // "certificate signed by an untrusted authority; certificate has expired or is not yet valid",
  // and no flags give an empty string.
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

// Per-request record filled by onStatus. Its address is the context passed to WinHttpSendRequest,
// and it lives on exchange's stack for the whole synchronous exchange.
struct RequestState {
  DWORD secureFailureFlags = 0;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  // Only secure-failure notifications that carry a context are used. Flags are ORed in, so several
  // notifications add up.
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0) return;
  // info must hold at least one DWORD of flags before it is read.
  if (info == nullptr || infoLength < sizeof(DWORD)) return;
  reinterpret_cast<RequestState*>(context)->secureFailureFlags |= *static_cast<const DWORD*>(info);
}

std::wstring envVar(const wchar_t* name) {
  // Called first with no buffer to learn the size needed. A result of 0 is taken as no value.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  // The second call returns the count copied without the terminating null, and resize trims the
  // string to it.
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

class WinHttpClient {
 public:
  WinHttpClient() {
    // Variable names are case-insensitive on Windows, so HTTPS_PROXY is https_proxy too.
    const std::string proxy = winHttpProxyName(win::toUtf8(envVar(L"HTTPS_PROXY")));
    const std::string bypass = winHttpBypassList(win::toUtf8(envVar(L"NO_PROXY")));
    const std::wstring proxyW = win::toWide(proxy);
    const std::wstring bypassW = win::toWide(bypass);
    HINTERNET session = nullptr;
    // With no proxy, or a bypass of "*" that exempts every host, the session connects directly.
    if (proxy.empty() || bypass == "*") {
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      // An empty bypass list is passed as WINHTTP_NO_PROXY_BYPASS, not as an empty string.
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyW.c_str(),
                            bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypassW.c_str(), 0);
    }
    session_.reset(session);
    if (!session_) {
      // Any set-up failure is kept in initError_ and the constructor stops. The single client is
      // never rebuilt, so every later exchange reports it.
      initError_ = lastWinHttpError("WinHttpOpen");
      return;
    }
    // No time-out but for the connection set-up.
    if (!WinHttpSetTimeouts(session_.get(), 0, kConnectTimeoutMs, 0, 0)) {
      initError_ = lastWinHttpError("WinHttpSetTimeouts");
      return;
    }
    DWORD infinite = INFINITE;
    // Waiting for the response headers is also left without a limit.
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &infinite, sizeof(infinite))) {
      initError_ = lastWinHttpError("WinHttpSetOption(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT)");
      return;
    }
    // Turns keep-alive on with kKeepAliveMs as both time and interval. Its result is ignored,
    // since systems that refuse the option fall back to their own settings.
    TcpKeepAlive keepAlive{1, kKeepAliveMs, kKeepAliveMs};
    (void)WinHttpSetOption(session_.get(), kOptionTcpKeepAlive, &keepAlive, sizeof(keepAlive));
  }

  // Never destroyed: requests may still be running on other threads while the process ends.
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  Result<RawResponse> exchange(const PreparedRequest& req, std::string_view address, std::string_view body);

 private:
  // When initError_ is set, the session is not used, whether or not session_ holds a handle.
  InternetHandle session_;
  std::optional<Error> initError_;
};

Result<RawResponse> WinHttpClient::exchange(const PreparedRequest& req, std::string_view address,
                                            std::string_view body) {
  const std::string& method = req.method;
  // A failed construction fails every exchange with the same text.
  if (initError_) return fail(sendError(method, address, initError_->message()));
  // The body length goes to WinHTTP as a DWORD, so longer bodies are refused before any connection
  // is made.
  if (body.size() > MAXDWORD) return fail(sendError(method, address, "request body too large"));

  const std::wstring host = win::toWide(req.address.host);
  // A connection handle is opened for each exchange, to the host and port of req.address.
  InternetHandle connection(WinHttpConnect(session_.get(), host.c_str(), req.address.port, 0));
  if (!connection) return fail(sendError(method, address, lastWinHttpError("WinHttpConnect").message()));

  const std::wstring methodW = win::toWide(method);
  const std::wstring target = win::toWide(req.address.target);
  // Any scheme other than "https" is sent without TLS.
  const DWORD flags = req.address.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
  InternetHandle request(WinHttpOpenRequest(connection.get(), methodW.c_str(), target.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request) return fail(sendError(method, address, lastWinHttpError("WinHttpOpenRequest").message()));

  DWORD maxRedirects = kMaxRedirects;
  // Set on each request; failing to set it ends the exchange.
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects,
                        sizeof(maxRedirects)))
    return fail(sendError(method, address,
                          lastWinHttpError("WinHttpSetOption(WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS)").message()));

  RequestState state;
  // Only secure-failure notifications are asked for. The callback gets &state as its context from
  // the WinHttpSendRequest call below.
  if (WinHttpSetStatusCallback(request.get(), &onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(sendError(method, address, lastWinHttpError("WinHttpSetStatusCallback").message()));

  std::wstring headerBlock;
  // Headers go as one block of "Name: value" lines, each ended by CRLF. A length of -1 tells
  // WinHTTP the block is null-terminated.
  for (const auto& [name, value] : req.headers) {
    headerBlock += win::toWide(name);
    headerBlock += L": ";
    headerBlock += win::toWide(value);
    headerBlock += L"\r\n";
  }

  const DWORD length = static_cast<DWORD>(body.size());
  // The same size is given as the optional data and the total length, so the whole body is sent
  // with this call.
  void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
  if (!WinHttpSendRequest(request.get(), headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                          headerBlock.empty() ? 0 : static_cast<DWORD>(-1L), data, length, length,
                          reinterpret_cast<DWORD_PTR>(&state)) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    // GetLastError is read before any string work can change it. The callback's flags then add the
    // certificate reason, for example "A security error occurred: certificate has been revoked".
    const DWORD code = GetLastError();
    std::string why = winHttpErrorText(code);
    if (const std::string detail = secureFailureText(state.secureFailureFlags); !detail.empty())
      why += ": " + detail;
    return fail(sendError(method, address, why));
  }

  RawResponse response;
  DWORD status = 0;
  DWORD statusSize = sizeof(status);
  // Only the status is read, as a number; the response headers are not returned.
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    return fail(sendError(method, address, lastWinHttpError("WinHttpQueryHeaders").message()));
  response.status = static_cast<long>(status);

  try {
    // One buffer is reused for every read, and read == 0 marks the end of the body.
    std::string chunk(kReadChunk, '\0');
    while (true) {
      DWORD read = 0;
      if (!WinHttpReadData(request.get(), chunk.data(), kReadChunk, &read))
        return fail(readError(method, address, lastWinHttpError("WinHttpReadData").message()));
      if (read == 0) break;
      response.body.append(chunk.data(), read);
    }
  } catch (const std::bad_alloc&) {
    return fail(readError(method, address, "out of memory"));
  }
  return response;
}

WinHttpClient& httpClient() {
  // C++ runs this initialisation once, even when several threads reach it together. The object is
  // never deleted.
  static WinHttpClient* client = new WinHttpClient();
  return *client;
}

}  // namespace

// Every request of the process goes through this one client.
Result<RawResponse> platformExchange(const PreparedRequest& req, std::string_view address, std::string_view body) {
  return httpClient().exchange(req, address, body);
}

}  // namespace corvel
