/*
 * Windows tests of the data directory: the protected access list it gets, paths past MAX_PATH,
 * refusal of junctions in place of the directory or its subfolders, and the sealing of directories
 * that existed before the agent. makeJunction fills a mount-point reparse buffer by hand and
 * applies it with FSCTL_SET_REPARSE_POINT, so a test can put a link where the agent expects a
 * folder; where that fails, the junction test is skipped. underWine skips the access-list checks
 * that need the real Windows security model.
 */
#include "base/win/util.h"  // before aclapi.h, which needs <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "app/data_dir.h"
#include "support/test_util.h"

namespace corvel::app {
namespace {

// Wine's ntdll exports wine_get_version and Windows' ntdll does not, so the lookup tells the two
// apart.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(MakeDataDirectoryWindows, ProtectedAccessListAndLongPaths) {
  testing::TempDir tmp;
  // Past MAX_PATH: every call must use the \\?\ form.
  std::filesystem::path dir = tmp.path();
  // Six components of 50 characters plus Corvel add more than 300 characters to the temp path,
  // past MAX_PATH (260).
  for (int i = 0; i < 6; ++i) dir /= std::wstring(50, static_cast<wchar_t>(L'a' + i));
  dir /= L"Corvel";
  ASSERT_GT(dir.native().size(), static_cast<size_t>(MAX_PATH));
  ASSERT_TRUE(makeDataDirectory(dir));
  ASSERT_TRUE(makeDataSubdirectory(dir / L"Quarantine"));
  ASSERT_TRUE(writeFileAtomic(dir / L"Quarantine" / L"f.bin", "data", 0600));
  EXPECT_TRUE(makeDataDirectory(dir)) << "the agent's own directory passes the owner check";

  PSECURITY_DESCRIPTOR raw = nullptr;
  PACL dacl = nullptr;
  // The security is read through the extended form of the path, because the path is longer than
  // MAX_PATH.
  ASSERT_EQ(GetNamedSecurityInfoW(win::extendedPath(dir.native()).c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  win::LocalPtr<void> sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The control bits show whether the list is protected from inheriting the parent's entries.
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.get(), &control, &revision));

  // SYSTEM has full control, inherited by what is inside.
  bool systemFull = false;
  // If dacl is null there are no entries to check, so systemFull stays false and the test fails.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Only access-allowed entries are read; entries of other types have a different layout and are
    // skipped.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The entry must be for SYSTEM, grant every bit of FILE_ALL_ACCESS and pass to files or
    // subfolders; either inherit flag is enough.
    if (IsWellKnownSid(&allowed->SidStart, WinLocalSystemSid) && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
        (allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0)
      systemFull = true;
  }
  EXPECT_TRUE(systemFull);
  // Wine keeps no access lists of its own: it reports one made from the Unix mode bits.
  if (!underWine()) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    // Exactly two entries, and one of them is the SYSTEM entry found above.
    EXPECT_EQ(dacl->AceCount, 2);
  }
}

// A mount-point reparse point (junction) at `link` to `target`; false where the platform
// cannot make one.
bool makeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  // A junction is an empty directory that then gets a reparse point; if the name is already taken,
  // the helper fails.
  if (!CreateDirectoryW(win::longPath(link).c_str(), nullptr)) return false;
  // BACKUP_SEMANTICS lets CreateFileW open a directory, and OPEN_REPARSE_POINT opens the directory
  // itself; write access is needed to set the reparse data.
  win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  // Both names are stored with their terminating null. Example: a substitute of 20 characters and
  // a print name of 16 take (21 + 17) * 2 = 76 bytes.
  const size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // Ahead of the names come 8 bytes of header (tag, data length, reserved) and 8 bytes of name
  // offsets and lengths, so 76 name bytes make a buffer of 92 bytes.
  std::vector<BYTE> buf(8 + 8 + pathBytes);
  // Writes the low 16 bits of v at byte offset `at`, in the machine's byte order.
  auto put16 = [&](size_t at, size_t v) {
    const uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(buf.data() + at, &x, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  // The data length counts everything after the 8-byte header: the 8 bytes of offsets and lengths
  // plus the names, 84 in the example.
  put16(4, 8 + pathBytes);                                       // ReparseDataLength
  put16(8, 0);                                                   // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));                // SubstituteNameLength
  // Offsets count from the start of the names, so the print name begins right after the
  // substitute's null; the lengths leave the nulls out.
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));          // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));                     // PrintNameLength
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                       &returned, nullptr))
    return false;
  // The attribute check confirms that the call really turned the directory into a reparse point.
  const DWORD attrs = GetFileAttributesW(win::longPath(link).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(MakeDataDirectoryWindows, AJunctionIsNeverTakenForTheDirectoryOrItsFolders) {
  testing::TempDir tmp;
  const std::filesystem::path elsewhere = tmp.path() / L"elsewhere";
  ASSERT_TRUE(makeDataDirectory(elsewhere));
  // Without junction support the test is skipped rather than failed.
  if (!makeJunction(tmp.path() / L"Corvel", elsewhere)) GTEST_SKIP() << "no junctions on this platform";

  // The junction points at a valid directory the agent made, yet it is refused, and the message
  // gives the absolute path.
  auto s = makeDataDirectory(tmp.path() / L"Corvel");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "data directory " + pathToUtf8(std::filesystem::absolute(tmp.path() / L"Corvel")) + " is a link or junction");

  const std::filesystem::path dir = tmp.path() / L"Data";
  ASSERT_TRUE(makeDataDirectory(dir));
  // A junction in a subfolder's place is refused too, even inside an accepted data directory.
  ASSERT_TRUE(makeJunction(dir / L"Firewall", elsewhere));
  s = makeDataSubdirectory(dir / L"Firewall");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("is a link or junction"), std::string::npos) << s.error().message();
}

TEST(MakeDataDirectoryWindows, AnExistingDirectoryAndMissingParentsAreSealed) {
  testing::TempDir tmp;
  // Made before the agent with whatever list it inherited: accepted (its owner is this
  // account), sealed again, and so are the folders the agent makes above a new one.
  ASSERT_TRUE(CreateDirectoryW(win::longPath(tmp.path() / L"pre").c_str(), nullptr));
  EXPECT_TRUE(makeDataDirectory(tmp.path() / L"pre"));
  EXPECT_TRUE(makeDataSubdirectory(tmp.path() / L"pre" / L"Quarantine"));
  EXPECT_TRUE(makeDataSubdirectory(tmp.path() / L"pre" / L"Quarantine")) << "an existing subfolder is sealed again";
  // Three missing levels are created in a single call.
  ASSERT_TRUE(makeDataDirectory(tmp.path() / L"Palvenor" / L"Ternyx" / L"Corvel"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / L"Palvenor" / L"Ternyx" / L"Corvel"));

  // A file where the directory should be is refused, not replaced.
  ASSERT_TRUE(writeFileAtomic(tmp.path() / L"file", "x", 0600));
  // The error text must say that the path is not a directory.
  auto s = makeDataDirectory(tmp.path() / L"file");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("not a directory"), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace corvel::app
