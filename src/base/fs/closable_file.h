// A regular file open for reading that another thread may close at any moment, for a
// watchdog that must not leave a file open too long while its reader is inside a read.
//
// A close marks the file closed at once; the operating-system handle is released only when
// no read is using it (by the close itself, or by the read that ends last); every read that
// starts after the close fails. The handle is released exactly once, and a close of a file
// that is already closed does nothing, so a late close can never release a handle that was
// released or reused. The object itself can be opened again once it is closed, but whoever
// may close it from another thread must be stopped before that (see FileWatchdog).
// Windows: a close also cancels the read in flight (CancelIoEx), so that a read that hangs
// on a dead network drive or a stuck device ends; Linux cannot cancel a read, which ends
// when its device answers.
//
// Opening refuses symbolic links (the last component is never followed) and anything that
// is not a regular file, and leaves other processes free to read and write the file while
// it is open, but (Windows) not to delete or rename it; Linux has no such sharing mode.
// Windows opens with FILE_SHARE_READ | FILE_SHARE_WRITE and FILE_FLAG_SEQUENTIAL_SCAN through
// the extended-length path; a reparse point other than a symbolic link or junction (a
// cloud placeholder, a deduplicated file) is opened through to its data.
//
// Error texts name the call and the path: "open /a/b: Permission denied",
// "open /a/b: not a regular file", "read /a/b: Input/output error",
// "CreateFileW C:\a\b: The process cannot access the file because it is being used by
// another process.", "ReadFile C:\a\b: ...", "pread /a/b: ..." (a read at an offset). A
// read after a close, of either kind, fails as a read of a closed handle does: "read
// <path>: Bad file descriptor" (Linux), "ReadFile <path>: The handle is invalid." (Windows).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/fs/file_identity.h"
#include "base/result.h"

namespace corvel {

// The state of a handle shared between its reader and a closer: closed or open, and how
// many reads are using it. Lock-free; every member may be called from any thread.
class CloseGate {
 public:
  // Marks a freshly acquired handle open. Only while nobody else can see the gate.
  void open() { state_.store(0); }
  // A read begins: false when the handle is closed (the read must fail, untouched).
  bool enter();
  // The read ends: true when the caller must release the handle (it was closed meanwhile
  // and this was the last read using it).
  bool leave();
  // Marks the handle closed. `closedNow` tells whether this call closed it (false when it
  // was already closed); the result is true when the caller must release the handle now
  // (no read is using it).
  bool close(bool& closedNow);
  bool isClosed() const { return (state_.load() & kClosed) != 0; }

 private:
  static constexpr uint32_t kClosed = 0x80000000u;
  std::atomic<uint32_t> state_{kClosed};
};

class ClosableFile {
 public:
  // The platform handle: a descriptor on Linux, a HANDLE on Windows.
  using NativeHandle = intptr_t;

  ClosableFile() = default;
  ~ClosableFile() { close(); }
  ClosableFile(const ClosableFile&) = delete;
  ClosableFile& operator=(const ClosableFile&) = delete;

  // Opens the file at `path` (UTF-8 text, also used in error texts; it must stay valid
  // while the file is open). The object must be closed.
  Status open(std::string_view path);
  // The same with the path in the platform's own form (Windows: UTF-16, made extended);
  // `pathText` is used in error texts.
  Status openNative(const std::filesystem::path::string_type& nativePath, std::string_view pathText);

  // Takes an open handle of a regular file seen as `facts` at its open (for the directory
  // walk's own opening). The object must be closed.
  void adopt(NativeHandle handle, const FileFacts& facts, std::string_view pathText);

  // Takes the open handle of `other` (closed then, without releasing the handle), its
  // facts and `pathText` for error texts (it must stay valid while the file is open). The
  // object must be closed; nobody may read or close `other` meanwhile (its watchdog
  // disarmed).
  void takeFrom(ClosableFile& other, std::string_view pathText);

  // The size when the file was opened.
  uint64_t size() const { return facts_.identity.size; }
  // The file's identity and link count as seen when it was opened (see file_identity.h).
  const FileFacts& facts() const { return facts_; }
  // For an opening whose platform tells writers otherwise (Windows: noOtherWriter).
  void markNoWriters() { facts_.noWriters = true; }
#ifdef _WIN32
  // Whether no other handle of the open file may write it now: a second opening of the
  // same file that shares reading only (ReOpenFile) succeeds, and is closed at once. Its
  // instant is the only one in which another program's opening for writing is refused.
  bool noOtherWriter() const;
#endif

  // Reads up to `size` bytes, fewer only at the end of the file (0 there).
  Result<size_t> read(uint8_t* buf, size_t size);

  // The same at `offset` from the file's start, leaving where read() goes on unchanged
  // (Windows: the handle's position is put back after the read). From the thread that
  // reads the file.
  Result<size_t> readAt(uint64_t offset, uint8_t* buf, size_t size);

  // Thread-safe. True when this call closed the file, false when it was closed already.
  bool close();

  bool isOpen() const { return !gate_.isClosed(); }

 private:
  void release();
  // Cancels the read another thread may have in flight on the handle, which stays valid.
  void cancelRead();
  // One read call of the platform: bytes read, 0 at the end, or -1 with the error in `err`.
  long long readOnce(uint8_t* buf, size_t size, Error& err);
  // The same at `offset`, the position for read() unchanged.
  long long readOnceAt(uint64_t offset, uint8_t* buf, size_t size, Error& err);
  // Reads until `size` bytes or the end, each platform read inside the gate.
  template <class ReadOnce>
  Result<size_t> readLoop(uint8_t* buf, size_t size, ReadOnce readOnce);
  Error closedError() const;

  CloseGate gate_;
  NativeHandle handle_ = -1;
  FileFacts facts_;
  std::string_view path_;
};

}  // namespace corvel
