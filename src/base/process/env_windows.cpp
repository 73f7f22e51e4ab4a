#include "base/process/env.h"
#include "base/win/util.h"

namespace corvel {

std::optional<std::string> getEnv(const char* name) {
  const std::wstring wname = win::toWide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;  // not set, or empty
    if (n < buf.size()) {
      buf.resize(n);
      return win::toUtf8(buf);
    }
    buf.resize(n);  // n is the size needed, with the terminator
  }
}

}  // namespace corvel
