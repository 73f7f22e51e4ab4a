#include "base/win/util.h"

#include "base/format.h"
#include "base/text.h"

namespace corvel::win {

namespace {

// Code points above U+FFFF become a pair: for U+1F600, v is 0xF600, which gives 0xD83D and then
// 0xDE00.
void appendUtf16(std::wstring& out, uint32_t cp) {
  if (cp >= 0x10000) {
    const uint32_t v = cp - 0x10000;
    out += static_cast<wchar_t>(0xD800 + (v >> 10));
    out += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
  } else {
    out += static_cast<wchar_t>(cp);
  }
}

}  // namespace

std::wstring toWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t cp = decodeUtf8(s, i, len);
    i += len;
    // A negative result marks an invalid sequence, which becomes U+FFFD.
    appendUtf16(out, cp < 0 ? 0xFFFD : static_cast<uint32_t>(cp));
  }
  return out;
}

namespace {

std::string fromUtf16(std::wstring_view w, bool keepSurrogates) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t c = static_cast<uint16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Only a high surrogate followed by a low one forms a pair; a lone unit, or a low one coming
      // first, is either kept or replaced.
      const uint32_t lo = i + 1 < w.size() ? static_cast<uint16_t>(w[i + 1]) : 0;
      if (c <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
        // For example, 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else if (keepSurrogates) {
        // The lone unit is written as the three bytes UTF-8 would use for its value, which strict
        // UTF-8 forbids; 0xD800, for example, becomes ED A0 80.
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
        continue;
      } else {
        c = 0xFFFD;
      }
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace

std::string toUtf8(std::wstring_view w) { return fromUtf16(w, false); }
std::string toPathText(std::wstring_view w) { return fromUtf16(w, true); }

std::wstring fromPathText(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Such a three-byte sequence is restored as the single UTF-16 unit it came from; ordinary
    // decoding would have replaced it.
    if (const int32_t surrogate = decodeSurrogateSequence(s, i); surrogate >= 0) {
      out += static_cast<wchar_t>(surrogate);
      i += 3;
      continue;
    }
    size_t len;
    const int32_t cp = decodeUtf8(s, i, len);
    i += len;
    appendUtf16(out, cp < 0 ? 0xFFFD : static_cast<uint32_t>(cp));
  }
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Frees the buffer that FormatMessageW allocated on every path, including when it returned
  // nothing.
  LocalPtr<wchar_t> owned(buf);
  std::string text;
  if (n > 0 && buf != nullptr) text = toUtf8(std::wstring_view(buf, n));
  // Trailing spaces and repeated dots go as well, so "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // A code the system has no text for still yields a message that names the number.
  if (text.empty()) text = format("Windows System Error %d", static_cast<unsigned long>(code));
  return text;
}

Error errorFrom(std::string_view api, DWORD code) {
  ErrorKind kind = ErrorKind::kOther;
  // Only these six codes get a specific kind; every other code stays kOther.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_SERVICE_DOES_NOT_EXIST:
      kind = ErrorKind::kNotFound;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_SERVICE_EXISTS:
      kind = ErrorKind::kAlreadyExists;
      break;
    default:
      break;
  }
  return Error(std::string(api) + ": " + errorText(code), kind);
}

Error lastError(std::string_view api) { return errorFrom(api, GetLastError()); }

std::wstring extendedPath(std::wstring_view p) {
  // Paths that are already extended, and device paths, are left as they are.
  if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) return std::wstring(p);
  if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(p.substr(2));
  if (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) {
    std::wstring r = L"\\\\?\\" + std::wstring(p);
    for (auto& c : r)
      if (c == L'/') c = L'\\';
    return r;
  }
  // Relative and drive-relative paths cannot take the prefix, so they pass through unchanged.
  return std::wstring(p);
}

std::wstring longPath(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = p.is_absolute() ? p : std::filesystem::absolute(p, ec);
  // If making the path absolute fails, it is used as given.
  if (ec) abs = p;
  return extendedPath(abs.native());
}

Error pathError(std::string_view op, const std::filesystem::path& p, DWORD code) {
  // The kind comes from errorFrom, so a code is classified the same way with or without a path.
  return Error(format("%s %s: %s", op, toUtf8(p.native()), errorText(code)), errorFrom(op, code).kind());
}

}  // namespace corvel::win
