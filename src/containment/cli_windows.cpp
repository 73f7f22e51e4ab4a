// The process runner on Windows: CreateProcessW with the command line built by the
// splitting rules, standard error through a pipe, standard input and output on NUL.
#include "containment/cli_windows.h"

#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/win_util.h"
#include "containment/cli.h"
#include "base/cmdline.h"

namespace corvel {

namespace containment {

namespace {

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
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Result<std::wstring> resolveProgramPath(std::string_view program) {
  const std::string lower = toLowerAscii(program);
  if (lower == "cmd" || lower == "cmd.exe" || lower == "powershell" || lower == "powershell.exe") {
    Result<std::wstring> sys = systemDirectory();
    if (!sys) return sys;
    if (lower.starts_with("cmd")) return *sys + L"\\cmd.exe";
    return *sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  }
  const std::wstring name = win::toWide(program);
  if (name.empty()) return fail("start: empty program name", ErrorKind::kNotFound);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (!isStartable(name)) return fail(format("start %s: not an .exe or .com file", program));
    return name;
  }

  std::vector<std::wstring> extensions;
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
    const bool separated = dir.back() == L'\\' || dir.back() == L'/';
    for (const std::wstring& ext : extensions) {
      std::wstring candidate = dir + (separated ? L"" : L"\\") + name + ext;
      if (isStartable(candidate) && isRegularFile(candidate)) return candidate;
    }
  }
  return fail(format("start %s: executable file not found in PATH", program), ErrorKind::kNotFound);
}

}  // namespace containment

namespace {

// CreateProcessW takes at most 32767 characters, the terminating NUL included.
constexpr size_t kMaxCommandLine = 32766;

// A process-thread attribute list, deleted at scope exit.
class AttributeList {
 public:
  static Result<std::unique_ptr<AttributeList>> create(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return fail(win::lastError("InitializeProcThreadAttributeList"));
    auto list = std::unique_ptr<AttributeList>(new AttributeList(size));
    if (!InitializeProcThreadAttributeList(list->get(), count, 0, &size))
      return fail(win::lastError("InitializeProcThreadAttributeList"));
    list->ready_ = true;
    return list;
  }
  ~AttributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }

 private:
  explicit AttributeList(SIZE_T size) : buf_(size / sizeof(void*) + 1) {}
  std::vector<void*> buf_;  // pointer-aligned storage
  bool ready_ = false;
};

}  // namespace

TextOutcome containment::runProcess(const PreparedCommand& cmd) {
  TextOutcome result;
  for (const std::string& a : cmd.args) {
    // The command line is a C string: the value would reach the child cut short.
    if (a.find('\0') != std::string::npos) {
      result.err = Error(format("start %s: an argument holds a NUL character", cmd.program));
      return result;
    }
  }
  Result<std::wstring> app = containment::resolveProgramPath(cmd.program);
  if (!app) {
    result.err = app.error();
    return result;
  }
  std::vector<std::string> words;
  words.reserve(cmd.args.size() + 1);
  words.push_back(cmd.program);
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  std::wstring commandLine = win::toWide(containment::buildWindowsCommandLine(words));
  if (commandLine.size() > kMaxCommandLine) {
    result.err = Error(format("CreateProcessW %s: the command line is longer than 32767 characters", cmd.program));
    return result;
  }

  // The pipe's write end and the NUL handles are inheritable, but the child receives only
  // them: the attribute list names the handles it inherits.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inheritable, 0)) {
    result.err = win::lastError("CreatePipe");
    return result;
  }
  win::UniqueHandle readEnd(r);
  win::UniqueHandle writeEnd(w);
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
    result.err = win::lastError("SetHandleInformation");
    return result;
  }
  win::UniqueHandle nulIn = win::adopt(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nulIn) {
    result.err = win::lastError("CreateFileW NUL");
    return result;
  }
  win::UniqueHandle nulOut = win::adopt(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nulOut) {
    result.err = win::lastError("CreateFileW NUL");
    return result;
  }

  auto attributes = AttributeList::create(1);
  if (!attributes) {
    result.err = attributes.error();
    return result;
  }
  HANDLE inherited[] = {nulIn.get(), nulOut.get(), writeEnd.get()};
  if (!UpdateProcThreadAttribute((*attributes)->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    result.err = win::lastError("UpdateProcThreadAttribute");
    return result;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = nulOut.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = (*attributes)->get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    const DWORD code = GetLastError();
    const Error e = win::errorFrom("CreateProcessW", code);
    result.err = Error(format("CreateProcessW %s: %s", cmd.program, win::errorText(code)), e.kind());
    return result;
  }
  win::UniqueHandle process(pi.hProcess);
  win::UniqueHandle thread(pi.hThread);
  thread.reset();
  // Only the child holds the write end now: the reads end when it (and whatever it left
  // running with its standard error) is gone.
  writeEnd.reset();
  nulIn.reset();
  nulOut.reset();

  std::optional<Error> readErr;
  bool outOfMemory = false;
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_BROKEN_PIPE) readErr = win::errorFrom("ReadFile", code);
      break;
    }
    if (outOfMemory) continue;
    try {
      result.text.append(buf.data(), n);
    } catch (const std::bad_alloc&) {
      // The rest is still read, so that the child never blocks on a full pipe.
      outOfMemory = true;
    }
  }
  // A child still writing after a failed read gets a broken pipe instead of blocking.
  readEnd.reset();
  if (outOfMemory && !readErr) readErr = Error("ReadFile: out of memory for standard error");

  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    result.err = win::lastError("WaitForSingleObject");
    return result;
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.get(), &exitCode)) {
    result.err = win::lastError("GetExitCodeProcess");
    return result;
  }
  if (exitCode != 0)
    result.err = Error(format("exit status %d", static_cast<unsigned long>(exitCode)));
  else if (readErr)
    result.err = std::move(readErr);
  return result;
}

}  // namespace corvel
