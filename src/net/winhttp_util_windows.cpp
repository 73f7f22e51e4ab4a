/*
 * Turns WinHTTP and system error codes into text for error values. The message is first looked up
 * in the loaded winhttp module, with its trailing line breaks, spaces and dots trimmed. When that
 * yields nothing, codes outside WinHTTP's range go to the system's table and WinHTTP's own go to a
 * fixed table here. The two Error builders put the API name before that text.
 */
#include "net/winhttp_util.h"

#include <winhttp.h>

#include "base/format.h"
#include "base/win/util.h"

namespace corvel::net::winhttp {

std::string winHttpErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a pointer it allocated into buf, hence the
  // cast of &buf. n counts the wide characters written, not counting the terminator, and is 0 on
  // failure.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                 nullptr);
  win::LocalPtr<wchar_t> owned(buf);
  std::string text;
  if (n > 0 && buf != nullptr) text = win::toUtf8(std::wstring_view(buf, n));
  // Module messages end in ".\r\n", so "The operation timed out.\r\n" becomes "The operation timed
  // out". This matches the table's entries, which have no final dot. It also means a text of only
  // such characters counts as missing.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  // Only codes inside WINHTTP_ERROR_BASE..WINHTTP_ERROR_LAST reach the table; any other code is
  // treated as a system error.
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return win::errorText(code);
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
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "The requested header could not be located";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE: return "The requested operation cannot be carried out in the current handle state";
    case ERROR_WINHTTP_RESEND_REQUEST: return "The request must be resent";
    case ERROR_WINHTTP_SHUTDOWN: return "The WinHTTP support is being shut down or unloaded";
    case ERROR_WINHTTP_INVALID_HEADER: return "The supplied header is invalid";
    case ERROR_WINHTTP_INVALID_OPTION: return "An invalid option value was specified";
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE: return "The type of handle supplied is incorrect for this operation";
    // A WinHTTP code with no entry still gives a message, carrying the code in decimal.
    default: return format("WinHTTP error %d", static_cast<unsigned long>(code));
  }
}

Error winHttpError(std::string_view api, DWORD code) {
  // With api "WinHttpSendRequest" and ERROR_WINHTTP_TIMEOUT, and no text in the module, this gives
  // "WinHttpSendRequest: The operation timed out".
  return Error(std::string(api) + ": " + winHttpErrorText(code));
}

// GetLastError is read here, so call this right after the failing call, before any other call that
// may overwrite it.
Error lastWinHttpError(std::string_view api) { return winHttpError(api, GetLastError()); }

}  // namespace corvel::net::winhttp
