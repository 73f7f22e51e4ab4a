// A stand-in for powershell.exe (or any other tool) in tests of the Windows agent.
//
//   CORVEL_FAKE_PS_LOG            file to which the raw command line (GetCommandLineW, as
//                                 UTF-8) is appended, followed by "\n"
//   CORVEL_FAKE_PS_STDERR         text written to standard error
//   CORVEL_FAKE_PS_STDERR_REPEAT  how many times that text is written (default 1)
//   CORVEL_FAKE_PS_EXIT           exit status (default 0)
//   CORVEL_FAKE_PS_CONTROL        file read at every run when it exists: its first line is
//                                 the exit status, the rest (after the line's "\n") the
//                                 standard-error text; it overrides the two variables above,
//                                 so a running agent's stand-in can be told what to answer
//                                 next
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string toUtf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

bool env(const wchar_t* name, std::wstring& value) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, sizeof buf / sizeof buf[0]);
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return false;
  value.assign(buf, n);
  return true;
}

bool readWhole(const std::wstring& path, std::string& out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return true;
}

void writeAll(HANDLE h, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) return;
    done += n;
  }
}

}  // namespace

int main() {
  std::wstring value;
  if (env(L"CORVEL_FAKE_PS_LOG", value)) {
    HANDLE log = CreateFileW(value.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
      writeAll(log, toUtf8(GetCommandLineW()) + "\n");
      CloseHandle(log);
    }
  }

  std::string text;
  int status = 0;
  long repeat = 1;
  if (env(L"CORVEL_FAKE_PS_STDERR", value)) text = toUtf8(value.c_str());
  if (env(L"CORVEL_FAKE_PS_EXIT", value)) status = _wtoi(value.c_str());
  if (env(L"CORVEL_FAKE_PS_STDERR_REPEAT", value)) repeat = _wtol(value.c_str());
  std::string control;
  if (env(L"CORVEL_FAKE_PS_CONTROL", value) && readWhole(value, control)) {
    const size_t eol = control.find('\n');
    status = std::atoi(control.substr(0, eol).c_str());
    text = eol == std::string::npos ? std::string() : control.substr(eol + 1);
    repeat = 1;
  }

  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && repeat > 0) {
    std::string all;
    all.reserve(text.size() * static_cast<size_t>(repeat));
    for (long i = 0; i < repeat; ++i) all += text;
    writeAll(err, all);
  }
  return status;
}
