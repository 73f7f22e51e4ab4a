#include "base/win_util.h"  // before aclapi.h, which needs <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "app/data_dir.h"
#include "test_util.h"

namespace corvel::app {
namespace {

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(MakeDataDirectoryWindows, ProtectedAccessListAndLongPaths) {
  testing::TempDir tmp;
  // Past MAX_PATH: every call must use the \\?\ form.
  std::filesystem::path dir = tmp.path();
  for (int i = 0; i < 6; ++i) dir /= std::wstring(50, static_cast<wchar_t>(L'a' + i));
  dir /= L"Corvel";
  ASSERT_GT(dir.native().size(), static_cast<size_t>(MAX_PATH));
  ASSERT_TRUE(makeDataDirectory(dir));
  ASSERT_TRUE(makeDataSubdirectory(dir / L"Quarantine"));
  ASSERT_TRUE(writeFileAtomic(dir / L"Quarantine" / L"f.bin", "data", 0600));
  EXPECT_TRUE(makeDataDirectory(dir)) << "the agent's own directory passes the owner check";

  PSECURITY_DESCRIPTOR raw = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(win::extendedPath(dir.native()).c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  win::LocalPtr<void> sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));

  // SYSTEM has full control, inherited by what is inside.
  bool systemFull = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (IsWellKnownSid(&allowed->SidStart, WinLocalSystemSid) && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
        (allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0)
      systemFull = true;
  }
  EXPECT_TRUE(systemFull);
  // Wine keeps no access lists of its own: it reports one made from the Unix mode bits.
  if (!underWine()) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_EQ(dacl->AceCount, 2);
  }
}

}  // namespace
}  // namespace corvel::app
