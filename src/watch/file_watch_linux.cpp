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
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/fs/closable_file.h"
#include "base/fs/file_identity_linux.h"
#include "base/fs/kept_times_linux.h"
#include "base/posix/util.h"
#include "base/process/thread_name.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "scan/hash_lookup.h"
#include "scan/scan_report.h"

namespace corvel::watch {

namespace {

using posix::Fd;

// Settled files handed to the judge at a time; the rest keep waiting (and coalescing).
constexpr size_t kJudgeQueue = 256;
// How often the reader looks again when the judge's queue is full.
constexpr auto kJudgeFullPoll = std::chrono::milliseconds(50);
// Each event of the write watch carries a descriptor the kernel opens as it is read: a small
// buffer keeps the descriptors of one read (about 170) far below the process's limit.
constexpr size_t kEventBuffer = 4 * 1024;
constexpr unsigned kMaxHandleBytes = 128;  // MAX_HANDLE_SZ
// Events whose descriptor the kernel could not open carry the error instead of being
// dropped unseen (Linux 6.13 and later).
#ifndef FAN_REPORT_FD_ERROR
#define FAN_REPORT_FD_ERROR 0x00002000
#endif
// Denied starts waiting for their line and quarantine; more are refused all the same.
constexpr size_t kMaxBlockedWaiting = 1024;


struct Root {
  std::string given;  // as the scan names it
  std::string real;   // resolved, without a trailing "/" (except "/" itself)
  Fd dir;             // the root directory, the mount reference for file handles
  fsid_t fsid{};
  bool watched = false;
  // The root's walk after an overflow (under the watch's lock): queued (the root's events
  // are left to it), running (events are the watch's again; another overflow makes it
  // pending), or running with another walk pending after it.
  enum class Walk { kNone, kQueued, kRunning, kRunningPending } walk = Walk::kNone;
};

// A file waiting to settle, or handed to the judge.
struct Waiting {
  size_t root = 0;
  std::string handle;  // struct file_handle, whole; empty when `held` is used
  Fd held;             // the event's descriptor, kept where the file system has no handles
  Clock::time_point due;
};

struct Key {
  uint64_t dev, ino;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.dev * 0x9e3779b97f4a7c15ull ^ k.ino); }
};

// A program denied at its start, for the thread that logs and quarantines it.
struct Blocked {
  std::string path;
  FileIdentity identity;
  HitDigestSet::Md5 md5;
  HitDigestSet::Sha256 sha256;
};

// A job for the judge: a settled file, or a root to walk.
struct Job {
  std::optional<Waiting> file;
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
  std::vector<std::string> watchedGiven;
  Fd notify;    // FAN_CLOSE_WRITE, with descriptors
  Fd renames;   // FAN_MOVED_TO, directory handle and name; may be closed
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

  // Reader-only: the waiting files, oldest write first (their due times are in order).
  std::list<Key> order;
  std::unordered_map<Key, std::pair<Waiting, std::list<Key>::iterator>, KeyHash> waiting;
  size_t heldFiles = 0;

  // Shared: the judge's jobs.
  std::mutex mu;
  std::condition_variable jobsReady;
  std::deque<Job> jobs;
  size_t fileJobs = 0;
  bool stopping = false;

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
  void overflow(size_t root, bool kernel) {
    bool queued = false;
    {
      std::lock_guard lock(mu);
      Root& r = roots[root];
      if (r.walk == Root::Walk::kNone) {
        r.walk = Root::Walk::kQueued;
        jobs.push_back(Job{std::nullopt, root});
        jobsReady.notify_one();
        queued = true;
      } else if (r.walk == Root::Walk::kRunning) {
        r.walk = Root::Walk::kRunningPending;
        queued = true;
      }
    }
    if (queued || kernel) logger.warn("File watch overflowed", "root", roots[root].given);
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
      jobs.push_back(Job{std::nullopt, root});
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

  // One written file, open as `fd` (taken), by process `pid`.
  void onWritten(Fd fd, pid_t pid) {
    if (pid == self) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string_view rest;
    const std::string path = fdPath(fd.get());
    const auto root = rootOf(path, rest);
    if (!root || walkQueued(*root)) return;
    const Key key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    const auto due = Clock::now() + kSettleTime;
    if (auto it = waiting.find(key); it != waiting.end()) {
      // The same device and inode may be a new file (a number reused after a removal): what
      // reaches the file is taken from this event, never kept from an earlier one.
      Waiting& w = it->second.first;
      w.due = due;
      order.splice(order.end(), order, it->second.second);
      if (w.held.get() >= 0) {
        w.held = std::move(fd);
      } else {
        alignas(struct file_handle) char buf[sizeof(struct file_handle) + kMaxHandleBytes];
        auto* fh = reinterpret_cast<struct file_handle*>(buf);
        fh->handle_bytes = kMaxHandleBytes;
        int mountId = 0;
        if (::name_to_handle_at(fd.get(), "", fh, &mountId, AT_EMPTY_PATH) == 0)
          w.handle.assign(buf, sizeof(struct file_handle) + fh->handle_bytes);
      }
      return;
    }
    if (waiting.size() >= kMaxWaitingFiles) return overflow(*root, false);
    Waiting w;
    w.root = *root;
    w.due = due;
    alignas(struct file_handle) char buf[sizeof(struct file_handle) + kMaxHandleBytes];
    auto* fh = reinterpret_cast<struct file_handle*>(buf);
    fh->handle_bytes = kMaxHandleBytes;
    int mountId = 0;
    if (::name_to_handle_at(fd.get(), "", fh, &mountId, AT_EMPTY_PATH) == 0) {
      w.handle.assign(buf, sizeof(struct file_handle) + fh->handle_bytes);
    } else if (heldFiles < kMaxHeldFiles) {
      ++heldFiles;
      w.held = std::move(fd);
    } else {
      return overflow(*root, false);
    }
    order.push_back(key);
    waiting.emplace(key, std::make_pair(std::move(w), std::prev(order.end())));
  }

  // A file renamed into a directory (by its handle) under `name`.
  void onMovedTo(const fsid_t& fsid, const struct file_handle* dirHandle, const char* name, pid_t pid) {
    if (pid == self) return;
    for (const Root& r : roots) {
      if (!r.watched || !sameFsid(r.fsid, fsid)) continue;
      Fd dir(::open_by_handle_at(r.dir.get(), const_cast<struct file_handle*>(dirHandle),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return;
      struct stat before {};
      if (::fstatat(dir.get(), name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return;
      Fd file(::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (file.get() < 0) return;
      struct stat st {};
      if (::fstat(file.get(), &st) != 0 || st.st_ino != before.st_ino || st.st_dev != before.st_dev) return;
      return onWritten(std::move(file), 0 /* not ours: checked above */);
    }
  }

  void readEvents(int group) {
    alignas(struct fanotify_event_metadata) char buf[kEventBuffer];
    for (;;) {
      const ssize_t n = ::read(group, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: all read
      auto* ev = reinterpret_cast<const struct fanotify_event_metadata*>(buf);
      ssize_t left = n;
      for (; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
        if (ev->vers != FANOTIFY_METADATA_VERSION) continue;
        Fd fd(ev->fd);  // FAN_NOFD (-1) for the renames' group and the overflow
        if (ev->mask & FAN_Q_OVERFLOW) {
          for (size_t i = 0; i < roots.size(); ++i)
            if (roots[i].watched) overflow(i, true);
          continue;
        }
        if (fd.get() >= 0) {
          if (ev->mask & FAN_CLOSE_WRITE) onWritten(std::move(fd), ev->pid);
          continue;
        }
        if (group == notify.get() && (ev->mask & FAN_CLOSE_WRITE)) {
          // A file written whose descriptor the kernel could not open (held under a lease by
          // another, out of descriptors): which file is not told, so every root is walked.
          if (ev->pid == self) continue;
          for (size_t i = 0; i < roots.size(); ++i)
            if (roots[i].watched) overflow(i, true);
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
    }
  }

  // Hands the settled files to the judge while it has room; the time to look again.
  int handOver() {
    const auto now = Clock::now();
    std::unique_lock lock(mu);
    while (!order.empty()) {
      auto it = waiting.find(order.front());
      if (it->second.first.due > now) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(it->second.first.due - now);
        return static_cast<int>(std::max<int64_t>(wait.count(), 1));
      }
      if (fileJobs >= kJudgeQueue) return static_cast<int>(kJudgeFullPoll.count());
      Job job{std::move(it->second.first), 0};
      if (job.file->held.get() >= 0) --heldFiles;
      waiting.erase(it);
      order.pop_front();
      jobs.push_back(std::move(job));
      ++fileJobs;
      jobsReady.notify_one();
    }
    return -1;
  }

  void readLoop() {
    setCurrentThreadName("corvel-watch");
    try {
      for (;;) {
        const int timeout = handOver();
        struct pollfd fds[3] = {{stopRead.get(), POLLIN, 0}, {notify.get(), POLLIN, 0}, {renames.get(), POLLIN, 0}};
        const nfds_t count = renames.get() >= 0 ? 3 : 2;
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
          logEveryRoot(posix::osError("poll", errno).message());
          return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents) readEvents(notify.get());
        if (count == 3 && fds[2].revents) readEvents(renames.get());
      }
    } catch (const std::exception& e) {
      logEveryRoot(e.what());
    }
  }

  void logEveryRoot(std::string_view err) const { logRootsNotWatched(watchedGiven, err); }

  // Opens a settled file again by its handle and judges it when it is still a regular file
  // under a root.
  void judgeFile(Waiting& w) {
    Fd fd = std::move(w.held);
    if (fd.get() < 0) {
      auto* fh = reinterpret_cast<struct file_handle*>(w.handle.data());
      fd = Fd(::open_by_handle_at(roots[w.root].dir.get(), fh, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (fd.get() < 0) return notOpened(w, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
    std::string_view rest;
    const std::string resolved = fdPath(fd.get());
    const auto root = rootOf(resolved, rest);
    if (!root) return;
    const std::string path = reportPath(*root, rest);
    const ObservedFile seen = observeJudged(fd.get(), st);
    ClosableFile file;
    file.adopt(fd.release(), factsFromStat(st), path);
    judge->judge(file, path, &seen);
  }

  // A settled file that its handle did not open (`err`): removed since (ESTALE, ENOENT),
  // or written and then held by another (a lease taken after the write: EWOULDBLOCK) or
  // otherwise refused, which counts as not read. It is named through a handle that opens
  // nothing (O_PATH breaks no lease and reads nothing), under its root.
  void notOpened(const Waiting& w, int err) {
    if (err == ESTALE || err == ENOENT) return;
    logger.debug("Error when collecting hash profile", "err", posix::osError("open_by_handle_at", err));
    auto* fh = reinterpret_cast<struct file_handle*>(const_cast<char*>(w.handle.data()));
    Fd named(::open_by_handle_at(roots[w.root].dir.get(), fh, O_PATH | O_CLOEXEC));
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
    std::string_view rest;
    const std::string path = fdPath(fd.get());
    const auto root = rootOf(path, rest);
    if (!root) return;
    Waiting w;
    w.root = *root;
    w.held = std::move(fd);
    jobs.push_back(Job{std::move(w), 0});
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

  void judgeLoop() {
    setCurrentThreadName("corvel-watch-judge");
    std::optional<Clock::time_point> next;
    for (;;) {
      Job job;
      bool have = false;
      {
        std::unique_lock lock(mu);
        const auto ready = [&] { return stopping || !jobs.empty(); };
        if (next)
          jobsReady.wait_until(lock, *next, ready);
        else
          jobsReady.wait(lock, ready);
        if (stopping) return;
        if (!jobs.empty()) {
          have = true;
          job = std::move(jobs.front());
          jobs.pop_front();
          if (job.file)
            --fileJobs;
          else
            roots[job.walkRoot].walk = Root::Walk::kRunning;  // events from here on are the watch's again
        }
      }
      try {
        if (have && job.file)
          judgeFile(*job.file);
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
    // The whole file system where the kernel allows it, else the mount.
    int marked = ::fanotify_mark(impl->notify.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CLOSE_WRITE,
                                 r.dir.get(), nullptr);
    if (marked != 0 && (errno == EINVAL || errno == EXDEV || errno == EOPNOTSUPP))
      marked = ::fanotify_mark(impl->notify.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, r.dir.get(),
                               nullptr);
    if (marked != 0) {
      logger.error("Error when watching files", "root", given, "err", posix::osError("fanotify_mark", errno));
      impl->roots.push_back(std::move(r));
      continue;
    }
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
    if (struct stat st {}; ::fstat(r.dir.get(), &st) == 0 && impl->rootFileSystemId(st.st_dev) == 0)
      impl->rootFileSystems.emplace_back(static_cast<uint64_t>(st.st_dev), keptTimesFileSystemId(r.dir.get(), st.st_dev));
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
