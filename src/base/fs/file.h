// File-system operations with errors as values. Paths are std::filesystem::path; texts in
// messages and records are UTF-8 ("open <path>: <reason>"). On Windows every call uses the
// wide API with the \\?\ form, so long paths work. Nothing here throws.
//
// Which file type for which job (every one of them: the agent runs as root / SYSTEM, so a
// link a user made must never lead it elsewhere):
//
// | type (header)                 | job                             | opens                      | follows links                  | Windows sharing while open     | used by            |
// |-------------------------------|---------------------------------|----------------------------|--------------------------------|--------------------------------|--------------------|
// | readFile (fs/file.h)          | read a whole file               | the agent's own files,     | yes: only for paths no user    | read                           | app, sysinfo, watch|
// |                               |                                 | /proc and /sys texts       | may write                      |                                |                    |
// | writeFileAtomic (fs/file.h)   | replace a file in one step      | the agent's own files      | the temporary file: never      | none (a new temporary file,    | app, watch         |
// |                               | (temporary + flush + rename)    | (cache.json, hits, unit)   | (created exclusively)          | then renamed over the old one) |                    |
// | StagedFile (fs/file.h)        | write a replacement now, put it | the digest cache           | the temporary file: never      | none (renamed over the old one | scan               |
// |                               | in place later (one rename)     | (digest.cache)             | (created exclusively)          | at commit)                     |                    |
// | MappedFile                    | read a large file of the        | the digest cache           | never (O_NOFOLLOW; a reparse   | read, delete                   | scan               |
// |   (fs/mapped_file.h)          | agent's by its pages, no heap   |                            | point is refused)              |                                |                    |
// | AppendFile (fs/file.h)        | append lines                    | the log                    | yes (the data directory's own) | read, write, delete            | core (log)         |
// | JournalFile                   | append records, flush them, cut | the quarantine journal     | never (O_NOFOLLOW; a reparse   | read                           | app                |
// |   (fs/journal_file.h)         | back to a length                | (cache.journal)            | point is refused)              |                                |                    |
// | InputFile (fs/file.h)         | read from the start in pieces   | a log backup to compress   | yes (the data directory's own) | read, write, delete            | core (log)         |
// | ExclusiveFile (fs/file.h)     | create a new file, never an     | scripts, firewall backups, | never (O_EXCL | O_NOFOLLOW;    | none, or read with shareRead   | containment,       |
// |                               | existing one                    | the first configuration    | CREATE_NEW)                    |                                | installer          |
// | HeldFile (fs/file.h)          | hold a file unchanged while a   | a script the agent wrote,  | never at the name              | read: nobody may write, rename | containment        |
// |                               | tool runs it                    | checked byte for byte      |                                | or delete it                   |                    |
// | ClosableFile                  | read a user's file for a scan,  | a regular file only        | never at the name              | read, write (no delete or      | scan               |
// |   (fs/closable_file.h)        | closable by the watchdog        |                            |                                | rename)                        |                    |
// | Directory (fs/directory.h)    | list a folder, open below it,   | a scan's folders           | never; no other mount (Linux)  | (a listing)                    | scan               |
// |                               | look at a file (observeFile)    |                            |                                |                                |                    |
// | PendingFile (fs/directory.h)  | keep a file another holds, to   | a scan's regular file      | never (Linux: O_PATH, reopened | (Windows: the name, opened as  | scan               |
// |                               | try it again at the root's end  |                            | via /proc/self/fd: same inode) | a ClosableFile)                |                    |
// | SourceFile, TargetFile,       | quarantine and restore: read a  | a user's file, its folder  | only links the system made,    | source: read, with delete      | quarantine         |
// |   removeExistingFile          | user's file and remove it;      | reached one component at a | checked at every component     | access; target: read           |                    |
// |   (fs/guarded_file.h)         | create a file and commit it     | time and held              |                                |                                |                    |
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel {

namespace fs = std::filesystem;

// The path as UTF-8 text (on Windows with "\" separators), and back, exactly: a Windows
// name with an unpaired surrogate keeps it in the generalized form (base/text.h), which the
// JSON writer shows as one U+FFFD.
std::string pathToUtf8(const fs::path& p);
fs::path pathFromUtf8(std::string_view s);

// Reads the whole file. A missing file gives an error of kind kNotFound.
Result<std::string> readFile(const fs::path& path);

// Replaces the file's content as one step: the data goes to a new temporary file in the
// same directory, is flushed to disk, and is renamed over `path`. A failure at any point
// leaves the old file as it was and removes the temporary file. A new file gets the
// permission bits `perms` (Linux; Windows files take the directory's access list).
Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned perms);

class ExclusiveFile;
// The same with the data written in pieces by `fill` into the temporary file; a failure
// of `fill` is returned as it is, and the old file stays as it was.
Status writeFileAtomic(const fs::path& path, const std::function<Status(ExclusiveFile&)>& fill, unsigned perms);

// Creates the directory and any missing parents with the permission bits `perms`
// (Linux). An existing directory is fine.
Status createDirectories(const fs::path& path, unsigned perms);

bool pathExists(const fs::path& path);

// Renames, replacing an existing target.
Status renameReplace(const fs::path& from, const fs::path& to);

// Removes a file; a missing one is not an error.
Status removeFile(const fs::path& path);

// A new content for `path` written first to a temporary file beside it (an ExclusiveFile,
// never an existing file or a link) and put in place only by commit(), one rename over
// `path`; a StagedFile dropped without commit removes its temporary file. So the work of
// writing can come before the moment the file may replace the old one.
class StagedFile {
 public:
  static Result<StagedFile> create(const fs::path& path, unsigned perms);
  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Removes the temporary files of `path` an earlier run left behind (killed between its
  // create and commit): the regular files beside it named as create names them, except the
  // ones of this process's StagedFiles still alive. Links and other entries are left.
  static void removeStale(const fs::path& path);

  ExclusiveFile& file() { return *file_; }
  // Closes the temporary file and renames it over `path`.
  Status commit();

 private:
  StagedFile(fs::path path, std::unique_ptr<ExclusiveFile> file);
  fs::path path_;
  std::unique_ptr<ExclusiveFile> file_;
  bool committed_ = false;
};

// A file opened for appending, as the log rotator uses it.
class AppendFile {
 public:
  // Opens for appending, creating the file with `perms` if it does not exist.
  static Result<std::unique_ptr<AppendFile>> open(const fs::path& path, unsigned perms);
  virtual ~AppendFile() = default;

  // Writes all of `data` with a single write call.
  virtual Status write(std::string_view data) = 0;
  virtual uint64_t size() const = 0;
};

// A file opened for reading from the start in pieces, as the log rotator compresses backups.
// On Windows others may go on reading, writing or deleting it while it is open.
class InputFile {
 public:
  static Result<std::unique_ptr<InputFile>> open(const fs::path& path);
  virtual ~InputFile() = default;

  // Reads up to `size` bytes into `buf`; 0 at the end of the file.
  virtual Result<size_t> read(char* buf, size_t size) = 0;
};

// A file this process created for writing, exclusively: an existing file at the path, or a
// link there, is never opened (kAlreadyExists). Linux: O_CREAT | O_EXCL | O_NOFOLLOW with the
// permission bits `perms` (less the umask). Windows: CREATE_NEW through the \\?\ form; while
// it is open others may read it when `shareRead` is set, and nobody else may write, rename or
// delete it. Errors are "<op> <path>: <reason>" ("open", "write", "sync", "close").
class ExclusiveFile {
 public:
  static Result<ExclusiveFile> create(const fs::path& path, unsigned perms, bool shareRead = false);

  ExclusiveFile(ExclusiveFile&&) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&&) noexcept;
  // Closes the file if close() was not called; the file itself stays.
  ~ExclusiveFile();

  const fs::path& path() const { return path_; }
  bool isOpen() const;

  // Writes all of `data`.
  Status write(std::string_view data);
  // Flushes the content to disk.
  Status sync();
  // Closes the file; later calls do nothing.
  Status close();

  struct Handle;

 private:
  ExclusiveFile(fs::path path, std::unique_ptr<Handle> handle);
  fs::path path_;
  std::unique_ptr<Handle> handle_;
};

// An existing file held open for reading so that nobody can change it while it is used,
// opened only when its content is exactly `expected` (so a change made before it was held
// is seen too). Windows: no write or delete sharing (others may still read it, nobody may
// write, rename or delete it until the HeldFile is gone); a link or junction at the name is
// never followed. Linux has no share modes: O_NOFOLLOW, and the folder's permissions keep
// others out. Errors: "open <path>: <reason>", "read <path>: <reason>", "<path> changed
// before it was held".
class HeldFile {
 public:
  static Result<HeldFile> open(const fs::path& path, std::string_view expected);

  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

  struct Handle;

 private:
  explicit HeldFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Size in bytes, and the permission bits (0600 where the platform has none).
Result<uint64_t> fileSize(const fs::path& path);
Result<unsigned> filePermissions(const fs::path& path);

}  // namespace corvel
