// Errors of WinHTTP calls, shared by the HTTPS client and the WebSocket client on Windows.
#pragma once

#include "base/win/windows_include.h"

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel::net::winhttp {

// The text of a WinHTTP or system error code. WinHTTP's own codes have their messages in
// winhttp.dll, not in the system's table; where the module carries none (older systems,
// Wine) the common ones have their text here.
std::string winHttpErrorText(DWORD code);

// "<api>: <text of code>".
Error winHttpError(std::string_view api, DWORD code);
Error lastWinHttpError(std::string_view api);

}  // namespace corvel::net::winhttp
