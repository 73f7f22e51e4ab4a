#include <algorithm>

#include "base/format.h"
#include "base/file.h"
#include "base/win_util.h"
#include "base/file_stream.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

using win::longPath;

// "<call> <path>: <system message>", with the kind of the code.
class WinSourceFile final : public SourceFile {
 public:
  WinSourceFile(fs::path path, win::UniqueHandle h) : SourceFile(std::move(path)), h_(std::move(h)) {}

  Result<size_t> read(uint8_t* buf, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, size_t{1} << 30));
      DWORD n = 0;
      if (!ReadFile(h_.get(), buf + done, want, &n, nullptr)) return fail(win::pathError("ReadFile", path(), GetLastError()));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  Status remove() override {
    // The handle was opened with delete access and without delete sharing: what goes is
    // the very file that was read, whatever happened to its name meanwhile.
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h_.get(), FileDispositionInfo, &info, sizeof info))
      return fail(win::pathError("SetFileInformationByHandle", path(), GetLastError()));
    // Marked: the file goes when the handle closes. A failure reported now would make the
    // caller undo work whose source is going, so none is.
    h_.reset();
    return ok();
  }

 private:
  win::UniqueHandle h_;
};

class WinTargetFile final : public TargetFile {
 public:
  explicit WinTargetFile(ExclusiveFile file) : TargetFile(file.path()), file_(std::move(file)) {}
  ~WinTargetFile() override {
    if (committed_) return;
    (void)file_.close();
    DeleteFileW(longPath(path()).c_str());
  }

  Status write(const uint8_t* data, size_t size) override {
    return file_.write(std::string_view(reinterpret_cast<const char*>(data), size));
  }

  Status commit() override {
    if (auto s = file_.sync(); !s) return s;
    if (auto s = file_.close(); !s) return s;
    committed_ = true;
    return ok();
  }

 private:
  ExclusiveFile file_;
  bool committed_ = false;
};

}  // namespace

Result<std::unique_ptr<SourceFile>> SourceFile::open(const fs::path& path) {
  win::UniqueHandle h = win::adopt(CreateFileW(longPath(path).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return fail(win::pathError("CreateFileW", path, GetLastError()));
  return std::unique_ptr<SourceFile>(new WinSourceFile(path, std::move(h)));
}

Result<std::unique_ptr<TargetFile>> TargetFile::create(const fs::path& path, unsigned perms) {
  auto file = ExclusiveFile::create(path, perms);
  if (!file) return fail(file.error());
  return std::unique_ptr<TargetFile>(new WinTargetFile(std::move(*file)));
}

Status renameNoReplace(const fs::path& from, const fs::path& to) {
  // Neither MOVEFILE_REPLACE_EXISTING nor MOVEFILE_COPY_ALLOWED: a taken name or another
  // volume is a failure, never an overwrite or a copy.
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    return fail(Error(format("MoveFileExW %s to %s: %s", pathToUtf8(from), pathToUtf8(to), win::errorText(code)),
                      win::errorFrom("MoveFileExW", code).kind()));
  }
  return ok();
}

Status removeExistingFile(const fs::path& path) {
  if (!DeleteFileW(longPath(path).c_str())) return fail(win::pathError("DeleteFileW", path, GetLastError()));
  return ok();
}

}  // namespace corvel
