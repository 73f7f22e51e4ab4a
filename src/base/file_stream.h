// Files as the quarantine store reads and writes them: a source read to its end and then
// possibly removed, and a new target that is either committed (flushed to disk) or removed.
//
// Error texts name the system call, the path and the system's message
// ("CreateFileW C:\a\b.doc: The system cannot find the file specified",
// "open /a/b.doc: No such file or directory"); a missing file is of kind kNotFound and a
// taken name of kind kAlreadyExists. On Windows every call uses the wide API with paths in
// the extended-length form, so paths longer than MAX_PATH work. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.h"

namespace corvel {

// A regular file opened for reading from its start.
class SourceFile {
 public:
  // While the file is open others may read it, but not write, rename or delete it
  // (Windows share mode; Linux has no such mode). Windows opens it with delete access as
  // well, so that remove() deletes this very file. Linux refuses symbolic links and
  // anything that is not a regular file ("open <path>: not a regular file").
  static Result<std::unique_ptr<SourceFile>> open(const std::filesystem::path& path);
  virtual ~SourceFile() = default;

  // Reads up to `size` bytes; fewer only at the end of the file, 0 there.
  virtual Result<size_t> read(uint8_t* buf, size_t size) = 0;

  // Deletes the file that was read and closes it. Windows marks the open handle for
  // deletion; Linux unlinks the path after checking that it still names the file that was
  // opened. A failure means the file is still in place; once it is gone, success.
  virtual Status remove() = 0;

  const std::filesystem::path& path() const { return path_; }

 protected:
  explicit SourceFile(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
};

// A file created new for writing. Until commit() succeeds, destroying it removes it.
class TargetFile {
 public:
  // Fails with kAlreadyExists when the name is taken. `perms` are the permission bits on
  // Linux; a Windows file takes the access list its directory passes on.
  static Result<std::unique_ptr<TargetFile>> create(const std::filesystem::path& path, unsigned perms);
  virtual ~TargetFile() = default;

  virtual Status write(const uint8_t* data, size_t size) = 0;

  // Flushes the content to disk and closes the file; on Linux the directory entry is made
  // durable too. After a failure the file is still removed on destruction.
  virtual Status commit() = 0;

  const std::filesystem::path& path() const { return path_; }

 protected:
  explicit TargetFile(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
};

// Renames a file within its volume, never over an existing file (kAlreadyExists) and never
// by copying: a target on another volume fails. The rename is made durable.
Status renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a missing one is an error of kind kNotFound.
Status removeExistingFile(const std::filesystem::path& path);

// The file name joined to `dir` as one more path component, whatever it holds: on Windows
// a name such as "D:x" does not replace the directory as std::filesystem's "/" would.
std::filesystem::path joinName(const std::filesystem::path& dir, const std::filesystem::path& name);

}  // namespace corvel
