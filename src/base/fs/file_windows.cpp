/*
 * Windows implementation of file.h on Win32 handles owned by win::UniqueHandle, with every path
 * passed to Win32 first put through longPath. Reads and writes ask for at most 1 GiB per call,
 * since the Win32 counts are 32-bit DWORDs. Share modes set what other processes may do while a
 * file is open: readFile and HeldFile let them only read, ExclusiveFile lets them do nothing or
 * only read, and AppendFile and InputFile let them read, write and delete. writeFileAtomic creates
 * a unique temporary, fills, flushes and closes it, then moves it over the target with
 * write-through. Permission arguments are ignored.
 */
#include <atomic>
#include <optional>

#include "base/fs/file.h"
#include "base/format.h"
#include "base/win/util.h"

namespace corvel {

namespace {

using win::longPath;

Status writeAll(HANDLE h, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    // Each call asks for at most 1 GiB (1 << 30 bytes): 3 GiB takes at least three calls.
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(win::pathError("write", p, GetLastError()));
    // written says how far the call got, and the next call starts there.
    data.remove_prefix(written);
  }
  return ok();
}

class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(win::UniqueHandle h, fs::path path, uint64_t size)
      : h_(std::move(h)), path_(std::move(path)), size_(size) {}
  Status write(std::string_view data) override {
    DWORD written = 0;
    // One WriteFile for the whole record; size_ grows by what it wrote, and writeAll finishes a
    // short write.
    if (!WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
      return fail(win::pathError("write", path_, GetLastError()));
    size_ += written;
    if (written != data.size()) return writeAll(h_.get(), data.substr(written), path_);
    return ok();
  }
  uint64_t size() const override { return size_; }

 private:
  win::UniqueHandle h_;
  fs::path path_;
  uint64_t size_;
};

class WinInputFile final : public InputFile {
 public:
  WinInputFile(win::UniqueHandle h, fs::path path) : h_(std::move(h)), path_(std::move(path)) {}
  Result<size_t> read(char* buf, size_t size) override {
    // The request is capped at 1 GiB; fewer bytes may come back, and 0 with success is the end of
    // the file.
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!ReadFile(h_.get(), buf, want, &n, nullptr)) return fail(win::pathError("read", path_, GetLastError()));
    return static_cast<size_t>(n);
  }

 private:
  win::UniqueHandle h_;
  fs::path path_;
};

}  // namespace

// The native path is wide text; win::toPathText turns it into UTF-8 and win::fromPathText turns it
// back.
std::string pathToUtf8(const fs::path& p) { return win::toPathText(p.native()); }
fs::path pathFromUtf8(std::string_view s) { return fs::path(win::fromPathText(s)); }

namespace {

Result<std::string> readAll(HANDLE h, const fs::path& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // On this synchronous handle, success with 0 bytes means the end of the file.
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(win::pathError("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  // FILE_SHARE_READ only: while it is read, others may read it but not write or delete it. No
  // reparse flag, so a link at the name is followed.
  win::UniqueHandle h = win::adopt(CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::pathError("open", path, GetLastError()));
  return readAll(h.get(), path);
}

struct HeldFile::Handle {
  win::UniqueHandle h;
};

HeldFile::HeldFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

Result<HeldFile> HeldFile::open(const fs::path& path, std::string_view expected) {
  auto h = std::make_unique<Handle>();
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, not its target, so the attribute
  // check below can refuse it. SECURITY_IDENTIFICATION lets a pipe server at the name only
  // identify this caller, not impersonate it.
  h->h = win::adopt(CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!h->h) return fail(win::pathError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  // Anything but a disk file that is neither a reparse point nor a directory is refused as
  // changed; an opened symlink carries FILE_ATTRIBUTE_REPARSE_POINT and fails here.
  if (GetFileType(h->h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h->h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return fail(format("%s changed before it was held", pathToUtf8(path)));
  auto content = readAll(h->h.get(), path);
  if (!content) return fail(content.error());
  // After the match the handle stays open sharing only reading, so nobody can write, rename or
  // delete the file while it is held.
  if (*content != expected) return fail(format("%s changed before it was held", pathToUtf8(path)));
  return HeldFile(std::move(h));
}

struct ExclusiveFile::Handle {
  win::UniqueHandle h;
};

ExclusiveFile::ExclusiveFile(fs::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
ExclusiveFile::ExclusiveFile(ExclusiveFile&&) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&&) noexcept = default;
ExclusiveFile::~ExclusiveFile() = default;

// perms is unused; a new file takes the directory's access list.
Result<ExclusiveFile> ExclusiveFile::create(const fs::path& path, unsigned, bool shareRead) {
  auto h = std::make_unique<Handle>();
  // CREATE_NEW never opens an existing file, nor follows a link at the name.
  h->h = win::adopt(CreateFileW(longPath(path).c_str(), GENERIC_WRITE, shareRead ? FILE_SHARE_READ : 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h->h) return fail(win::pathError("open", path, GetLastError()));
  return ExclusiveFile(path, std::move(h));
}

// False for a moved-from file, which has no handle, or an empty handle.
bool ExclusiveFile::isOpen() const { return handle_ && handle_->h; }

Status ExclusiveFile::write(std::string_view data) {
  // ERROR_INVALID_HANDLE plays the part EBADF plays on Linux.
  if (!isOpen()) return fail(win::pathError("write", path_, ERROR_INVALID_HANDLE));
  return writeAll(handle_->h.get(), data, path_);
}

Status ExclusiveFile::sync() {
  if (!isOpen()) return fail(win::pathError("sync", path_, ERROR_INVALID_HANDLE));
  if (!FlushFileBuffers(handle_->h.get())) return fail(win::pathError("sync", path_, GetLastError()));
  return ok();
}

Status ExclusiveFile::close() {
  if (!isOpen()) return ok();
  // release hands the handle to CloseHandle, so UniqueHandle does not close it again.
  if (!CloseHandle(handle_->h.release())) return fail(win::pathError("close", path_, GetLastError()));
  return ok();
}

Status writeFileAtomic(const fs::path& path, const std::function<Status(ExclusiveFile&)>& fill, unsigned) {
  static std::atomic<uint64_t> counter{0};
  std::optional<ExclusiveFile> file;
  // Names take the form path + .tmp-<process id>-<counter>-<tick count>, formatted as UTF-8 and
  // widened. Only kAlreadyExists leads to another try, up to 100 tries.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    fs::path tmp = path;
    tmp += win::toWide(format(".tmp-%d-%d-%d", static_cast<unsigned long>(GetCurrentProcessId()), counter++,
                              static_cast<unsigned long long>(GetTickCount64())));
    // shareRead defaults to false, so no one else can open the temporary while it is filled.
    auto created = ExclusiveFile::create(tmp, 0);
    if (created)
      file.emplace(std::move(*created));
    else if (created.error().kind() != ErrorKind::kAlreadyExists || attempt == 99)
      return fail(created.error());
  }
  const fs::path tmp = file->path();
  // The handle shares nothing, delete included, so it is closed before DeleteFileW.
  auto cleanup = [&](Error e) {
    (void)file->close();
    DeleteFileW(longPath(tmp).c_str());
    return fail(std::move(e));
  };
  if (auto s = fill(*file); !s) return cleanup(s.error());
  if (auto s = file->sync(); !s) return cleanup(s.error());
  if (auto s = file->close(); !s) return cleanup(s.error());
  // MOVEFILE_WRITE_THROUGH returns only once the move is flushed, taking the place of the Linux
  // directory fsync.
  if (!MoveFileExW(longPath(tmp).c_str(), longPath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return cleanup(win::pathError("rename", path, GetLastError()));
  return ok();
}

Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned perms) {
  return writeFileAtomic(path, [data](ExclusiveFile& f) { return f.write(data); }, perms);
}

Status createDirectories(const fs::path& path, unsigned) {
  std::error_code ec;
  // Made absolute so the walk starts at a drive or share root.
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  fs::path cur;
  for (const auto& part : abs) {
    cur /= part;
    // The root name (C:) and root path (C:\) are never created: C:\a\b tries C:\a, then C:\a\b.
    if (cur == cur.root_path() || cur == cur.root_name()) continue;
    const std::wstring w = longPath(cur);
    if (CreateDirectoryW(w.c_str(), nullptr)) continue;
    const DWORD err = GetLastError();
    // ERROR_ACCESS_DENIED gets the same check: the component passes if a directory already stands
    // there.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
      const DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return fail(win::pathError("mkdir", cur, err));
  }
  return ok();
}

// Any failure of the attribute query counts as missing.
bool pathExists(const fs::path& path) { return GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Status renameReplace(const fs::path& from, const fs::path& to) {
  // No write-through, unlike writeFileAtomic's move.
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(win::pathError("rename", from, GetLastError()));
  return ok();
}

Status removeFile(const fs::path& path) {
  if (!DeleteFileW(longPath(path).c_str())) {
    const DWORD err = GetLastError();
    // A missing file or a missing folder on its path is success.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(win::pathError("remove", path, err));
  }
  return ok();
}

// OPEN_ALWAYS creates the file when missing, and FILE_APPEND_DATA sends every write to the end.
Result<std::unique_ptr<AppendFile>> AppendFile::open(const fs::path& path, unsigned) {
  // Readers (log viewers) may share the file; the rotator renames it only after closing it.
  win::UniqueHandle h = win::adopt(CreateFileW(longPath(path).c_str(), FILE_APPEND_DATA,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::pathError("open", path, GetLastError()));
  LARGE_INTEGER size{};
  // The size from the open handle makes size() include content already in the file.
  if (!GetFileSizeEx(h.get(), &size)) return fail(win::pathError("stat", path, GetLastError()));
  return std::unique_ptr<AppendFile>(new WinAppendFile(std::move(h), path, static_cast<uint64_t>(size.QuadPart)));
}

Result<std::unique_ptr<InputFile>> InputFile::open(const fs::path& path) {
  win::UniqueHandle h = win::adopt(CreateFileW(longPath(path).c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::pathError("open", path, GetLastError()));
  return std::unique_ptr<InputFile>(new WinInputFile(std::move(h), path));
}

Result<uint64_t> fileSize(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Queried by name, with no handle kept open.
  if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &data))
    return fail(win::pathError("stat", path, GetLastError()));
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<unsigned> filePermissions(const fs::path& path) {
  // An existing path always reports 0600; a missing one fails with ERROR_FILE_NOT_FOUND.
  if (!pathExists(path)) return fail(win::pathError("stat", path, ERROR_FILE_NOT_FOUND));
  return 0600u;
}

}  // namespace corvel
