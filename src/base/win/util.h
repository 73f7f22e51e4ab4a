// Windows helpers: UTF-8 <-> UTF-16, error texts, owning handles, long-path forms.
// Windows build only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/win/windows_include.h"

#include <bcrypt.h>
#include <winhttp.h>

namespace corvel::win {

// Invalid UTF-8 is converted with U+FFFD replacements, never rejected.
std::wstring toWide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view wide);

// Path texts: as toUtf8 and toWide, except that an unpaired surrogate is kept in the
// generalized form (see decodeSurrogateSequence in base/text.h), so that a name holding
// one comes back exactly: fromPathText(toPathText(w)) == w for every w.
std::string toPathText(std::wstring_view wide);
std::wstring fromPathText(std::string_view text);

// The system's description of a Win32 error code, without the trailing period and line end.
std::string errorText(DWORD code);

// "<api>: <system description>", with the kind set for not-found and already-exists codes.
Error lastError(std::string_view api);
Error errorFrom(std::string_view api, DWORD code);

// "<op> <path>: <system description>" ("open C:\x\cache.json: The system cannot find the file
// specified"), with the kind of the code; the path as UTF-8 text.
Error pathError(std::string_view op, const std::filesystem::path& p, DWORD code);

// The `\\?\` form of an absolute path, so that paths longer than MAX_PATH work
// ("C:\a" -> "\\?\C:\a", "\\server\share" -> "\\?\UNC\server\share").
std::wstring extendedPath(std::wstring_view path);

// extendedPath of `p` made absolute (against the current directory when it is relative).
std::wstring longPath(const std::filesystem::path& p);

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
// Owns a kernel handle (file, process, event, thread).
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
inline UniqueHandle adopt(HANDLE h) {
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// One owner per handle kind, each closing its handle the way the API that made it says.
namespace detail {
struct RegKeyCloser {
  void operator()(HKEY k) const {
    if (k != nullptr) RegCloseKey(k);
  }
};
struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};
struct BCryptAlgCloser {
  void operator()(BCRYPT_ALG_HANDLE h) const {
    if (h != nullptr) BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct BCryptKeyDestroyer {
  void operator()(BCRYPT_KEY_HANDLE h) const {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};
struct BCryptHashDestroyer {
  void operator()(BCRYPT_HASH_HANDLE h) const {
    if (h != nullptr) BCryptDestroyHash(h);
  }
};
struct FindCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};
}  // namespace detail

// A registry key (RegOpenKeyExW, RegCreateKeyExW).
using UniqueRegKey = std::unique_ptr<std::remove_pointer_t<HKEY>, detail::RegKeyCloser>;
// A service control manager or service handle.
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, detail::ServiceHandleCloser>;
// A WinHTTP session, connection, request or WebSocket handle.
using UniqueInternet = std::unique_ptr<void, detail::InternetCloser>;
// BCrypt algorithm providers, keys and hash objects.
using UniqueBCryptAlg = std::unique_ptr<void, detail::BCryptAlgCloser>;
using UniqueBCryptKey = std::unique_ptr<void, detail::BCryptKeyDestroyer>;
using UniqueBCryptHash = std::unique_ptr<void, detail::BCryptHashDestroyer>;
// A directory search of FindFirstFileExW; INVALID_HANDLE_VALUE is held as empty.
using UniqueFind = std::unique_ptr<void, detail::FindCloser>;
inline UniqueFind adoptFind(HANDLE h) { return UniqueFind(h == INVALID_HANDLE_VALUE ? nullptr : h); }

struct LocalFreer {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreer>;

}  // namespace corvel::win
