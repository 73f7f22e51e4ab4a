// Directories as the file scan walks them: listed whole, their entries sorted by name, and
// their subdirectories and files opened relative to them without following links.
//
// Linux: a directory is an open descriptor; its subdirectories and files are opened with
// openat relative to it, with O_NOFOLLOW (and O_DIRECTORY), so a symbolic link put in
// place of an entry after the listing is refused rather than followed. A subdirectory on
// another mount than its parent (a file system mounted there, /proc, an automount point)
// is not opened, nor mounted by looking at it. Entries are read with getdents64; a file
// system that does not give the kind of an entry costs an fstatat for it.
// Windows: a directory is its extended-length (\\?\) path; entries are read with
// FindFirstFileExW (basic information, large fetch). Reparse points tagged as a symbolic
// link or a mount point (junctions, volumes mounted on folders), or listed without a tag,
// are links; other reparse points count as what they hold.
//
// Error texts name the call and the directory: "open /a/b: Permission denied",
// "getdents64 /a/b: ...", "FindFirstFileExW C:\a\b: Access is denied.".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/closable_file.h"
#include "base/fs/file_identity.h"
#include "base/result.h"

namespace corvel {

// The separator between a directory and an entry name in path texts: a backslash on
// Windows, "/" elsewhere.
inline constexpr char kPathSeparator = std::filesystem::path::preferred_separator == '\\' ? '\\' : '/';

enum class DirEntryKind : uint8_t {
  kDirectory,  // a directory that is not a link
  kRegular,    // a regular file
  kLink,       // a symbolic link or junction, to anything
  kOther,      // a named pipe, socket or device
};

// The entries of one directory, their names kept in shared buffers, so that listing
// allocates nothing once the buffers have grown to the largest directory.
class DirListing {
 public:
  using NativeChar = std::filesystem::path::value_type;
  using NativeView = std::basic_string_view<NativeChar>;

  struct Entry {
    uint32_t name = 0;  // offset of the UTF-8 name (NUL-terminated) in the names buffer
    uint32_t nameSize = 0;
    uint32_t native = 0;  // Windows: offset of the name as listed (UTF-16, NUL-terminated)
    uint32_t nativeSize = 0;
    DirEntryKind kind = DirEntryKind::kOther;
  };

  void clear();
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }

  // The name as UTF-8 text (on Windows converted as path texts are: see pathToUtf8).
  std::string_view name(const Entry& e) const { return {names_.data() + e.name, e.nameSize}; }
  // The name as the platform gave it, for opening (Linux: the same bytes as name()).
  NativeView nativeName(const Entry& e) const;

  // Sorts by name in ascending byte order of the UTF-8 text; equal names keep their order.
  void sortByName();

  // For the platform units: appends an entry (Linux: the name is the native name). False,
  // with nothing added, once the names would pass 4 GiB (kMaxNameBytes).
  bool add(std::string_view name, DirEntryKind kind);
  bool add(NativeView native, std::string_view name, DirEntryKind kind);

  // What the names of one listing may hold, in characters of each form.
  static constexpr size_t kMaxNameBytes = 0xffffffffu;

 private:
  std::string names_;
  std::basic_string<NativeChar> natives_;
  std::vector<Entry> entries_;
};

// A regular file of a directory as seen without opening it (see Directory::observeFile).
struct ObservedFile {
  // What ClosableFile::facts() gives for the same file once it is opened.
  FileIdentity identity;
  // Whether `version` below describes the file in a way that holds across restarts and
  // that no user can set back: false where the platform cannot tell (Windows: a volume
  // without an active change journal; Linux: a file system that reports no id, a file
  // mounted over the entry, a file system a user can bring in whole: a loop-mounted image,
  // removable media, a network or FUSE file system; Windows: a volume not fixed).
  bool stable = false;
  // Stable fields, compared as a whole: Linux the file system id (statfs f_fsid, not the
  // device number, which may change across boots), inode, size, modification and change
  // time in nanoseconds; Windows the volume serial, the 128-bit file id, size, the update
  // sequence number of the file's last change journal record, last write and change times
  // and the id of the volume's change journal (a journal made anew counts from 0 again).
  uint64_t version[8] = {};
  // The change time in nanoseconds since 1970 (UTC), for telling a change made in the same
  // clock tick as a read.
  int64_t changedNanos = 0;
};

// "list <path>: the directory holds more than 4 GiB of names": a listing stops there, with
// the entries it has.
Error listingTooLarge(std::string_view pathText);

// A regular file of a directory that could not be opened at once because another holds it
// (Linux: a lease, which the kernel is now breaking; Windows: opened without read
// sharing), kept so that it can be opened again later: the same file (Linux, held by a
// descriptor that grants no access) or the same name (Windows).
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Opens it into `out` as Directory::openFile does, never waiting: still held, it fails
  // with kind kBusy again.
  Status open(ClosableFile& out, std::string_view pathText) const;

  // How long a walk goes on trying the files it keeps, from its first try: Linux the
  // kernel's lease-break time (fs.lease-break-time, after which a lease is broken whatever
  // its holder does) and a few seconds more, at most 65 s; Windows nothing (one more try:
  // a program may hold a file without sharing for as long as it runs).
  static std::chrono::milliseconds retryWindow();

 private:
  friend class Directory;
  intptr_t handle_ = -1;                       // Linux: an O_PATH descriptor
  std::filesystem::path::string_type native_;  // Windows: the extended-length path
};

class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(Directory&& o) noexcept;
  Directory& operator=(Directory&& o) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The directory at `path` (UTF-8), the start of a walk; links in the path are followed.
  static Result<Directory> openRoot(std::string_view path);

  // Appends every entry except "." and ".." to `out`, unsorted. On a failure the entries
  // read before it stay in `out`. `pathText` names the directory in errors.
  Status list(DirListing& out, std::string_view pathText) const;

  // Opens the subdirectory `e` of `listing` (an entry of this directory) into `out`. False,
  // with `out` untouched, when it is not to be entered: it is on another mount, or it is no
  // longer a directory of this file system (replaced since it was listed).
  Result<bool> openChild(const DirListing& listing, const DirListing::Entry& e, std::string_view pathText,
                         Directory& out) const;

  // Opens the regular file `e` of `listing` into `out` (see ClosableFile), which must be
  // closed. `pathText` must stay valid while the file is open. The open never waits: a
  // file another holds fails with an error of kind kBusy (see PendingFile).
  Status openFile(const DirListing& listing, const DirListing::Entry& e, std::string_view pathText,
                  ClosableFile& out) const;

  // Looks at the regular file `e` of `listing` without opening its content: never through
  // a link (Linux: fstatat with AT_SYMLINK_NOFOLLOW on this directory; Windows: a handle
  // for attributes only, opened on the reparse point itself). Fails when it is gone or no
  // longer a regular file ("open <path>: not a regular file"), with the call's error
  // otherwise. Windows: once a file of the walk's way down had no change journal record,
  // the files below are not looked at: the result is at once not stable, all else empty.
  Result<ObservedFile> observeFile(const DirListing& listing, const DirListing::Entry& e,
                                   std::string_view pathText) const;

  // The regular file `e` of `listing`, kept to be opened later (after openFile failed with
  // kBusy). Fails when it is no longer a regular file.
  Result<PendingFile> holdFile(const DirListing& listing, const DirListing::Entry& e,
                               std::string_view pathText) const;

  // Gives back the operating-system resources of a directory whose walk goes deep, so that
  // a deep tree holds only a bounded number of descriptors. resumeFrom then opens it again
  // as the parent ("..") of `child`, one of its subdirectories, and fails when that is not
  // the same directory any more (it was moved meanwhile: "open <path>: the directory was
  // moved during the walk"). Windows holds nothing open: both do nothing there.
  void suspend();
  bool isSuspended() const { return suspended_; }
  Status resumeFrom(const Directory& child, std::string_view pathText);
  // Opens a suspended directory again by its entry `e` in `listing`, the listing of
  // `parent` (open), when the way back through a child is lost (the child was moved). Fails
  // as resumeFrom does when the name no longer leads to this directory (never through a
  // link).
  Status reopenIn(const Directory& parent, const DirListing& listing, const DirListing::Entry& e,
                  std::string_view pathText);

 private:
  void reset();
  // Linux: reads fsid_ (see there).
  void readFileSystem() const;

  intptr_t handle_ = -1;  // Linux: the descriptor
  bool suspended_ = false;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  uint64_t mountId_ = 0;
  bool hasMountId_ = false;
  // Linux: the file system id (statfs f_fsid), read on the first observeFile of the walk's
  // mount and handed down to its directories; 0 also where the kernel does not alone keep
  // the file system's times (kept_times_linux.h).
  mutable uint64_t fsid_ = 0;
  mutable bool fsidRead_ = false;
  // Windows: the volume gave no change journal record for a file of this directory or of
  // one above it: files here are not looked at any more (one open less each).
  // Also set for a volume not fixed (removable media, a network drive, a RAM disk: a user
  // can bring one in whole), and for one whose change journal cannot be asked for its id.
  mutable bool noJournal_ = false;
  uint64_t journalId_ = 0;  // Windows: UsnJournalID of the walk's volume
  // Windows: the walk's volume (a HANDLE opened for reading), to read a file's own journal
  // record; shared by the walk's directories.
  std::shared_ptr<void> volume_;
  std::filesystem::path::string_type native_;  // Windows: the extended-length path
};

}  // namespace corvel
