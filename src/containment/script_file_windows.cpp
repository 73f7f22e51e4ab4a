/*
 * Backs ScriptFile on Windows. create makes a new, randomly named file under the absolute form of
 * dir with CREATE_NEW and read-only sharing, and wraps the handle in a WinScriptFile. write sends
 * the data through that handle in bounded pieces. close takes the handle out of the object before
 * closing it, so a handle is closed at most once through close().
 */
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/win_util.h"
#include "containment/script_file.h"

namespace corvel::containment {

namespace {

Error osError(std::string_view op, const std::filesystem::path& p, DWORD code) {
  // "open C:\...\isolate.1.ps1: Access is denied", with the kind of the code.
  return Error(format("%s %s: %s", op, pathToUtf8(p), win::errorText(code)), win::errorFrom(op, code).kind());
}

class WinScriptFile final : public ScriptFile {
 public:
  WinScriptFile(win::UniqueHandle h, std::filesystem::path path) : h_(std::move(h)), path_(std::move(path)) {}
  const std::filesystem::path& path() const override { return path_; }

  Status write(std::string_view data) override {
    if (!h_) return fail(osError("write", path_, ERROR_INVALID_HANDLE));
    while (!data.empty()) {
      // WriteFile takes a DWORD length, so each call gets at most 1 GiB (1u << 30). A 2.5 GiB
      // buffer needs at least three calls, and more when written falls short of chunk.
      const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(h_.get(), data.data(), chunk, &written, nullptr))
        return fail(osError("write", path_, GetLastError()));
      data.remove_prefix(written);
    }
    return ok();
  }

  Status close() override {
    if (!h_) return ok();
    // The handle leaves h_ before CloseHandle, so a failed close is not retried and the handle is
    // not closed a second time.
    HANDLE h = h_.release();
    if (!CloseHandle(h)) return fail(osError("close", path_, GetLastError()));
    return ok();
  }

 private:
  win::UniqueHandle h_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<ScriptFile>> ScriptFile::create(const std::filesystem::path& dir, std::string_view prefix,
                                                       std::string_view suffix) {
  try {
    std::error_code ec;
    // The directory is made absolute so the path given to win::extendedPath and kept by the file
    // does not depend on the current directory.
    const std::filesystem::path absDir = dir.is_absolute() ? dir : std::filesystem::absolute(dir, ec);
    std::filesystem::path p;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      p = absDir / win::toWide(std::string(prefix) + randomNameNumber() + std::string(suffix));
      // Readers (PowerShell) may open it while it is still held; nobody else may write it.
      win::UniqueHandle h =
          win::adopt(CreateFileW(win::extendedPath(p.native()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (h) return std::unique_ptr<ScriptFile>(new WinScriptFile(std::move(h), p));
      const DWORD err = GetLastError();
      // Both codes mean the name is taken, because CREATE_NEW never opens an existing file, and
      // another number is tried. Any other error ends the search.
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return fail(osError("open", p, err));
    }
    // Reached only after 10000 clashes; the last path tried is reported.
    return fail(osError("open", p, ERROR_FILE_EXISTS));
  } catch (const std::exception& e) {
    return fail(Error(format("open %s: %s", pathToUtf8(dir), e.what())));
  }
}

}  // namespace corvel::containment
