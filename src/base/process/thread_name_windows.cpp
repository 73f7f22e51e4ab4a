/*
 * Names the calling thread through SetThreadDescription and reads it back through
 * GetThreadDescription, both looked up in kernel32 at run time; where a function is missing,
 * setting does nothing and reading yields an empty name.
 */
#include "base/process/thread_name.h"

#include "base/win/util.h"

namespace corvel {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Kernel32 is always loaded; the functions are looked up because older systems lack them.
template <class F>
F kernelFunction(const char* name) {
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  if (k == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(k, name)));
}

}  // namespace

void setCurrentThreadName(std::string_view name) {
  // The function-local static does the lookup once, on the first call, and every thread reuses its
  // result.
  static const auto set = kernelFunction<SetDescription>("SetThreadDescription");
  if (set == nullptr) return;
  (void)set(GetCurrentThread(), win::toWide(name).c_str());
}

std::string currentThreadName() {
  static const auto get = kernelFunction<GetDescription>("GetThreadDescription");
  if (get == nullptr) return {};
  PWSTR text = nullptr;
  if (FAILED(get(GetCurrentThread(), &text)) || text == nullptr) return {};
  win::LocalPtr<wchar_t> owned(text);
  return win::toUtf8(text);
}

}  // namespace corvel
