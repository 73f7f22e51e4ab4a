#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs/file.h"
#include "base/fs/file_identity_windows.h"
#include "base/fs/guarded_file.h"
#include "base/fs/held_folder_windows.h"
#include "base/fs/named_streams_windows.h"
#include "base/fs/path_grammar.h"
#include "base/win/nt_status.h"
#include "base/win/security.h"
#include "base/win/util.h"

#include <aclapi.h>
#include <winternl.h>

// In ntdll; declared by the kernel-mode headers only.
extern "C" NTSYSAPI BOOLEAN NTAPI RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                                                    SECURITY_INFORMATION required);

namespace corvel {

namespace fs = std::filesystem;

namespace {

// The stream of a quarantined copy that holds its original's security descriptor, and the
// most it may hold (a descriptor with the largest access list is under 200 KiB).
constexpr wchar_t kStoredSecurityStream[] = L":corvel.security:$DATA";
constexpr uint64_t kMaxStoredSecurity = 256 * 1024;

// The attributes a copy takes from its original; the others describe how the original is
// stored (compressed, sparse, a reparse point, offline...), not what it is.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Marks an open file for deletion; a read-only one is made writable for it first.
Status markForDeletion(HANDLE h, const fs::path& p) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info)) return ok();
  const DWORD code = GetLastError();
  FILE_BASIC_INFO basic{};
  if (code == ERROR_ACCESS_DENIED && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) & kCarriedAttributes;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) {
      if (SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info)) return ok();
      const DWORD again = GetLastError();
      FILE_BASIC_INFO back{};
      back.FileAttributes = basic.FileAttributes & kCarriedAttributes;
      (void)SetFileInformationByHandle(h, FileBasicInfo, &back, sizeof back);
      return fail(win::pathError("SetFileInformationByHandle", p, again));
    }
  }
  return fail(win::pathError("SetFileInformationByHandle", p, code));
}

// ---------------------------------------------------------------------------------------

class WinTargetFile final : public TargetFile {
 public:
  WinTargetFile(fs::path path, win::UniqueHandle folder, win::UniqueHandle h)
      : TargetFile(path), current_(std::move(path)), folder_(std::move(folder)), h_(std::move(h)) {}

  ~WinTargetFile() override {
    if (committed_ || !h_) return;
    // The very file that was created goes, under whatever name it has now.
    (void)markForDeletion(h_.get(), current_);
  }

  Status write(const uint8_t* data, size_t size) override {
    if (!h_) return fail(win::pathError("WriteFile", current_, ERROR_INVALID_HANDLE));
    return win::writeAll(h_.get(), current_, data, size);
  }

  Result<bool> folderOnFuse() override { return false; }

  Status commit() override {
    if (auto s = flush(); !s) return s;
    return close();
  }

  Status commitAs(const fs::path& name) override {
    const std::wstring& n = name.native();
    const fs::path to = joinName(current_.parent_path(), name);
    if (n.empty() || n == L"." || n == L".." || n.find_first_of(L"\\/:") != std::wstring::npos)
      return fail(
          Error(format("NtSetInformationFile %s to %s: not a file name", pathToUtf8(current_), pathToUtf8(to))));
    if (auto s = flush(); !s) return s;
    // Renamed through the open handle, the new name relative to the held folder.
    std::vector<BYTE> buf(sizeof(FILE_RENAME_INFORMATION) + n.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = folder_.get();
    info->FileNameLength = static_cast<ULONG>(n.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, n.data(), info->FileNameLength);
    IO_STATUS_BLOCK io{};
    const NTSTATUS st =
        NtSetInformationFile(h_.get(), &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
    if (!NT_SUCCESS(st)) {
      const DWORD code = win::win32ErrorOf(st);
      return fail(Error(
          format("NtSetInformationFile %s to %s: %s", pathToUtf8(current_), pathToUtf8(to), win::errorText(code)),
          win::errorFrom("NtSetInformationFile", code).kind()));
    }
    current_ = to;
    return close();
  }

  HANDLE handle() const { return h_.get(); }
  const fs::path& current() const { return current_; }

 private:
  Status flush() {
    if (!h_) return fail(win::pathError("FlushFileBuffers", current_, ERROR_INVALID_HANDLE));
    if (!FlushFileBuffers(h_.get())) return fail(win::pathError("FlushFileBuffers", current_, GetLastError()));
    return ok();
  }
  Status close() {
    HANDLE h = h_.release();
    committed_ = true;
    folder_.reset();
    if (!CloseHandle(h)) return fail(win::pathError("CloseHandle", current_, GetLastError()));
    return ok();
  }

  fs::path current_;
  win::UniqueHandle folder_;
  win::UniqueHandle h_;
  bool committed_ = false;
};

class WinSourceFile final : public SourceFile {
 public:
  WinSourceFile(fs::path path, const FileFacts& facts, win::UniqueHandle folder, win::UniqueHandle h,
                win::UniqueHandle reader, FILE_BASIC_INFO basic)
      : SourceFile(std::move(path), facts), folder_(std::move(folder)), h_(std::move(h)), reader_(std::move(reader)),
        basic_(basic) {}

  Result<size_t> read(uint8_t* buf, size_t size) override {
    HANDLE h = reader_ ? reader_.get() : h_.get();
    if (h == nullptr) return fail(win::pathError("ReadFile", path(), ERROR_INVALID_HANDLE));
    size_t done = 0;
    while (done < size) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, size_t{1} << 30));
      DWORD n = 0;
      if (!ReadFile(h, buf + done, want, &n, nullptr)) return fail(win::pathError("ReadFile", path(), GetLastError()));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  Result<bool> onFuse() override { return false; }

  IdentityCopy copyIdentityTo(TargetFile& target, AccessCarry access) override {
    IdentityCopy result;
    auto* to = dynamic_cast<WinTargetFile*>(&target);
    if (to == nullptr || to->handle() == nullptr || !h_) {
      result.streams = fail(Error(format("copy identity of %s to %s: the file is not open", pathToUtf8(path()),
                                         pathToUtf8(target.path()))));
      result.others = result.streams;
      return result;
    }
    std::optional<Error> other;
    const auto note = [&](Status s) {
      if (!s && !other) other = s.error();
    };
    auto streams = win::namedStreams(h_.get(), path());
    if (!streams) {
      result.streams = fail(streams.error());
      streams = std::vector<win::StreamEntry>{};
    }
    bool stored = false;
    std::erase_if(*streams, [&](const win::StreamEntry& s) {
      if (!winpath::equalsIgnoreCase(s.name, kStoredSecurityStream)) return false;
      stored = true;
      return true;
    });
    // Streams first: each is a new open of the target, checked against its access list,
    // which still grants the agent everything; times and attributes last, so that nothing
    // written afterwards changes them and read-only comes when the writing is done.
    if (auto s = copyStreams(*streams, *to); !s && result.streams) result.streams = s;
    if (access == AccessCarry::kStore) {
      if (stored)
        note(fail(Error(format("copy stream %s: a name of the quarantine's own, not carried",
                               pathToUtf8(fs::path(path().native() + kStoredSecurityStream))))));
      note(storeSecurity(*to));
    } else {
      note(applySecurity(stored, *to));
    }
    FILE_BASIC_INFO basic = basic_;
    basic.ChangeTime.QuadPart = 0;  // left to the file system
    basic.FileAttributes &= kCarriedAttributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(to->handle(), FileBasicInfo, &basic, sizeof basic))
      note(fail(win::pathError("SetFileInformationByHandle", to->current(), GetLastError())));
    if (other) result.others = fail(*other);
    return result;
  }

  Status remove() override {
    // The handle was opened with delete access and without delete sharing: what goes is
    // the very file that was read, whatever happened to its name meanwhile.
    if (!h_) return fail(win::pathError("SetFileInformationByHandle", path(), ERROR_INVALID_HANDLE));
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h_.get(), FileDispositionInfo, &info, sizeof info))
      return fail(win::pathError("SetFileInformationByHandle", path(), GetLastError()));
    // Marked: the file goes when the handles close. A failure reported now would make the
    // caller undo work whose source is going, so none is.
    reader_.reset();
    h_.reset();
    folder_.reset();
    return ok();
  }

 private:
  Status copyStreams(const std::vector<win::StreamEntry>& streams, WinTargetFile& to) {
    std::optional<Error> first;
    for (const win::StreamEntry& s : streams) {
      const fs::path from(path().native() + s.name);
      const fs::path dest(to.current().native() + s.name);
      if (auto st = win::copyStream(h_.get(), s.name, from, to.handle(), dest); !st && !first) first = st.error();
    }
    if (first) return fail(*first);
    return ok();
  }

  // kStore: the target keeps its own descriptor and holds this file's in a stream.
  Status storeSecurity(WinTargetFile& to) {
    auto sd = win::readDescriptor(h_.get(), path());
    if (!sd) return fail(sd.error());
    const DWORD size = GetSecurityDescriptorLength(sd->get());
    const fs::path dest(to.current().native() + kStoredSecurityStream);
    win::UniqueHandle out;
    const NTSTATUS st = win::ntOpen(to.handle(), kStoredSecurityStream, GENERIC_WRITE | SYNCHRONIZE, 0, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE, nullptr, out);
    if (!NT_SUCCESS(st)) return fail(win::ntStatusError("NtCreateFile", dest, st));
    return win::writeAll(out.get(), dest, static_cast<const uint8_t*>(sd->get()), size);
  }

  // kApply: the descriptor stored in this file's stream. Without one (a copy made where no
  // stream could be written) the target takes the access list its folder passes on, as a
  // file newly made there would: never the quarantined copy's own, which is for the system
  // alone.
  Status applySecurity(bool stored, WinTargetFile& to) {
    if (!stored) {
      ACL empty{};
      if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return fail(win::lastError("InitializeAcl"));
      const DWORD rc = SetSecurityInfo(to.handle(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &empty, nullptr);
      if (rc != ERROR_SUCCESS) return fail(win::pathError("SetSecurityInfo", to.current(), rc));
      return ok();
    }
    const fs::path from(path().native() + kStoredSecurityStream);
    win::UniqueHandle in;
    const NTSTATUS st = win::ntOpen(h_.get(), kStoredSecurityStream, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ,
                                    FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, in);
    if (!NT_SUCCESS(st)) return fail(win::ntStatusError("NtCreateFile", from, st));
    std::vector<uint8_t> data;
    if (auto s = win::readAll(in.get(), from, data, kMaxStoredSecurity); !s) return s;
    if (data.empty() ||
        !RtlValidRelativeSecurityDescriptor(data.data(), static_cast<ULONG>(data.size()),
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
      return fail(Error(format("read %s: not a security descriptor, the file keeps its own", pathToUtf8(from))));
    return win::applyDescriptor(data.data(), from, to.handle(), to.current());
  }

  win::UniqueHandle folder_;
  win::UniqueHandle h_;       // delete access, no write or delete sharing: the file itself
  win::UniqueHandle reader_;  // the content through a file-system filter, when it has one
  FILE_BASIC_INFO basic_;
};

}  // namespace

Result<std::unique_ptr<SourceFile>> SourceFile::open(const fs::path& path) {
  auto folder = win::walkToFolder(path);
  if (!folder) return fail(folder.error());
  if (winpath::namesStream(folder->name)) return fail(win::notRegular(path));
  win::UniqueHandle h;
  NTSTATUS st = win::ntOpen(folder->handle.get(), folder->name, GENERIC_READ | DELETE | READ_CONTROL | SYNCHRONIZE,
                            FILE_SHARE_READ, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SEQUENTIAL_ONLY, nullptr, h);
  if (st == win::kStatusFileIsADirectory) {
    // A directory, or a link to one: which, for the message.
    win::UniqueHandle probe;
    if (NT_SUCCESS(win::ntOpen(folder->handle.get(), folder->name, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                               FILE_OPEN_REPARSE_POINT, nullptr, probe))) {
      auto tag = win::attributeTag(probe.get(), path);
      if (tag && (tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && win::isLinkTag(tag->ReparseTag))
        return fail(win::symbolicLink(path));
    }
    return fail(win::notRegular(path));
  }
  if (!NT_SUCCESS(st)) return fail(win::ntStatusError("NtCreateFile", path, st));
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(win::notRegular(path));
  auto tag = win::attributeTag(h.get(), path);
  if (!tag) return fail(tag.error());
  if (tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(win::notRegular(path));
  win::UniqueHandle reader;
  if (tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (win::isLinkTag(tag->ReparseTag)) return fail(win::symbolicLink(path));
    // Another kind of reparse point (deduplicated, a cloud placeholder): its content comes
    // through the filter that owns it, which the open above bypassed. The first handle
    // holds the name (no delete sharing), so this opens the same file.
    st = win::ntOpen(folder->handle.get(), folder->name, GENERIC_READ | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
                     nullptr, reader);
    if (!NT_SUCCESS(st)) return fail(win::ntStatusError("NtCreateFile", path, st));
    if (GetFileType(reader.get()) != FILE_TYPE_DISK) return fail(win::notRegular(path));
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
    return fail(win::pathError("GetFileInformationByHandleEx", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return fail(win::pathError("GetFileInformationByHandle", path, GetLastError()));
  return std::unique_ptr<SourceFile>(new WinSourceFile(path, win::factsFrom(info, basic), std::move(folder->handle),
                                                       std::move(h), std::move(reader), basic));
}

Result<std::unique_ptr<TargetFile>> TargetFile::create(const fs::path& path, unsigned /*perms*/) {
  auto folder = win::walkToFolder(path);
  if (!folder) return fail(folder.error());
  if (winpath::namesStream(folder->name)) return fail(win::notRegular(path));
  auto sd = win::ownerOnlyDescriptor();
  if (!sd) return fail(sd.error());
  win::UniqueHandle h;
  const NTSTATUS st = win::ntOpen(folder->handle.get(), folder->name,
                                  GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES |
                                      FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                                  FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                                  sd->get(), h);
  if (!NT_SUCCESS(st)) return fail(win::ntStatusError("NtCreateFile", path, st));
  auto file = std::make_unique<WinTargetFile>(path, std::move(folder->handle), std::move(h));
  // Set once more through the handle, for file systems that take no descriptor at creation;
  // nothing is written yet, and a failure removes the file.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted) || !present || dacl == nullptr)
    return fail(win::lastError("GetSecurityDescriptorDacl"));
  const DWORD rc = SetSecurityInfo(file->handle(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                   nullptr);
  if (rc != ERROR_SUCCESS) return fail(win::pathError("SetSecurityInfo", path, rc));
  return std::unique_ptr<TargetFile>(std::move(file));
}

Status removeExistingFile(const fs::path& path) {
  auto folder = win::walkToFolder(path);
  if (!folder) return fail(folder.error());
  // The name itself goes, a link there included; held while it is marked, so a read-only
  // file can be made writable for it without anything else taking its place.
  win::UniqueHandle h;
  const NTSTATUS st = win::ntOpen(folder->handle.get(), folder->name,
                                  DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, h);
  if (st == win::kStatusFileIsADirectory) return fail(win::notRegular(path));
  if (!NT_SUCCESS(st)) return fail(win::ntStatusError("NtCreateFile", path, st));
  return markForDeletion(h.get(), path);
}

}  // namespace corvel
