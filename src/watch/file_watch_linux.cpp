#include "watch/file_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/fs/closable_file.h"
#include "base/fs/file_identity_linux.h"
#include "base/fs/kept_times_linux.h"
#include "base/format.h"
#include "base/posix/util.h"
#include "base/process/thread_name.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "scan/hash_lookup.h"
#include "scan/scan_report.h"
#include "watch/handle_queue.h"

namespace corvel::watch {

namespace {

using posix::Fd;

// Jobs other than settled files (walks, programs handed over by the verdicts) waiting for
// the judge; a program that finds this full is left to the watch's own events.
constexpr size_t kJudgeQueue = 256;
// Settled files the judge takes out of the waiting queue at a time.
constexpr size_t kTakeAtOnce = 256;
// The group that reports file handles copies events only (about 50 bytes each): one read
// takes over a thousand. The group whose events carry a descriptor, which the kernel opens
// as it is read, keeps a small buffer, so that one read's descriptors (about 170) stay far
// below the process's limit.
constexpr size_t kHandleEventBuffer = 64 * 1024;
constexpr size_t kEventBuffer = 4 * 1024;
// After a read that found events, the reader lets more gather before it looks again, so
// that a writer's burst wakes it once per pause and not once per file; the kernel's queue
// (16,384 events) holds far more than a pause brings. A quiet watch sleeps until an event.
constexpr auto kReadPause = std::chrono::milliseconds(10);
constexpr unsigned kMaxHandleBytes = 128;  // MAX_HANDLE_SZ
// Events whose descriptor the kernel could not open carry the error instead of being
// dropped unseen (Linux 6.13 and later).
#ifndef FAN_REPORT_FD_ERROR
#define FAN_REPORT_FD_ERROR 0x00002000
#endif
// A burst of writes: a read round (the reads until the kernel's queue is empty, between two
// pauses) brought at least kBurstChanges files, over 10,000 a second. While one goes on,
// and kBurstHold after it, settled files wait for the judge (up to kMaxBurstDelay past their
// due time, or until half the queue is full), so that the writer has the processors to
// itself and its files are judged right after it; a steady trickle of writes never waits.
constexpr size_t kBurstChanges = 128;
constexpr auto kBurstHold = std::chrono::milliseconds(50);
constexpr auto kMaxBurstDelay = std::chrono::seconds(4);
// The judge's nice value (the below-normal class's).
constexpr int kJudgeNice = 10;
// Denied starts waiting for their line and quarantine; more are refused all the same.
constexpr size_t kMaxBlockedWaiting = 1024;

// The waiting queue's keys. A file with a handle: its file system's slot, then the handle's
// type (4 bytes) and bytes, as fanotify reports it and name_to_handle_at gives it (the
// handle names the inode and its generation: a number reused by a new file is another
// key). A file held by its descriptor (a file system without handles): kHeldKey, then its
// device and inode (8 bytes each), the descriptor kept beside the queue.
constexpr uint8_t kHeldKey = 0xff;
constexpr size_t kMaxFileSystems = 255;
constexpr size_t kMaxKeyBytes = 1 + 4 + kMaxHandleBytes;

struct Root {
  std::string given;  // as the scan names it
  std::string real;   // resolved, without a trailing "/" (except "/" itself)
  Fd dir;             // the root directory, the mount reference for file handles
  fsid_t fsid{};
  size_t fs = 0;      // its slot in the file systems' table
  bool watched = false;
  bool handles = false;  // marked in the group that reports file handles
  // The root's walk after an overflow (under the watch's lock): queued (the root's events
  // are left to it), running (events are the watch's again; another overflow makes it
  // pending), or running with another walk pending after it.
  enum class Walk { kNone, kQueued, kRunning, kRunningPending } walk = Walk::kNone;
};

// A file system a watched root lies on (one slot for every root on it).
struct FileSystem {
  fsid_t fsid{};
  uint64_t dev = 0;
  std::vector<size_t> roots;
};

// A key of the waiting queue, built in place.
struct WaitKey {
  uint8_t len = 0;
  uint8_t bytes[kMaxKeyBytes];
  std::span<const uint8_t> span() const { return {bytes, len}; }
};

// A file changed (read from the kernel's events, applied to the queue under the lock).
struct Change {
  WaitKey key;
  Fd held;  // with a kHeldKey key
  size_t root = 0;  // a held file's root
};

// A file the judge takes: its key, and its descriptor when held.
struct Settled {
  WaitKey key;
  Fd held;
};

struct HeldKey {
  uint64_t dev, ino;
  bool operator==(const HeldKey&) const = default;
};
struct HeldKeyHash {
  size_t operator()(const HeldKey& k) const { return std::hash<uint64_t>()(k.dev * 0x9e3779b97f4a7c15ull ^ k.ino); }
};

// A program denied at its start, for the thread that logs and quarantines it.
struct Blocked {
  std::string path;
  FileIdentity identity;
  HitDigestSet::Md5 md5;
  HitDigestSet::Sha256 sha256;
};

// A job for the judge beside the settled files: a program's descriptor, or a root to walk.
struct Job {
  Fd file;
  size_t walkRoot = 0;
};

std::string fdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link, out.data(), out.size());
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

bool sameFsid(const fsid_t& a, const fsid_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The key of a file of file system `fs` with handle `fh`.
void handleKey(size_t fs, const struct file_handle* fh, WaitKey& key) {
  key.bytes[0] = static_cast<uint8_t>(fs);
  std::memcpy(key.bytes + 1, &fh->handle_type, 4);
  std::memcpy(key.bytes + 5, fh->f_handle, fh->handle_bytes);
  key.len = static_cast<uint8_t>(5 + fh->handle_bytes);
}

// The handle of a handle key, rebuilt in `buf`.
struct file_handle* keyHandle(const WaitKey& key, char* buf) {
  auto* fh = reinterpret_cast<struct file_handle*>(buf);
  fh->handle_bytes = static_cast<unsigned>(key.len - 5);
  std::memcpy(&fh->handle_type, key.bytes + 1, 4);
  std::memcpy(fh->f_handle, key.bytes + 5, fh->handle_bytes);
  return fh;
}

// Whether files below `dir` can be opened again by their handles (the file system encodes
// and decodes them; some only encode them, for fanotify's reports).
bool opensByHandle(int dir) {
  alignas(struct file_handle) char buf[sizeof(struct file_handle) + kMaxHandleBytes];
  auto* fh = reinterpret_cast<struct file_handle*>(buf);
  fh->handle_bytes = kMaxHandleBytes;
  int mountId = 0;
  if (::name_to_handle_at(dir, "", fh, &mountId, AT_EMPTY_PATH) != 0) return false;
  Fd again(::open_by_handle_at(dir, fh, O_PATH | O_CLOEXEC));
  return again.get() >= 0;
}

// The descriptors the kernel opens for events count against the process's own limit (1024
// by default under a service manager): the soft limit goes up to the hard one, so that a
// burst of writes cannot exhaust it and make the kernel refuse unrelated program starts.
void raiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

struct FileWatch::Impl {
  std::vector<Root> roots;
  std::vector<FileSystem> fileSystems;
  std::vector<std::string> watchedGiven;
  Fd handleGroup;  // FAN_CLOSE_WRITE, reporting file handles (FAN_REPORT_FID)
  Fd notify;       // FAN_CLOSE_WRITE, with descriptors, for file systems that cannot reopen handles
  Fd renames;      // FAN_MOVED_TO, directory handle and name; may be closed
  Fd stopRead, stopWrite;
  const pid_t self = ::getpid();
  WatchHooks hooks;
  std::unique_ptr<Judge> judge;

  // The file systems of the watched roots (device, and the id under which the digest
  // cache describes their files, 0: none), fixed before any thread starts; the verdicts
  // read nothing else to tell a file's identity.
  std::vector<std::pair<uint64_t, uint64_t>> rootFileSystems;
  // Judge-only: the same for every device met (nested mounts), looked up once each.
  std::unordered_map<uint64_t, uint64_t> judgedFileSystems;

  // Reader-only: the changes of one read, applied to the queue at once, and how many the
  // current read round brought.
  std::vector<Change> changes;
  size_t roundChanges = 0;
  std::vector<char> eventBuffer;

  // Shared: the waiting files (oldest change first) and the descriptors of those held, the
  // judge's other jobs.
  std::mutex mu;
  std::condition_variable jobsReady;
  HandleQueue waiting{kMaxWaitingHandles};
  std::unordered_map<HeldKey, Fd, HeldKeyHash> held;
  std::deque<Job> jobs;
  size_t fileJobs = 0;
  bool stopping = false;
  Clock::time_point burstUntil{};  // settled files wait for the judge until then (see kBurstChanges)

  std::thread reader, judger;

  // Exec verdicts (blockExecution): the permission group, its thread and what it needs,
  // made before it starts, and the hand-off of denials to the thread that acts on them.
  Fd perm;
  std::optional<crypto::Digest> verdictSha;
  std::vector<uint8_t> verdictBuffer;
  std::thread verdicter, blocker;
  std::timed_mutex blockedMu;
  std::condition_variable_any blockedReady;
  std::deque<Blocked> blocked;
  bool blockerStop = false;

  // The root a resolved path lies under, and the rest of the path after it.
  // The deepest root wins: "/home" before "/" for a file on the /home mount, so that its
  // handle is opened through a directory of its own file system.
  std::optional<size_t> rootOf(std::string_view path, std::string_view& rest) const {
    std::optional<size_t> best;
    for (size_t i = 0; i < roots.size(); ++i) {
      const Root& r = roots[i];
      if (!r.watched || path.empty() || path.front() != '/') continue;
      if (best && roots[*best].real.size() >= r.real.size()) continue;
      if (r.real == "/") {
        rest = path.substr(1);
        best = i;
      } else if (path.size() > r.real.size() && path.starts_with(r.real) && path[r.real.size()] == '/') {
        rest = path.substr(r.real.size() + 1);
        best = i;
      }
    }
    return best;
  }

  std::string reportPath(size_t root, std::string_view rest) const {
    std::string p = roots[root].given;
    if (p.empty() || p.back() != '/') p += '/';
    p += rest;
    return p;
  }

  // At most one walk of a root runs, and the overflows while it runs fold into one walk
  // after it. Every overflow of the kernel's queue (`kernel`) is logged; the waiting files'
  // limit, met again by every further file while it is full, only when it queues a walk.
  // `quiet`: a walk that is no overflow (a file that may have a name under a root), not
  // logged.
  void overflow(size_t root, bool kernel, bool quiet = false) {
    bool queued = false;
    {
      std::lock_guard lock(mu);
      Root& r = roots[root];
      if (r.walk == Root::Walk::kNone) {
        r.walk = Root::Walk::kQueued;
        jobs.push_back(Job{Fd(), root});
        jobsReady.notify_one();
        queued = true;
      } else if (r.walk == Root::Walk::kRunning) {
        r.walk = Root::Walk::kRunningPending;
        queued = true;
      }
    }
    if ((queued || kernel) && !quiet) logger.warn("File watch overflowed", "root", roots[root].given);
  }

  bool walkQueued(size_t root) {
    std::lock_guard lock(mu);
    return roots[root].walk == Root::Walk::kQueued;
  }

  // The root's walk is over: the one pending, if any, is queued.
  void walkDone(size_t root) {
    std::lock_guard lock(mu);
    Root& r = roots[root];
    if (r.walk == Root::Walk::kRunningPending) {
      r.walk = Root::Walk::kQueued;
      jobs.push_back(Job{Fd(), root});
      jobsReady.notify_one();
    } else {
      r.walk = Root::Walk::kNone;
    }
  }

  // The id of a watched root's file system of device `dev` (0: none, or not a root's).
  uint64_t rootFileSystemId(uint64_t dev) const {
    for (const auto& [d, id] : rootFileSystems)
      if (d == dev) return id;
    return 0;
  }

  // What the digest cache's rule sees of the open file `fd` with stat `st` (judge thread).
  ObservedFile observeJudged(int fd, const struct stat& st) {
    const uint64_t dev = static_cast<uint64_t>(st.st_dev);
    auto it = judgedFileSystems.find(dev);
    if (it == judgedFileSystems.end()) {
      bool known = false;
      uint64_t id = 0;
      for (const auto& [d, rootId] : rootFileSystems)
        if (d == dev) known = true, id = rootId;
      if (!known) id = keptTimesFileSystemId(fd, st.st_dev);
      it = judgedFileSystems.emplace(dev, id).first;
    }
    return observedFromStat(st, it->second, st.st_dev);
  }

  // The slot of the file system with id `fsid`, if a watched root lies on it.
  std::optional<size_t> fileSystemOf(const fsid_t& fsid) const {
    for (size_t i = 0; i < fileSystems.size(); ++i)
      if (sameFsid(fileSystems[i].fsid, fsid)) return i;
    return std::nullopt;
  }

  // Every watched root of file system `fs` (a full queue: which root the file is under is
  // told only once it is opened), or of the group `handles` says (the kernel's queue).
  void overflowFileSystem(size_t fs, bool quiet = false) {
    for (size_t r : fileSystems[fs].roots)
      if (roots[r].watched) overflow(r, false, quiet);
  }
  void overflowGroup(bool handles) {
    for (size_t i = 0; i < roots.size(); ++i)
      if (roots[i].watched && roots[i].handles == handles) overflow(i, true);
  }

  // One written file, open as `fd` (taken; the group with descriptors), by process `pid`.
  void onWritten(Fd fd, pid_t pid) {
    if (pid == self) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string_view rest;
    const auto root = rootOf(fdPath(fd.get()), rest);
    if (!root) return;
    Change& c = changes.emplace_back();
    alignas(struct file_handle) char buf[sizeof(struct file_handle) + kMaxHandleBytes];
    auto* fh = reinterpret_cast<struct file_handle*>(buf);
    fh->handle_bytes = kMaxHandleBytes;
    int mountId = 0;
    if (::name_to_handle_at(fd.get(), "", fh, &mountId, AT_EMPTY_PATH) == 0) {
      size_t fs = roots[*root].fs;
      for (size_t i = 0; i < fileSystems.size(); ++i)
        if (fileSystems[i].dev == static_cast<uint64_t>(st.st_dev)) fs = i;
      handleKey(fs, fh, c.key);
      return;
    }
    // No handles here: the descriptor itself waits (at most kMaxHeldFiles of them).
    c.key.bytes[0] = kHeldKey;
    const HeldKey k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    std::memcpy(c.key.bytes + 1, &k.dev, 8);
    std::memcpy(c.key.bytes + 9, &k.ino, 8);
    c.key.len = 17;
    c.held = std::move(fd);
    c.root = *root;
  }

  // A file renamed into a directory (by its handle) under `name`.
  void onMovedTo(const fsid_t& fsid, const struct file_handle* dirHandle, const char* name, pid_t pid) {
    if (pid == self) return;
    const auto fs = fileSystemOf(fsid);
    if (!fs) return;
    for (size_t i : fileSystems[*fs].roots) {
      const Root& r = roots[i];
      if (!r.watched) continue;
      Fd dir(::open_by_handle_at(r.dir.get(), const_cast<struct file_handle*>(dirHandle),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return;
      struct stat before {};
      if (::fstatat(dir.get(), name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return;
      if (r.handles) {
        // Its handle, as the writes' events give it: the judge opens the file by that and
        // checks again that it is a regular file under a root.
        alignas(struct file_handle) char buf[sizeof(struct file_handle) + kMaxHandleBytes];
        auto* fh = reinterpret_cast<struct file_handle*>(buf);
        fh->handle_bytes = kMaxHandleBytes;
        int mountId = 0;
        if (::name_to_handle_at(dir.get(), name, fh, &mountId, 0) != 0) return;
        handleKey(*fs, fh, changes.emplace_back().key);
        return;
      }
      Fd file(::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (file.get() < 0) return;
      struct stat st {};
      if (::fstat(file.get(), &st) != 0 || st.st_ino != before.st_ino || st.st_dev != before.st_dev) return;
      return onWritten(std::move(file), 0 /* not ours: checked above */);
    }
  }

  // One written file of the group that reports handles: the information records after the
  // metadata carry its file system's id and its handle.
  void onWrittenHandle(const struct fanotify_event_metadata* ev) {
    if (ev->pid == self) return;
    const char* p = reinterpret_cast<const char*>(ev) + ev->metadata_len;
    const char* end = reinterpret_cast<const char*>(ev) + ev->event_len;
    while (p + sizeof(struct fanotify_event_info_header) <= end) {
      const auto* hdr = reinterpret_cast<const struct fanotify_event_info_header*>(p);
      if (hdr->len < sizeof *hdr || p + hdr->len > end) return;
      if (hdr->info_type == FAN_EVENT_INFO_TYPE_FID &&
          hdr->len >= sizeof(struct fanotify_event_info_fid) + sizeof(struct file_handle)) {
        const auto* fid = reinterpret_cast<const struct fanotify_event_info_fid*>(p);
        struct file_handle fh;
        std::memcpy(&fh, fid->handle, sizeof fh);
        if (fh.handle_bytes > kMaxHandleBytes ||
            sizeof(struct fanotify_event_info_fid) + sizeof fh + fh.handle_bytes > hdr->len)
          return;
        fsid_t fsid;
        std::memcpy(&fsid, &fid->fsid, sizeof fsid);
        const auto fs = fileSystemOf(fsid);
        if (!fs) return;
        Change& c = changes.emplace_back();
        c.key.bytes[0] = static_cast<uint8_t>(*fs);
        std::memcpy(c.key.bytes + 1, &fh.handle_type, 4);
        std::memcpy(c.key.bytes + 5, fid->handle + sizeof fh, fh.handle_bytes);
        c.key.len = static_cast<uint8_t>(5 + fh.handle_bytes);
        return;
      }
      p += hdr->len;
    }
  }

  // The changes of one read into the waiting queue, under the lock once; a file whose root
  // (every root of its file system, for a handle) waits for a walk is left to that walk.
  // Overflows of a full queue are told after the lock is let go.
  void applyChanges() {
    if (changes.empty()) return;
    const auto due = Clock::now() + kSettleTime;
    std::vector<size_t> full;  // file system slots, or roots of held files (+ kMaxFileSystems + 1)
    bool wake = false;
    {
      std::lock_guard lock(mu);
      wake = waiting.empty();
      for (Change& c : changes) {
        const bool isHeld = c.key.bytes[0] == kHeldKey;
        const auto walkWaits = [&](size_t r) { return roots[r].walk == Root::Walk::kQueued; };
        if (isHeld ? walkWaits(c.root)
                   : std::all_of(fileSystems[c.key.bytes[0]].roots.begin(), fileSystems[c.key.bytes[0]].roots.end(),
                                 walkWaits))
          continue;
        HeldKey hk{};
        if (isHeld) {
          std::memcpy(&hk.dev, c.key.bytes + 1, 8);
          std::memcpy(&hk.ino, c.key.bytes + 9, 8);
          if (held.size() >= kMaxHeldFiles && !held.contains(hk)) {
            full.push_back(kMaxFileSystems + 1 + c.root);
            continue;
          }
        }
        const auto touched = waiting.touch(c.key.span(), due);
        if (touched == HandleQueue::Touched::kFull) {
          full.push_back(isHeld ? kMaxFileSystems + 1 + c.root : c.key.bytes[0]);
          continue;
        }
        // A burst is of new files waiting: a file written again and again is one.
        if (touched == HandleQueue::Touched::kAdded) ++roundChanges;
        // The same device and inode may be a new file (a number reused after a removal):
        // what reaches the file is taken from this event, never kept from an earlier one.
        if (isHeld) held.insert_or_assign(hk, std::move(c.held));
      }
      if (wake && !waiting.empty()) jobsReady.notify_one();
    }
    changes.clear();
    std::sort(full.begin(), full.end());
    full.erase(std::unique(full.begin(), full.end()), full.end());
    for (size_t f : full) {
      if (f > kMaxFileSystems)
        overflow(f - kMaxFileSystems - 1, false);
      else
        overflowFileSystem(f);
    }
  }

  // Reads every event waiting in `group` (the one with descriptors, the renames' or the
  // handles'); true when there was one.
  bool readEvents(int group) {
    const bool handles = group == handleGroup.get();
    const size_t size = handles ? kHandleEventBuffer : kEventBuffer;
    char* buf = eventBuffer.data();
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(group, buf, size);
      if (n <= 0) break;  // EAGAIN: all read
      any = true;
      auto* ev = reinterpret_cast<const struct fanotify_event_metadata*>(buf);
      ssize_t left = n;
      for (; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
        if (ev->vers != FANOTIFY_METADATA_VERSION) continue;
        Fd fd(handles ? FAN_NOFD : ev->fd);  // FAN_NOFD (-1) for the renames' group and the overflow
        if (ev->mask & FAN_Q_OVERFLOW) {
          if (group == renames.get()) {
            for (size_t i = 0; i < roots.size(); ++i)
              if (roots[i].watched) overflow(i, true);
          } else {
            overflowGroup(handles);
          }
          continue;
        }
        if (handles) {
          if (ev->mask & FAN_CLOSE_WRITE) onWrittenHandle(ev);
          continue;
        }
        if (fd.get() >= 0) {
          if (ev->mask & FAN_CLOSE_WRITE) onWritten(std::move(fd), ev->pid);
          continue;
        }
        if (group == notify.get() && (ev->mask & FAN_CLOSE_WRITE)) {
          // A file written whose descriptor the kernel could not open (held under a lease by
          // another, out of descriptors): which file is not told, so every root of the group
          // is walked.
          if (ev->pid == self) continue;
          overflowGroup(false);
          continue;
        }
        if (!(ev->mask & FAN_MOVED_TO) || ev->pid == self) continue;
        // The information records after the metadata: the directory's handle and the name.
        const char* p = reinterpret_cast<const char*>(ev) + ev->metadata_len;
        const char* end = reinterpret_cast<const char*>(ev) + ev->event_len;
        while (p + sizeof(struct fanotify_event_info_header) <= end) {
          const auto* hdr = reinterpret_cast<const struct fanotify_event_info_header*>(p);
          if (hdr->len < sizeof *hdr || p + hdr->len > end) break;
          if (hdr->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME &&
              hdr->len >= sizeof(struct fanotify_event_info_fid) + sizeof(struct file_handle)) {
            const auto* fid = reinterpret_cast<const struct fanotify_event_info_fid*>(p);
            const auto* fh = reinterpret_cast<const struct file_handle*>(fid->handle);
            const char* name = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
            if (name < p + hdr->len && std::memchr(name, '\0', static_cast<size_t>(p + hdr->len - name)) &&
                fh->handle_bytes <= kMaxHandleBytes) {
              fsid_t fsid;
              std::memcpy(&fsid, &fid->fsid, sizeof fsid);
              onMovedTo(fsid, fh, name, ev->pid);
            }
          }
          p += hdr->len;
        }
      }
      applyChanges();
    }
    return any;
  }

  void readLoop() {
    setCurrentThreadName("corvel-watch");
    try {
      for (;;) {
        struct pollfd fds[4] = {{stopRead.get(), POLLIN, 0},
                                {handleGroup.get(), POLLIN, 0},
                                {notify.get(), POLLIN, 0},
                                {renames.get(), POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0 && errno != EINTR) {
          logEveryRoot(posix::osError("poll", errno).message());
          return;
        }
        if (fds[0].revents) return;
        bool any = false;
        if (fds[1].revents) any |= readEvents(handleGroup.get());
        if (fds[2].revents) any |= readEvents(notify.get());
        if (fds[3].revents) any |= readEvents(renames.get());
        if (roundChanges >= kBurstChanges) {
          std::lock_guard lock(mu);
          burstUntil = Clock::now() + kBurstHold;
        }
        roundChanges = 0;
        if (any) {
          struct pollfd stop = {stopRead.get(), POLLIN, 0};
          if (::poll(&stop, 1, static_cast<int>(kReadPause.count())) > 0) return;
        }
      }
    } catch (const std::exception& e) {
      logEveryRoot(e.what());
    }
  }

  void logEveryRoot(std::string_view err) const { logRootsNotWatched(watchedGiven, err); }

  // Judges a settled file: opened again by its handle (through each root of its file system
  // in turn, the first that names it under a root) or its held descriptor, when it is still
  // a regular file under a root whose walk does not wait.
  void judgeSettled(Settled& s) {
    Fd fd = std::move(s.held);
    std::string resolved;
    std::string_view rest;
    std::optional<size_t> root;
    if (s.key.bytes[0] == kHeldKey) {
      if (fd.get() < 0) return;  // its descriptor was lost with the memory to keep it
      resolved = fdPath(fd.get());
      root = rootOf(resolved, rest);
    } else {
      alignas(struct file_handle) char buf[sizeof(struct file_handle) + kMaxHandleBytes];
      auto* fh = keyHandle(s.key, buf);
      const FileSystem& fs = fileSystems[s.key.bytes[0]];
      // Named first through a descriptor that opens nothing (O_PATH reads nothing, breaks
      // no lease and wakes no other watcher), and opened for reading only once it is a
      // regular file under a root: the handle names that one file (its generation too).
      bool linked = false;  // a file of several names, none of them the one given under a root
      for (size_t r : fs.roots) {
        if (!roots[r].watched) continue;
        const int opened = ::open_by_handle_at(roots[r].dir.get(), fh, O_PATH | O_CLOEXEC);
        const int err = errno;
        Fd named(opened);
        if (opened < 0) return notOpened(r, fh, err);
        struct stat st {};
        if (::fstat(named.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
        linked = st.st_nlink > 1;
        resolved = fdPath(named.get());
        if (resolved == "/") {
          // A file whose names have left the kernel's cache opens without one (its path is
          // the bare "/"): where it lies is not known, so the roots of its file system are
          // walked, which find it under its name.
          overflowFileSystem(s.key.bytes[0]);
          return;
        }
        root = rootOf(resolved, rest);
        if (!root) continue;
        const int readable = ::open_by_handle_at(roots[r].dir.get(), fh, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        const int readErr = errno;
        fd = Fd(readable);
        if (readable < 0) return notOpened(r, fh, readErr);
        break;
      }
      if (!root && linked) {
        // The kernel names a file of several names by one of them, which need not be the
        // one it was written under: one of the others may lie under a root, so the roots
        // of its file system are walked, which name it there.
        overflowFileSystem(s.key.bytes[0], true);
        return;
      }
    }
    if (!root || fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
    if (walkQueued(*root)) return;  // left to that walk
    judgeOpen(std::move(fd), st, *root, rest);
  }

  // Judges the regular file open as `fd` (stat `st`) at `rest` below root `root`.
  void judgeOpen(Fd fd, const struct stat& st, size_t root, std::string_view rest) {
    const std::string path = reportPath(root, rest);
    const ObservedFile seen = observeJudged(fd.get(), st);
    ClosableFile file;
    file.adopt(fd.release(), factsFromStat(st), path);
    judge->judge(file, path, &seen);
  }

  // A program handed over by the verdicts, open as `fd`.
  void judgeProgram(Fd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
    std::string_view rest;
    const std::string resolved = fdPath(fd.get());
    const auto root = rootOf(resolved, rest);
    if (root) judgeOpen(std::move(fd), st, *root, rest);
  }

  // A settled file that its handle did not open through root `r` (`err`): removed since
  // (ESTALE, ENOENT), or written and then held by another (a lease: EWOULDBLOCK) or
  // otherwise refused, which counts as not read. It is named through a handle that opens
  // nothing (O_PATH breaks no lease and reads nothing), under its root.
  void notOpened(size_t r, struct file_handle* fh, int err) {
    if (err == ESTALE || err == ENOENT) return;
    logger.debug("Error when collecting hash profile", "err", posix::osError("open_by_handle_at", err));
    Fd named(::open_by_handle_at(roots[r].dir.get(), fh, O_PATH | O_CLOEXEC));
    if (named.get() < 0) return;  // removed meanwhile
    struct stat st {};
    if (::fstat(named.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
    std::string_view rest;
    const std::string resolved = fdPath(named.get());
    const auto root = rootOf(resolved, rest);
    if (root) judge->notRead(reportPath(*root, rest));
  }

  // The verdict on one program start: deny only a program under a root whose content is in
  // the set, hashed here from the event's descriptor when it is at most kMaxVerdictBytes.
  // Waits for nothing but that read and the set's lock (at most kVerdictWait).
  bool denies(int fd, pid_t pid, Blocked& out) {
    if (pid == self || fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string_view rest;
    const std::string resolved = fdPath(fd);
    const auto root = rootOf(resolved, rest);
    // A path that cannot be read (longer than the kernel gives back) is no way around the
    // verdict: the content decides, and the program is named as far as known.
    if (!root && !resolved.empty()) return false;
    // The waits beside the hashing (the cache's lock, the set's) share one budget.
    auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(kVerdictWait);
    bool known = false;
    if (hooks.knownDigests != nullptr) {
      if (const uint64_t fsid = rootFileSystemId(static_cast<uint64_t>(st.st_dev)); fsid != 0) {
        const auto asked = Clock::now();
        scan::CachedDigests cached;
        if (hooks.knownDigests->find(observedFromStat(st, fsid, st.st_dev), budget, cached) ==
            scan::SharedDigestCache::Lookup::kFound) {
          std::memcpy(out.sha256.data(), cached.sha256, 32);
          known = true;
        }
        budget -= std::min(budget, std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - asked));
      }
    }
    if (!known && !hashProgram(fd, st, out)) return false;
    if (hooks.hitDigests->find(out.sha256, budget, out.md5) != HitDigestSet::Lookup::kFound) return false;
    out.path = root ? reportPath(*root, rest) : std::string();
    out.identity = factsFromStat(st).identity;
    return true;
  }

  // The SHA-256 of the program open as `fd` (stat `st`) into `out`, when it is at most
  // kMaxVerdictBytes and can be read.
  bool hashProgram(int fd, const struct stat& st, Blocked& out) {
    if (static_cast<uint64_t>(st.st_size) > kMaxVerdictBytes) return false;
    crypto::Digest& sha = *verdictSha;
    uint64_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, verdictBuffer.data(), verdictBuffer.size(), static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        (void)sha.finish();
        return false;
      }
      if (n == 0) break;
      sha.update(verdictBuffer.data(), static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
      if (at > kMaxVerdictBytes) {
        (void)sha.finish();
        return false;
      }
    }
    const crypto::DigestValue d = sha.finish();
    std::memcpy(out.sha256.data(), d.bytes.data(), 32);
    return true;
  }

  // A program too large to be hashed for its verdict, under a root: judged after its start.
  bool largeProgram(int fd, pid_t pid) const {
    if (pid == self) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxVerdictBytes;
  }

  // Hands the program's descriptor to the judge when its queue is free at once and has room;
  // otherwise the program is left to the watch's own events.
  void judgeLater(Fd fd) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || fileJobs >= kJudgeQueue) return;
    jobs.push_back(Job{std::move(fd), 0});
    ++fileJobs;
    jobsReady.notify_one();
  }

  void verdictLoop() {
    setCurrentThreadName("corvel-exec");
    alignas(struct fanotify_event_metadata) char buf[4096];
    for (;;) {
      struct pollfd fds[2] = {{stopRead.get(), POLLIN, 0}, {perm.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // Out of memory for the poll: look again shortly (the events wait in the kernel).
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents) return;  // the watch is stopping; it closes the group right after
      for (;;) {
        const ssize_t n = ::read(perm.get(), buf, sizeof buf);
        if (n <= 0) break;
        auto* ev = reinterpret_cast<const struct fanotify_event_metadata*>(buf);
        ssize_t left = n;
        for (; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
          Fd fd(ev->fd);
          if (fd.get() < 0) continue;
          Blocked b;
          bool deny = false;
          try {
            deny = (ev->mask & FAN_OPEN_EXEC_PERM) && denies(fd.get(), ev->pid, b);
          } catch (...) {
            deny = false;  // out of memory: allowed, never left unanswered
          }
          struct fanotify_response r {};
          r.fd = fd.get();
          r.response = deny ? FAN_DENY : FAN_ALLOW;
          [[maybe_unused]] const ssize_t w = ::write(perm.get(), &r, sizeof r);
          if (!deny) {
            try {
              if (largeProgram(fd.get(), ev->pid)) judgeLater(std::move(fd));
            } catch (...) {
              // Out of memory: the program is left to the watch's own events.
            }
            continue;
          }
          try {
            std::unique_lock lock(blockedMu, std::defer_lock);
            // Bounded: a program started again and again while its quarantine fails costs
            // one entry per start, up to this many waiting.
            if (lock.try_lock_for(kVerdictWait) && blocked.size() < kMaxBlockedWaiting) {
              blocked.push_back(std::move(b));
              blockedReady.notify_one();
            }
          } catch (...) {
            // The start was denied; its quarantine and line are lost with the memory.
          }
        }
      }
    }
  }

  // Logs every denial and quarantines the program, as the judge would (class "malware").
  void blockerLoop() {
    setCurrentThreadName("corvel-exec-act");
    for (;;) {
      Blocked b;
      {
        std::unique_lock lock(blockedMu);
        blockedReady.wait(lock, [&] { return blockerStop || !blocked.empty(); });
        if (blocked.empty()) return;
        b = std::move(blocked.front());
        blocked.pop_front();
      }
      try {
        const auto hex = [](const auto& bytes) {
          return crypto::toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        };
        logger.warn("Blocked execution", "path", b.path, "md5", hex(b.md5), "sha256", hex(b.sha256));
        quarantine::ScannedFile seen;
        seen.identity = b.identity;
        std::memcpy(seen.flagged.bytes.data(), b.sha256.data(), 32);
        seen.flagged.size = 32;
        seen.sha256 = seen.flagged;
        std::memcpy(seen.md5.bytes.data(), b.md5.data(), 16);
        seen.md5.size = 16;
        // A program whose path could not be read was refused all the same; there is no
        // path to quarantine it by.
        if (!b.path.empty()) (void)scan::respondToFile(scan::kFileClassMalware, b.path, seen, hooks.quarantineFile);
      } catch (const std::exception& e) {
        logEveryRoot(e.what());
      }
    }
  }

  void walkRoot(size_t root) {
    try {
      judge->walk(roots[root].given);
    } catch (...) {
      walkDone(root);
      throw;
    }
    walkDone(root);
  }

  // When the judge may take the file due first (under the lock; nullopt: none waits): when
  // it is due, or, during a burst of writes, once the burst is over, kMaxBurstDelay late at
  // most, or at once when half the queue is full.
  std::optional<Clock::time_point> takeAt() const {
    const auto due = waiting.nextDue();
    if (!due) return std::nullopt;
    const auto now = Clock::now();
    if (now >= burstUntil || waiting.size() >= kMaxWaitingHandles / 2) return due;
    return std::max(*due, std::min(burstUntil, *due + kMaxBurstDelay));
  }

  void judgeLoop() {
    setCurrentThreadName("corvel-watch-judge");
    // Judging is background work: on a busy machine the processes writing the files come
    // first. The look-up and walk threads this thread starts inherit the value; the exec
    // verdicts and the reader keep theirs.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kJudgeNice);
    std::optional<Clock::time_point> next;
    std::vector<Settled> settled;
    settled.reserve(kTakeAtOnce);
    for (;;) {
      Job job;
      bool have = false;
      {
        std::unique_lock lock(mu);
        const auto ready = [&] {
          const auto at = takeAt();
          return stopping || !jobs.empty() || (at && *at <= Clock::now());
        };
        while (!ready()) {
          std::optional<Clock::time_point> until = next;
          if (const auto at = takeAt(); at && (!until || *at < *until)) until = at;
          if (!until) {
            jobsReady.wait(lock);
          } else if (jobsReady.wait_until(lock, *until) == std::cv_status::timeout) {
            break;
          }
        }
        if (stopping) return;
        if (!jobs.empty()) {
          have = true;
          job = std::move(jobs.front());
          jobs.pop_front();
          if (job.file.get() >= 0)
            --fileJobs;
          else
            roots[job.walkRoot].walk = Root::Walk::kRunning;  // events from here on are the watch's again
        }
        const auto now = Clock::now();
        for (auto at = takeAt(); settled.size() < kTakeAtOnce && at && *at <= now; at = takeAt()) {
          Settled& s = settled.emplace_back();
          const auto key = waiting.frontKey();
          s.key.len = static_cast<uint8_t>(key.size());
          std::memcpy(s.key.bytes, key.data(), key.size());
          if (s.key.bytes[0] == kHeldKey) {
            HeldKey hk{};
            std::memcpy(&hk.dev, s.key.bytes + 1, 8);
            std::memcpy(&hk.ino, s.key.bytes + 9, 8);
            if (auto it = held.find(hk); it != held.end()) {
              s.held = std::move(it->second);
              held.erase(it);
            }
          }
          waiting.popFront();
        }
      }
      for (Settled& s : settled) {
        // A file that could not be judged is not dropped: its roots are walked.
        try {
          judgeSettled(s);
        } catch (const std::exception& e) {
          logger.error("Error when collecting hash profile", "err", e.what());
          if (s.key.bytes[0] == kHeldKey)
            overflowGroup(false);
          else
            overflowFileSystem(s.key.bytes[0]);
        }
      }
      settled.clear();
      try {
        if (have && job.file.get() >= 0)
          judgeProgram(std::move(job.file));
        else if (have)
          walkRoot(job.walkRoot);
        next = judge->tick(Clock::now());
      } catch (const std::exception& e) {
        logEveryRoot(e.what());
      }
    }
  }
};

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::vector<std::string>& FileWatch::watchedRoots() const { return impl_->watchedGiven; }

std::unique_ptr<FileWatch> FileWatch::start(const std::vector<std::string>& roots, const WatchSettings& settings,
                                            const scan::ScanServices& services, const WatchHooks& hooks) {
  auto impl = std::make_unique<Impl>();
  const auto failAll = [&](const Error& err) {
    logRootsNotWatched(roots, err.message());
    return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
  };
  auto judge = Judge::create(settings, services, hooks);
  if (!judge) return failAll(judge.error());
  impl->judge = std::move(*judge);
  impl->hooks = hooks;
  // Verdicts on program starts, with everything they need made here, before the marks.
  if (settings.blockExecution && hooks.hitDigests != nullptr) {
    auto sha = crypto::Digest::create(crypto::DigestAlgorithm::kSha256);
    if (!sha) return failAll(sha.error());
    impl->verdictSha.emplace(std::move(*sha));
    impl->verdictBuffer.resize(1 << 20);
    // O_NONBLOCK for the events' descriptors: the kernel opens them as the agent reads, and
    // a blocking open would wait for a user's lease to break (45 s) with every start queued
    // behind it; with it a leased program alone is refused. A core dump handed to a helper
    // program would wait for that helper's start, which waits for this process: no dumps.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    impl->perm = Fd(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
    if (impl->perm.get() < 0) return failAll(posix::osError("fanotify_init", errno));
  }

  raiseDescriptorLimit();
  impl->notify = Fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FD_ERROR,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
  if (impl->notify.get() < 0 && errno == EINVAL)  // a kernel before 6.13: such an event is lost unseen
    impl->notify = Fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                      O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
  if (impl->notify.get() < 0) return failAll(posix::osError("fanotify_init", errno));
  impl->renames = Fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME, O_RDONLY));
  // Writes on file systems whose files open again by handle: the events carry the handle
  // and no descriptor, so reading them costs no open, no close and no look at the file.
  impl->handleGroup = Fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID, O_RDONLY));
  impl->eventBuffer.resize(kHandleEventBuffer);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failAll(posix::osError("pipe2", errno));
  impl->stopRead = Fd(pipeFds[0]);
  impl->stopWrite = Fd(pipeFds[1]);

  for (const std::string& given : roots) {
    Root r;
    r.given = given;
    r.dir = Fd(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char* real = r.dir.get() >= 0 ? ::realpath(given.c_str(), nullptr) : nullptr;
    struct statfs sfs {};
    if (r.dir.get() < 0 || !real || ::fstatfs(r.dir.get(), &sfs) != 0) {
      logger.error("Error when watching files", "root", given, "err", posix::pathError("open", given, errno));
      std::free(real);
      impl->roots.push_back(std::move(r));
      continue;
    }
    r.real = real;
    std::free(real);
    while (r.real.size() > 1 && r.real.back() == '/') r.real.pop_back();
    std::memcpy(&r.fsid, &sfs.f_fsid, sizeof r.fsid);
    struct stat dirSt {};
    if (::fstat(r.dir.get(), &dirSt) != 0) {
      logger.error("Error when watching files", "root", given, "err", posix::pathError("stat", given, errno));
      impl->roots.push_back(std::move(r));
      continue;
    }
    // Its file system's slot in the waiting files' keys (by id and device: file systems
    // without an id must not share one).
    const uint64_t dev = static_cast<uint64_t>(dirSt.st_dev);
    size_t fs = 0;
    while (fs < impl->fileSystems.size() &&
           !(sameFsid(impl->fileSystems[fs].fsid, r.fsid) && impl->fileSystems[fs].dev == dev))
      ++fs;
    if (fs == impl->fileSystems.size()) {
      if (fs >= kMaxFileSystems) {
        logger.error("Error when watching files", "root", given, "err",
                     Error(format("too many file systems watched: %d", static_cast<int64_t>(kMaxFileSystems))));
        impl->roots.push_back(std::move(r));
        continue;
      }
      impl->fileSystems.push_back(FileSystem{r.fsid, dev, {}});
    }
    r.fs = fs;
    // The whole file system where the kernel allows it, else the mount; in the group that
    // reports handles where its files open again by them, else in the one with descriptors.
    const auto mark = [&](int group) {
      int marked = ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CLOSE_WRITE, r.dir.get(), nullptr);
      if (marked != 0 && (errno == EINVAL || errno == EXDEV || errno == EOPNOTSUPP))
        marked = ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, r.dir.get(), nullptr);
      return marked;
    };
    int marked = -1;
    if (impl->handleGroup.get() >= 0 && opensByHandle(r.dir.get())) {
      marked = mark(impl->handleGroup.get());
      r.handles = marked == 0;
    }
    if (marked != 0) marked = mark(impl->notify.get());
    if (marked != 0) {
      logger.error("Error when watching files", "root", given, "err", posix::osError("fanotify_mark", errno));
      impl->roots.push_back(std::move(r));
      continue;
    }
    impl->fileSystems[fs].roots.push_back(impl->roots.size());
    if (impl->perm.get() >= 0) {
      int permMarked = ::fanotify_mark(impl->perm.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM,
                                       r.dir.get(), nullptr);
      if (permMarked != 0 && (errno == EINVAL || errno == EXDEV || errno == EOPNOTSUPP))
        permMarked = ::fanotify_mark(impl->perm.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM,
                                     r.dir.get(), nullptr);
      if (permMarked != 0)
        logger.error("Error when watching files", "root", given, "err", posix::osError("fanotify_mark", errno));
    }
    // Renames into place, where the kernel reports them for this file system.
    if (impl->renames.get() >= 0 &&
        ::fanotify_mark(impl->renames.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_MOVED_TO, r.dir.get(),
                        nullptr) != 0)
      logger.debug("Renames are not watched", "root", given, "err", posix::osError("fanotify_mark", errno));
    r.watched = true;
    if (impl->rootFileSystemId(dev) == 0)
      impl->rootFileSystems.emplace_back(dev, keptTimesFileSystemId(r.dir.get(), dirSt.st_dev));
    impl->watchedGiven.push_back(given);
    impl->roots.push_back(std::move(r));
  }
  if (impl->watchedGiven.empty()) return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));

  Impl* p = impl.get();
  try {
    p->judger = std::thread([p] { p->judgeLoop(); });
    p->reader = std::thread([p] { p->readLoop(); });
    if (p->perm.get() >= 0) {
      p->blocker = std::thread([p] { p->blockerLoop(); });
      p->verdicter = std::thread([p] { p->verdictLoop(); });
    }
  } catch (const std::exception& e) {
    // No verdict thread runs (it is started last): the marks go with the group, or every
    // program start would wait for an answer that never comes.
    if (!p->verdicter.joinable()) p->perm.reset();
    auto watch = std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
    logRootsNotWatched(p->watchedGiven, e.what());
    return watch;  // the destructor stops what was started
  }
  logger.info("File watch started", "roots", p->watchedGiven);
  return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
}

FileWatch::~FileWatch() {
  if (!impl_) return;
  if (impl_->stopWrite.get() >= 0) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->stopWrite.get(), &c, 1);
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->verdicter.joinable()) impl_->verdicter.join();
  impl_->perm.reset();  // from here the kernel allows every start
  {
    std::lock_guard lock(impl_->blockedMu);
    impl_->blockerStop = true;
  }
  impl_->blockedReady.notify_all();
  if (impl_->blocker.joinable()) impl_->blocker.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->jobsReady.notify_all();
  if (impl_->judger.joinable()) impl_->judger.join();
  impl_->judge.reset();  // waits for its look-ups and ends its windows
}

}  // namespace corvel::watch
