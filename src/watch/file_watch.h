// The on-access file watch: every regular file under the scan's roots whose content was
// written is judged (judge.h) once it has been quiet for kSettleTime.
//
// Linux (fanotify, the agent runs as root): one mark per watched file system
// (FAN_MARK_FILESYSTEM; per mount, FAN_MARK_MOUNT, where the kernel refuses that) for
// FAN_CLOSE_WRITE: on a file system whose files open again by their handles (checked on the
// root at start), in a group that reports the written file's handle (FAN_REPORT_FID), so
// that reading an event opens nothing; elsewhere in a group whose events carry a descriptor
// of the file. A second group reporting the directory and name (FAN_REPORT_DFID_NAME) takes
// FAN_MOVED_TO, so that a file written elsewhere and renamed into place is judged too.
// Events of the agent's own process (its data directory, its log, its quarantines and
// restores) are passed over by the writer's process id. A mark may cover more than a root:
// the path of the file's descriptor, once the judge has opened it, decides, and only files
// under a root are judged; the path in profiles and reports is the root as given joined
// with the names below it. A renamed file is reached below its directory (by the
// directory's handle, not by a path), refusing links, and only when it is a regular file.
// The reader takes the kernel's events in large reads, and after a read that found some it
// pauses briefly (kReadPause in the source) so that a burst of writes wakes it once per
// pause, not once per file; it never waits for the judge (the lock they share is held for
// memory work only). While such a burst goes on (over 10,000 files a second), settled files
// wait for the judge until it pauses, at most 4 s past their settle time (or until half the
// waiting files' room is taken), so that the writer is not slowed and its files are judged
// right after it; a file written alone is judged as soon as it settles.
//
// A file judged is described to the judge as the digest cache's rule sees it (the file
// system's id, read once per device), so that a file whose entry holds is not read.
//
// Coalescing: a file is kept by its identity while it waits: its file handle (which names
// the inode and its generation: a reused inode number is another file), in about 56 bytes
// (handle_queue.h); on a file system that has no handles, by device and inode with its
// descriptor, at most kMaxHeldFiles of them. A file written again before it was judged is
// judged once, kSettleTime after its last write, opened again by its handle (never by its
// path) or read through the descriptor held. At most kMaxWaitingHandles distinct files
// wait. When that is full, or the kernel's own queue
// overflows (FAN_Q_OVERFLOW), WARN "File watch overflowed" with "root" (every root of that
// file system for a full queue, every root of the group for the kernel's queue), and the
// root is walked once as a scan would (Judge::walk, with the
// digest cache); events of a root whose walk is waiting are left to that walk. At most one
// walk of a root runs: overflows while it runs fold into one more walk after it (each
// overflow of the kernel's queue still has its line; the waiting files' limit, met by every
// further file while it is full, has one for the walk it queues). An event whose file the
// kernel could not open for it (the group with descriptors; FAN_REPORT_FD_ERROR, Linux 6.13
// and later: a lease another holds on the file, no descriptor left) is an overflow of every
// root of that group, since it does not say which file; before 6.13 the kernel drops such
// an event unseen. A settled file that its handle no longer opens for reading (a lease taken
// after the write, or before it was read from the group that reports handles) counts in the
// window's "Files not scanned".
//
// Log lines: INFO "File watch started" with "roots" (the watched roots as given) once the
// marks are in place; ERROR "Error when watching files" with "root" and "err" for a root
// that cannot be watched (the others are still watched).
//
// Exec verdicts (Linux, settings.blockExecution with hooks.hitDigests): a third group,
// FAN_CLASS_CONTENT, marks the same file systems for FAN_OPEN_EXEC_PERM. A program under a
// root whose identity the scans' digest cache holds (hooks.knownDigests; by the cache's
// own rule, on a root's file system) takes its SHA-256 from there; any other of at most
// kMaxVerdictBytes is hashed from the event's own descriptor. It is denied (FAN_DENY: the
// starter gets EPERM) when its content is in the set; anything else is
// allowed at once, and a larger program under a root is handed to the judge after its start.
// The verdict thread opens nothing by path, logs nothing, takes no lock held across I/O
// (the cache's and the set's locks and the hand-offs only, all waited for at most
// kVerdictWait together, then the start is allowed), never touches the network, and answers every event it reads. A denial
// is handed to another thread, which logs WARN "Blocked execution" with "path", "md5" and
// "sha256" and quarantines the program as a malware hit (bound to the identity seen at the
// verdict). When the agent ends, however it ends, the group's descriptor closes and the
// kernel allows every start.
//
// Windows: the roots on a volume that keeps an NTFS change journal (FSCTL_QUERY_USN_JOURNAL
// answers; roots grouped by the volume's \\?\Volume{...} path) are followed through that
// journal from its next USN at start, one reader for the volume whatever the number of its
// roots: one FSCTL_READ_USN_JOURNAL at a time, which sleeps until the volume changes (no
// wake-up while nothing does). A record counts only when its parent folder lies under one
// of the volume's roots (journal_filter.h: the folder opened by its id for its attributes
// only, sharing everything, named by its final path, and kept in a bounded cache), so a
// change elsewhere on the volume costs no opening of its file. Of those, the closes of a
// data change (USN_REASON_CLOSE with a data overwrite, extension or truncation, or a rename
// into place) of files, not folders, are judged, and so is a file given a new name under a
// root (USN_REASON_HARD_LINK_CHANGE, a hard link made, which writes no data); a folder
// moved into a root from elsewhere gives one walk of that root (no WARN: nothing was lost).
// A file waits by its volume and file id, and once settled it is opened by that id on the
// volume (OpenFileById, never by a path a user could redirect), checked to be that file
// (volume serial and 128-bit id of the open handle) and a regular one (links passed over),
// and named for the judge in the drive form of the first root (as given) that holds its
// final path (GetFinalPathNameByHandleW), or, when that lies outside every root, another of
// its names (FileHardLinkInformation, each name's folder opened by its id); a file no
// longer under a root, or the agent's own (hooks.ownWrite, by that name and the identity
// opened), is passed over. A journal that wrapped past the next USN
// (ERROR_JOURNAL_ENTRY_DELETED) or was made anew (another journal id) is an overflow of
// each of the volume's roots, and is then followed from its new next USN; one deleted and
// not made anew (ERROR_JOURNAL_DELETE_IN_PROGRESS, ERROR_JOURNAL_NOT_ACTIVE) is an overflow
// too, and the roots are watched by notifications for a while, as they are after any other
// failed read (with ERROR "Error when watching files" for each), each time after one walk
// of each root. The journal is asked for again after a pause (1 minute, doubled after every
// failure that follows a return, up to an hour, and 1 minute again once a read succeeds);
// when it answers, it is followed from its next USN at that moment, asked while the
// notifications still run, so nothing is lost between the two and no walk is needed.
// Elsewhere (FAT, exFAT, network drives, Wine): ReadDirectoryChangesW over the whole root
// (names, writes, sizes); a file added, written or renamed into place waits by its path and
// is opened by that path once it has settled (the notifications carry no handle), unless
// hooks.ownWrite says it is the agent's own (after the open, by path and identity). A
// notification whose records did not fit (no bytes, ERROR_NOTIFY_ENUM_DIR) is an overflow
// of that root. One reader thread per volume with a journal (it also watches that volume's
// roots by notifications once it gives the journal up), and one for all the other roots.
// No exec verdicts.
//
// Waiting files are kept in the order they become due (Windows: settle_queue.h; Linux:
// handle_queue.h; a file written again goes to the back), so each change and each settled file costs constant time under the
// lock, whatever the number waiting.
//
// Threads: corvel-watch (Windows: one per volume with a journal, and one for the other
// roots) reads the kernel's events and keeps the waiting files;
// corvel-watch-judge takes the settled ones (Linux: straight from the waiting files, under
// the lock, a few hundred at a time), opens and judges them (and runs the judge's look-ups and
// walks, see judge.h); with verdicts, corvel-exec answers the permission events and
// corvel-exec-act logs and quarantines the denied programs. All are started by start() and
// joined by the destructor; they share the job lock and the denial lock, each held to hand
// work over only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/file_scan.h"
#include "watch/judge.h"

namespace corvel::watch {

inline constexpr auto kSettleTime = std::chrono::seconds(1);
inline constexpr size_t kMaxWaitingFiles = 65536;
// Linux: files waiting by their handles cost about 56 bytes each (handle_queue.h), so many
// more may wait there: a burst of 200,000 files (at most 13 MiB) settles without a walk.
inline constexpr size_t kMaxWaitingHandles = 262144;
inline constexpr size_t kMaxHeldFiles = 512;
inline constexpr uint64_t kMaxVerdictBytes = 8 << 20;
inline constexpr auto kVerdictWait = std::chrono::milliseconds(50);

// Logs ERROR "Error when watching files" with "root" and "err" once for each of `roots`
// (a failure that costs every root its watch). Both builds.
void logRootsNotWatched(const std::vector<std::string>& roots, std::string_view err);

class FileWatch {
 public:
  // Starts watching `roots` (as a scan names them). Never fails: a root that cannot be
  // watched is logged (see above), and a watch with no root watched holds nothing.
  static std::unique_ptr<FileWatch> start(const std::vector<std::string>& roots, const WatchSettings& settings,
                                          const scan::ScanServices& services, const WatchHooks& hooks);
  ~FileWatch();  // stops both threads and joins them
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The roots being watched (as given).
  const std::vector<std::string>& watchedRoots() const;
#ifdef _WIN32
  // Those of them followed through the change journal at start.
  std::vector<std::string> journalRoots() const;
#endif

  struct Impl;

 private:
  explicit FileWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::watch
