/*
 * Checks on Windows that createConfig makes the nested folders and a file with the given text,
 * whose access list is protected from inheritance and holds exactly two entries, granting full
 * access to local system and to administrators. A second createConfig on the same path must fail
 * with kAlreadyExists and leave the content as it was.
 */
#include "base/win/util.h"  // before aclapi.h, which needs <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "installer/config_file.h"
#include "support/test_util.h"

namespace corvel::installer {
namespace {

// True when ntdll.dll exports wine_get_version.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(CreateConfigWindows, ProtectedAccessListForSystemAndAdministrators) {
  testing::TempDir dir;
  const auto path = dir.path() / L"Palvenor" / L"Ternyx" / L"corvel.json";
  ASSERT_TRUE(createConfig(path, "{}\n"));
  EXPECT_EQ(*readFile(path), "{}\n");
  auto state = inspectConfig(path);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, ConfigState::kPresent);

  PSECURITY_DESCRIPTOR raw = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(win::longPath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The descriptor is owned here so it is freed at scope end; dacl points inside it, so it must
  // outlive the loop below.
  win::LocalPtr<void> sd(raw);
  bool systemFull = false;
  bool adminsFull = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Deny entries and other entry types are skipped; only allow entries can grant the full access
    // looked for.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // Full access means every FILE_ALL_ACCESS bit is set; extra bits in the mask do not matter.
    const bool full = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    if (IsWellKnownSid(&allowed->SidStart, WinLocalSystemSid) && full) systemFull = true;
    if (IsWellKnownSid(&allowed->SidStart, WinBuiltinAdministratorsSid) && full) adminsFull = true;
  }
  // Wine keeps no access lists of its own: it reports one made from the Unix mode bits.
  if (!underWine()) {
    EXPECT_TRUE(systemFull);
    EXPECT_TRUE(adminsFull);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    // With both grants found, a count of two means no other entry exists.
    EXPECT_EQ(dacl->AceCount, 2);
  }

  auto again = createConfig(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kAlreadyExists);
  EXPECT_EQ(*readFile(path), "{}\n");
}

}  // namespace
}  // namespace corvel::installer
