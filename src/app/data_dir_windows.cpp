#include <vector>

#include "base/fs/file.h"
#include "base/format.h"
#include "base/win/owner.h"
#include "base/win/util.h"
#include "app/data_dir.h"

#include <aclapi.h>
#include <sddl.h>

namespace corvel::app {

namespace {

// SYSTEM and Administrators full control, inherited by files and folders inside; "P"
// protects the list from entries inherited from above (ProgramData lets users create).
constexpr wchar_t kDataDirectorySddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::filesystem::path absolutePath(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = p.is_absolute() ? p : std::filesystem::absolute(p, ec);
  return ec ? p : abs;
}

// The protected access list of kDataDirectorySddl, for CreateDirectoryW.
class DataDirectoryAcl {
 public:
  static Result<DataDirectoryAcl> make() {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataDirectorySddl, SDDL_REVISION_1, &raw, nullptr))
      return fail(win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
    DataDirectoryAcl acl(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(acl.sd_.get(), &present, &acl.dacl_, &defaulted) || !present || acl.dacl_ == nullptr)
      return fail(win::lastError("GetSecurityDescriptorDacl"));
    return acl;
  }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }
  PACL dacl() const { return dacl_; }

 private:
  explicit DataDirectoryAcl(PSECURITY_DESCRIPTOR sd) : sd_(sd), sa_{sizeof(SECURITY_ATTRIBUTES), sd, FALSE} {}
  win::LocalPtr<void> sd_;
  SECURITY_ATTRIBUTES sa_;
  PACL dacl_ = nullptr;
};

// Checks an existing folder of the data directory and seals it again: it must be a folder
// itself, not a link or junction (never followed), owned by SYSTEM, Administrators or the
// account the agent runs as (any other owner can change its access list at will); then its
// access list is set to the protected one, so that whatever it inherited or was given
// before (ProgramData lets users create) no longer applies.
Status sealExisting(const std::filesystem::path& dir, DataDirectoryAcl& acl) {
  win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(dir).c_str(), READ_CONTROL | WRITE_DAC,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
  if (!h) return fail(win::pathError("CreateFileW", dir, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return fail(win::pathError("GetFileInformationByHandle", dir, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(format("data directory %s is a link or junction", pathToUtf8(dir)));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(format("mkdir %s: not a directory", pathToUtf8(dir)));
  auto owner = win::untrustedOwner(h.get(), dir);
  if (!owner) return fail(owner.error());
  if (!owner->empty())
    return fail(format("data directory %s is owned by %s, not by SYSTEM, Administrators or the agent's account",
                       pathToUtf8(dir), *owner));
  const DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl.dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(win::pathError("SetSecurityInfo", dir, rc));
  return ok();
}

// Creates the folder with the protected access list, or seals the one that is already
// there (made by someone else in the meantime, too).
Status makeSealed(const std::filesystem::path& dir, DataDirectoryAcl& acl) {
  if (CreateDirectoryW(win::longPath(dir).c_str(), acl.attributes())) return ok();
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return sealExisting(dir, acl);
  return fail(win::pathError("CreateDirectoryW", dir, err));
}

}  // namespace

std::filesystem::path defaultDataDirectory() {
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(L"CORVEL_DATA_DIR", buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;  // not set, or empty
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(n);  // n is the size needed, with the terminator
  }
  return std::filesystem::path(L"C:\\ProgramData\\Palvenor\\Ternyx\\Corvel");
}

Status makeDataDirectory(const std::filesystem::path& dir) {
  const std::filesystem::path abs = absolutePath(dir);
  auto acl = DataDirectoryAcl::make();
  if (!acl) return fail(acl.error());

  const DWORD attrs = GetFileAttributesW(win::longPath(abs).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return sealExisting(abs, *acl);
  if (const DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
    return fail(win::pathError("GetFileAttributesW", abs, err));

  // The folders above that do not exist yet are the agent's too (C:\ProgramData\Palvenor
  // and Ternyx on a fresh host): they get the same protected list, from the top down.
  std::vector<std::filesystem::path> missing;
  for (auto p = abs.parent_path(); p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
    if (GetFileAttributesW(win::longPath(p).c_str()) != INVALID_FILE_ATTRIBUTES) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (auto s = makeSealed(*it, *acl); !s) return s;
  return makeSealed(abs, *acl);
}

Status makeDataSubdirectory(const std::filesystem::path& dir) {
  const std::filesystem::path abs = absolutePath(dir);
  // A new folder inherits the data directory's protected list.
  if (CreateDirectoryW(win::longPath(abs).c_str(), nullptr)) return ok();
  const DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return fail(win::pathError("CreateDirectoryW", abs, err));
  auto acl = DataDirectoryAcl::make();
  if (!acl) return fail(acl.error());
  return sealExisting(abs, *acl);
}

}  // namespace corvel::app
