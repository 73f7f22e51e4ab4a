// Files as the quarantine store reads and writes them: a source read to its end and then
// possibly removed, and a new target that is either committed (flushed to disk, possibly
// under its final name) or removed.
//
// The paths come from outside (a quarantine request names a user's file, a restore writes
// into a user's folder), so no open here follows a link a user could have made. The file's
// folder is reached one component at a time from the root; a symbolic link (Windows: a
// symbolic link or junction) on the way is followed only when nobody but the system could
// have made it: the link itself and the folder holding it belong to root (Windows: SYSTEM,
// Administrators or TrustedInstaller), nobody else may write that folder (Windows: nor the
// link), and the folder is not on a file system where owners are whatever someone else
// wrote: (Linux) one mounted without set-user-ID programs, (Windows) a network share, a
// volume of a remote device or removable media. Paths on such volumes (UNC paths too) are
// accepted, but no link on them is followed. A ".." in the path is
// taken as its text says ("a/b/../c" is a/c), never as a step up from where "b" leads. So /bin ->
// usr/bin works and a link in a user's folder never does: it fails with "open <path>:
// <link> is a link that the system did not make", and nothing is read, written or removed.
// The folder stays held while the file is used, and the file is opened, created, renamed
// and removed relative to it, so a folder swapped for a link meanwhile changes nothing.
//
// Error texts name the system call, the path and the system's message
// ("CreateFileW C:\a\b.doc: The system cannot find the file specified",
// "open /a/b.doc: No such file or directory"); a missing file or folder is of kind kNotFound
// and a taken name of kind kAlreadyExists. On Windows every call uses the wide API with
// paths in the extended-length form, so paths longer than MAX_PATH work. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/fs/file_identity.h"
#include "base/result.h"

namespace corvel {

class TargetFile;

// A regular file opened for reading from its start.
class SourceFile {
 public:
  // While the file is open others may read it, but not write, rename or delete it
  // (Windows share mode; Linux has no such mode). Windows opens it with delete access as
  // well, so that remove() deletes this very file. A link at the name itself (Windows: any
  // symbolic link or junction), a device, a pipe or anything else that is not a regular
  // file is refused ("open <path>: not a regular file", "open <path>: a symbolic link, not
  // a regular file"); so is (Windows) a last component holding ':', which names an
  // alternate stream ("a.txt:x", "a.txt::$DATA").
  static Result<std::unique_ptr<SourceFile>> open(const std::filesystem::path& path);
  virtual ~SourceFile() = default;

  // Reads up to `size` bytes; fewer only at the end of the file, 0 there.
  virtual Result<size_t> read(uint8_t* buf, size_t size) = 0;

  // The file's identity (its size included) and link count as seen on the open handle
  // when it was opened (see file_identity.h).
  const FileFacts& facts() const { return facts_; }

  // Whether the open file lies on a FUSE file system, whose daemon any user may run and
  // which can then answer anything, or never: Linux asks fstatfs of the open file for
  // FUSE_SUPER_MAGIC ("fstatfs <path>: ..." when it fails); Windows has no such file
  // system and answers false.
  virtual Result<bool> onFuse() = 0;

  // Gives `target` what this file is besides its content, as it was when it was opened:
  // Linux its owner and group, permission bits, extended attributes and access and
  // modification times; Windows its security descriptor (owner, group, access list),
  // attributes, creation, access and write times and alternate data streams. Call it once
  // the content is written, before the target is committed. Linux: the target ends with
  // exactly the source's extended attributes (an access list it took from its folder goes),
  // and when the owner cannot be given it gets neither set-user-ID / set-group-ID bits nor
  // file capabilities; `access` makes no difference there (the quarantine folder is root's
  // alone, and every folder on a path is checked on the way).
  //
  // Windows, `access`:
  //  - kStore (a file put away): the target keeps its SYSTEM-and-Administrators-only
  //    descriptor, so the source's owner gets no rights on it, and holds the source's
  //    self-relative descriptor (owner, group, access list and its control flags) as the
  //    content of its stream ":corvel.security" instead. A stream of that name on the
  //    source is not carried (no file this code restores has one, so it can only be
  //    forged); that is reported in `others`.
  //  - kApply (a file given back): the target takes the descriptor stored in the source's
  //    ":corvel.security", and that stream is not carried as a stream; without one the
  //    target takes the access list its folder passes on, and with one that cannot be read (reported in
  //    `others`) the target keeps its SYSTEM-and-Administrators-only one. Use it only on a
  //    source in a folder nobody but the system may write, since the stored descriptor is
  //    trusted as it stands.
  // Alternate data streams are carried whole, of any size, in both directions.
  struct IdentityCopy {
    // The first named stream whose content did not reach the target (or why the streams
    // could not be listed). After a kStore the target then lacks data of the source: it
    // must not replace the source.
    Status streams;
    // The first other item that could not be carried (descriptor, attributes, times;
    // Linux every item): the target is still usable.
    Status others;
  };
  enum class AccessCarry { kApply, kStore };
  virtual IdentityCopy copyIdentityTo(TargetFile& target, AccessCarry access) = 0;

  // Deletes the file that was read. Windows marks the open handle for deletion and closes
  // it; Linux unlinks the name in the held folder after checking that it still names the
  // file that was opened, and keeps the descriptor until the object is destroyed (that
  // close frees the file's blocks, which takes a while for a large file: destroy it where
  // nobody waits). A failure means the file is still in place; once it is gone, success.
  virtual Status remove() = 0;

  const std::filesystem::path& path() const { return path_; }

 protected:
  SourceFile(std::filesystem::path path, const FileFacts& facts) : path_(std::move(path)), facts_(facts) {}

 private:
  std::filesystem::path path_;
  FileFacts facts_;
};

// A file created new for writing. Until commit() or commitAs() succeeds, destroying it
// removes it.
class TargetFile {
 public:
  // Fails with kAlreadyExists when the name is taken (a link there is never followed). A
  // last component holding ':' (Windows: an alternate stream) is refused as in
  // SourceFile::open.
  // Linux: created with the permission bits `perms` (less the umask). Windows: readable and
  // writable by SYSTEM and Administrators only until a kApply copyIdentityTo gives it
  // another security descriptor, so what is written is never open to the folder's users meanwhile.
  static Result<std::unique_ptr<TargetFile>> create(const std::filesystem::path& path, unsigned perms);
  virtual ~TargetFile() = default;

  virtual Status write(const uint8_t* data, size_t size) = 0;

  // Whether the held folder the file was created in lies on a FUSE file system, as
  // SourceFile::onFuse asks it (Windows: false).
  virtual Result<bool> folderOnFuse() = 0;

  // Flushes the content to disk and closes the file; the directory entry is made durable
  // too. After a failure the file is still removed on destruction.
  virtual Status commit() = 0;

  // As commit(), and renames the file in its held folder to `name` (a bare file name)
  // before it is closed, never over an existing file (kAlreadyExists) or through a link.
  // After a failure the file is removed on destruction, under whichever name it has.
  virtual Status commitAs(const std::filesystem::path& name) = 0;

  const std::filesystem::path& path() const { return path_; }

 protected:
  explicit TargetFile(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
};

// Removes a file, its folder reached and held as above and the file opened relative to it
// (Windows: a link at the name is removed itself, a read-only file made writable for it); a
// missing one is an error of kind kNotFound.
Status removeExistingFile(const std::filesystem::path& path);

// The file name joined to `dir` as one more path component, whatever it holds: on Windows
// a name such as "D:x" does not replace the directory as std::filesystem's "/" would.
std::filesystem::path joinName(const std::filesystem::path& dir, const std::filesystem::path& name);

}  // namespace corvel
