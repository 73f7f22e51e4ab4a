// How the Windows build finds the program of a prepared command.
#include "containment/cli_windows.h"

#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/win/util.h"
#include "containment/cli.h"

namespace corvel::containment {

namespace {

// Only s is lowered, and only ASCII A-Z, so the suffix must be given in lower case; e.g. "RUN.EXE"
// matches ".exe".
bool endsWithNoCase(std::wstring_view s, std::wstring_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    wchar_t c = s[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool isStartable(std::wstring_view path) { return endsWithNoCase(path, L".exe") || endsWithNoCase(path, L".com"); }

Result<std::wstring> systemDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small, the call returns the size it needs including the terminating
    // null, so the loop grows to that and asks again. A return below the buffer size is the length
    // without the null.
    const UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return fail(win::lastError("GetSystemDirectoryW"));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

// The variable's value; empty when it is not set.
std::wstring environmentVariable(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    // Zero covers an unset variable, an empty value and a failed call, and all three give empty
    // text, which callers read as an empty list.
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> out;
  size_t start = 0;
  // Using <= also processes the piece after a trailing ';'. For example, a;;"b c"; yields "a" and
  // "b c", and the empty pieces are dropped.
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = list.substr(start, end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

bool isRegularFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  // Anything that exists and is not a directory counts, and a missing path gives
  // INVALID_FILE_ATTRIBUTES.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Result<std::wstring> resolveProgramPath(std::string_view program) {
  const std::string lower = toLowerAscii(program);
  if (lower == "cmd" || lower == "cmd.exe" || lower == "powershell" || lower == "powershell.exe") {
    Result<std::wstring> sys = systemDirectory();
    if (!sys) return sys;
    // Of the four accepted names, only the cmd ones start with "cmd".
    if (lower.starts_with("cmd")) return *sys + L"\\cmd.exe";
    return *sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  }
  const std::wstring name = win::toWide(program);
  if (name.empty()) return fail("start: empty program name", ErrorKind::kNotFound);
  // A backslash, slash or drive colon marks a path. A path is not searched, but it must still end
  // in .exe or .com.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (!isStartable(name)) return fail(format("start %s: not an .exe or .com file", program));
    return name;
  }

  std::vector<std::wstring> extensions;
  // A name with a dot is tried as given, through one empty extension, and the startable check
  // below then rejects names such as "tool.bat".
  if (name.find(L'.') != std::wstring::npos) {
    extensions.emplace_back();
  } else {
    for (const std::wstring& e : splitList(environmentVariable(L"PATHEXT")))
      if (isStartable(e) && e.size() == 4) extensions.push_back(e);
    if (extensions.empty()) extensions = {L".com", L".exe"};
  }
  for (const std::wstring& dir : splitList(environmentVariable(L"PATH"))) {
    // A relative entry ("." and the like) would search the working directory.
    if (!std::filesystem::path(dir).is_absolute()) continue;
    // splitList drops empty entries, so back() is valid here, and a directory that already ends in
    // a separator gets no second one.
    const bool separated = dir.back() == L'\\' || dir.back() == L'/';
    for (const std::wstring& ext : extensions) {
      std::wstring candidate = dir + (separated ? L"" : L"\\") + name + ext;
      if (isStartable(candidate) && isRegularFile(candidate)) return candidate;
    }
  }
  return fail(format("start %s: executable file not found in PATH", program), ErrorKind::kNotFound);
}

Result<std::string> programPath(std::string_view program) {
  auto path = resolveProgramPath(program);
  if (!path) return fail(path.error());
  // The wide path is converted back to UTF-8 for the platform-neutral caller.
  return win::toUtf8(*path);
}

}  // namespace corvel::containment
