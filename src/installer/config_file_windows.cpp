/*
 * Checks and creates the configuration file on Windows. inspectConfig reads the path's attributes
 * and owner. createConfig makes the folders and checks the folder's owner, then builds a security
 * descriptor from kConfigSddl and creates the file under it with CREATE_NEW. It then writes,
 * flushes and closes the file, and deletes it when any of these steps fails.
 */
#include <vector>

#include "base/fs/file.h"
#include "base/format.h"
#include "base/win/owner.h"
#include "base/win/util.h"
#include "installer/config_file.h"

#include <sddl.h>

namespace corvel::installer {

namespace {

// SYSTEM and Administrators full control; "P" keeps out whatever the folder would hand down.
constexpr wchar_t kConfigSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

Status writeAll(HANDLE h, std::string_view data, const std::filesystem::path& p) {
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so the text goes in pieces of at most 1 GiB (1u << 30); a
    // short write leaves the rest for the next pass.
    const DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(win::pathError("write", p, GetLastError()));
    data.remove_prefix(written);
  }
  return ok();
}

}  // namespace

Result<ConfigState> inspectConfig(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(win::longPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return ConfigState::kMissing;
    return fail(win::pathError("GetFileAttributesW", path, err));
  }
  // Folders, reparse points (links and junctions) and devices are all refused rather than read
  // through.
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return fail(format("configuration %s is not a regular file", pathToUtf8(path)));
  auto owner = win::untrustedOwner(path);
  if (!owner) return fail(owner.error());
  // An empty result means the owner passed; otherwise the result is the owner text that the error
  // shows.
  if (!owner->empty())
    return fail(format("configuration %s is owned by %s, not by the system", pathToUtf8(path), *owner));
  return ConfigState::kPresent;
}

Status createConfig(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto s = createDirectories(dir, 0755); !s) return s;
    auto owner = win::untrustedOwner(dir);
    if (!owner) return fail(owner.error());
    if (!owner->empty())
      return fail(format("folder %s is owned by %s, not by the system", pathToUtf8(dir), *owner));
  }

  PSECURITY_DESCRIPTOR rawSd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kConfigSddl, SDDL_REVISION_1, &rawSd, nullptr))
    return fail(win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  win::LocalPtr<void> sd(rawSd);
  // bInheritHandle is FALSE, so child processes do not get the handle.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  // CREATE_NEW never opens an existing file, nor follows a link at the name; the access list
  // is the file's from its first moment.
  win::UniqueHandle h = win::adopt(
      CreateFileW(win::longPath(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::pathError("open", path, GetLastError()));

  Status s = writeAll(h.get(), text, path);
  if (s && !FlushFileBuffers(h.get())) s = fail(win::pathError("sync", path, GetLastError()));
  // The handle is closed before any delete, because a file opened with share mode 0 cannot be
  // deleted while it is open. A close failure counts only when nothing failed before it.
  const bool closed = CloseHandle(h.release()) != 0;
  if (s && !closed) s = fail(win::pathError("close", path, GetLastError()));
  if (!s) DeleteFileW(win::longPath(path).c_str());
  return s;
}

}  // namespace corvel::installer
