/*
 * The Windows journal: CreateFileW opens or creates the file with the reparse point itself opened,
 * so a link at the name is refused by its attributes rather than followed. Read-only sharing keeps
 * other writers, renames and deletes out while the handle is open. Appends write at the tracked
 * length through an OVERLAPPED offset, and truncate sets the end of file and flushes.
 */
#include "base/fs/journal_file.h"
#include "base/win/util.h"

namespace corvel {

namespace {

class WinJournalFile final : public JournalFile {
 public:
  WinJournalFile(win::UniqueHandle h, std::filesystem::path path, uint64_t size)
      : h_(std::move(h)), path_(std::move(path)), size_(size) {}

  Status append(std::string_view data) override {
    while (!data.empty()) {
      // WriteFile takes a DWORD count, so a larger buffer goes in 1 GiB pieces; 3 GiB of data
      // takes three passes.
      const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      // At the end as this object knows it: the one writer of the file.
      OVERLAPPED at{};
      // The 64-bit offset is split into the two halves OVERLAPPED holds: a size_ of 0x100000010
      // gives OffsetHigh 1 and Offset 0x10.
      at.Offset = static_cast<DWORD>(size_);
      at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
      DWORD written = 0;
      if (!WriteFile(h_.get(), data.data(), chunk, &written, &at))
        return fail(win::pathError("write", path_, GetLastError()));
      size_ += written;
      data.remove_prefix(written);
    }
    return ok();
  }

  Status sync() override {
    if (!FlushFileBuffers(h_.get())) return fail(win::pathError("sync", path_, GetLastError()));
    return ok();
  }

  Status truncate(uint64_t size) override {
    // The requested length is clamped to the tracked one, so the file never grows here.
    if (size > size_) size = size_;
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &eof, sizeof eof))
      return fail(win::pathError("truncate", path_, GetLastError()));
    size_ = size;
    // Flushed so the cut length is on disk before success is reported; size_ already matches the
    // file if only this step fails.
    if (!FlushFileBuffers(h_.get())) return fail(win::pathError("truncate", path_, GetLastError()));
    return ok();
  }

  uint64_t size() const override { return size_; }

 private:
  win::UniqueHandle h_;
  std::filesystem::path path_;
  uint64_t size_;
};

}  // namespace

// The permission bits are ignored here: a created file takes its directory's access list.
Result<std::unique_ptr<JournalFile>> JournalFile::open(const std::filesystem::path& path, unsigned) {
  win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(win::pathError("open", path, GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(win::pathError("stat", path, GetLastError()));
  // A reparse point (a link opened as itself) or a directory at the name is refused; h closes the
  // handle on this return.
  if ((tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return fail(win::pathError("open", path, ERROR_CANT_ACCESS_FILE));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return fail(win::pathError("stat", path, GetLastError()));
  return std::unique_ptr<JournalFile>(new WinJournalFile(std::move(h), path, static_cast<uint64_t>(size.QuadPart)));
}

}  // namespace corvel
