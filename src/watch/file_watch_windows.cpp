#include "watch/file_watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/fs/closable_file.h"
#include "base/fs/file_identity_windows.h"
#include "base/fs/usn_journal_windows.h"
#include "base/fs/usn_records.h"
#include "base/process/thread_name.h"
#include "base/win/util.h"
#include "core/log.h"
#include "watch/journal_filter.h"
#include "watch/settle_queue.h"

#include <winioctl.h>

namespace corvel::watch {

namespace {

constexpr DWORD kNotifyBuffer = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr DWORD kJournalBuffer = 64 * 1024;
constexpr auto kJournalRetry = std::chrono::milliseconds(60'000);
constexpr auto kJournalRetryMax = std::chrono::milliseconds(3'600'000);
// A waiting file: by its path (notifications) or by its volume and file id (the journal).
std::string idKey(size_t volume, const usn::FileId& id) {
  // No path text starts with a NUL: the two kinds never meet.
  std::string key(1 + sizeof(uint32_t) + id.size(), '\0');
  const auto v = static_cast<uint32_t>(volume);
  std::memcpy(key.data() + 1, &v, sizeof v);
  std::memcpy(key.data() + 1 + sizeof v, id.data(), id.size());
  return key;
}
bool isIdKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

// How OpenFileById names `id`: by its 64-bit number where it has one (NTFS), else whole.
FILE_ID_DESCRIPTOR descriptorOf(const usn::FileId& id) {
  FILE_ID_DESCRIPTOR d{};
  d.dwSize = sizeof d;
  if (const std::optional<uint64_t> small = usn::fileIdTo64(id)) {
    d.Type = FileIdType;
    d.FileId.QuadPart = static_cast<LONGLONG>(*small);
  } else {
    d.Type = ExtendedFileIdType;
    static_assert(sizeof d.ExtendedFileId == std::tuple_size_v<usn::FileId>);
    std::memcpy(&d.ExtendedFileId, id.data(), id.size());
  }
  return d;
}

// `finalPath` (under `prefix`, a root's final path) in the drive form of that root as given.
std::string inGivenForm(const std::string& given, const std::wstring& prefix, std::wstring_view finalPath) {
  std::string out = given.ends_with('\\') ? given : given + "\\";
  return out + win::toPathText(finalPath.substr(std::min(finalPath.size(), prefix.size() + 1)));
}

}  // namespace

struct FileWatch::Impl {
  // A volume that keeps a change journal: read once, for all the roots that lie on it.
  struct Volume {
    win::UniqueHandle query;  // the volume, for FSCTL_QUERY_USN_JOURNAL
    win::UniqueHandle read;   // the volume again, overlapped, for the waiting reads
    win::JournalState state;  // the journal followed and the USN to read from next
    uint64_t serial = 0;
    DWORD requestSize = sizeof(win::ReadJournalRequest);
    bool readSince = false;              // a read succeeded since the journal was last given up
    std::vector<size_t> roots;           // its roots, in the watch's order
    std::vector<std::wstring> prefixes;  // their final paths, no trailing separator (as `roots`)
  };
  struct Root {
    std::string given;
    win::UniqueHandle dir;
    std::optional<size_t> volume;  // followed through that volume's journal
    bool walkQueued = false;       // under mu
  };
  std::vector<Root> roots;
  std::vector<Volume> volumes;
  std::vector<std::string> watchedGiven;
  win::UniqueHandle stop;  // manual-reset: set once when the watch stops
  WatchHooks hooks;
  std::unique_ptr<Judge> judge;

  std::mutex mu;
  std::condition_variable ready;
  SettleQueue waiting{kMaxWaitingFiles};
  std::vector<size_t> walks;
  bool stopping = false;
  size_t armed = 0;  // readers whose first request is with the system (under mu)
  std::vector<std::thread> readers;
  std::thread judger;

  // Queues one walk of the root (with mu held); an overflow says so.
  void queueWalk(size_t root, bool warn) {
    if (roots[root].walkQueued) return;
    roots[root].walkQueued = true;
    if (warn) logger.warn("File watch overflowed", "root", roots[root].given);
    walks.push_back(root);
    ready.notify_one();
  }
  void overflow(size_t root) { queueWalk(root, true); }

  // Keeps `key` waiting until `due` (with mu held).
  void changed(size_t root, std::string key, Clock::time_point due) {
    switch (waiting.touch(std::move(key), due)) {
      case SettleQueue::Touched::kAdded:
        ready.notify_one();
        break;
      case SettleQueue::Touched::kMoved:
        break;
      case SettleQueue::Touched::kFull:
        overflow(root);
        break;
    }
  }

  void arm(bool& once) {
    if (once) return;
    once = true;
    std::lock_guard lock(mu);
    ++armed;
    ready.notify_all();
  }

  // Follows the volume's journal; while it cannot be read, watches its roots by
  // notifications and asks for the journal again after a pause, which doubles with every
  // failure that follows a return (from kJournalRetry up to kJournalRetryMax).
  void volumeLoop(size_t index) {
    setCurrentThreadName("corvel-watch");
    bool armedOnce = false;
    Volume& v = volumes[index];
    auto pause = kJournalRetry;
    while (readJournal(index, armedOnce)) {
      if (v.readSince) pause = kJournalRetry;
      v.readSince = false;
      // Asked while the notifications still run: the journal is followed from its next USN
      // then, so nothing changed between the two is missed.
      const auto journalBack = [this, &v] {
        auto now = win::queryJournal(v.query.get());
        if (!now) return false;
        v.state = *now;
        return true;
      };
      if (!readNotifications(v.roots, armedOnce, journalBack, pause)) break;
      pause = std::min(pause * 2, kJournalRetryMax);
    }
    arm(armedOnce);
  }

  void notificationLoop(std::vector<size_t> which) {
    setCurrentThreadName("corvel-watch");
    bool armedOnce = false;
    readNotifications(which, armedOnce, {}, {});
    arm(armedOnce);
  }

  // The file or folder `id` on the volume opened by its id for its attributes only, sharing
  // everything (no other program's delete or rename of it is refused meanwhile), never
  // through a link.
  win::UniqueHandle openAttributes(const Volume& v, const usn::FileId& id) const {
    FILE_ID_DESCRIPTOR d = descriptorOf(id);
    return win::adopt(OpenFileById(roots[v.roots.front()].dir.get(), &d, FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  }

  // The final path of the folder `id` on the volume; empty when it is no folder or cannot
  // be opened or named.
  std::wstring folderPath(const Volume& v, const usn::FileId& id) const {
    win::UniqueHandle h = openAttributes(v, id);
    if (!h) return {};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return {};
    return win::finalPath(h.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }

  // Where the folder `id` on the volume lies; nullopt when it cannot be told.
  std::optional<Place> locateFolder(const Volume& v, const usn::FileId& id) const {
    const std::wstring path = folderPath(v, id);
    if (path.empty()) return std::nullopt;
    const Place local = placeOf(path, v.prefixes);
    return local ? Place(v.roots[*local]) : Place();
  }

  // The folders that hold the names of file `id` on the volume.
  std::vector<usn::FileId> linkFolders(const Volume& v, const usn::FileId& id) const {
    win::UniqueHandle h = openAttributes(v, id);
    std::vector<usn::FileId> out;
    if (!h) return out;
    for (const usn::Link& l : win::hardLinks(h.get())) out.push_back(l.parent);
    return out;
  }

  // The final path the open file has under one of the volume's roots: the one the system
  // names it by, or else another of its names (a hard link made under a root); empty when
  // none lies under a root. Second is the index of that root among the volume's.
  std::pair<std::wstring, size_t> nameUnderRoot(const Volume& v, HANDLE h) const {
    const auto under = [&](std::wstring path) -> std::pair<std::wstring, size_t> {
      const Place local = placeOf(path, v.prefixes);
      if (!local || path.size() <= v.prefixes[*local].size() + 1) return {};
      return {std::move(path), *local};
    };
    auto named = under(win::finalPath(h, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
    if (!named.first.empty()) return named;
    for (const usn::Link& l : win::hardLinks(h)) {
      if (l.name.empty() || l.name.find_first_of(L"\\/:") != std::wstring::npos) continue;
      const std::wstring folder = folderPath(v, l.parent);
      if (folder.empty()) continue;
      named = under(folder.ends_with(L'\\') ? folder + l.name : folder + L'\\' + l.name);
      if (!named.first.empty()) return named;
    }
    return {};
  }

  // Follows the volume's change journal; false when the watch stops, true when its roots
  // are to be watched by notifications for now (the journal is gone or cannot be read).
  bool readJournal(size_t index, bool& armedOnce) {
    Volume& v = volumes[index];
    std::vector<uint64_t> buffer(kJournalBuffer / sizeof(uint64_t));  // 8-aligned records
    win::UniqueHandle event = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
      for (size_t r : v.roots)
        logger.error("Error when watching files", "root", roots[r].given, "err", win::lastError("CreateEventW"));
      return true;
    }
    JournalFilter filter([this, &v](const usn::FileId& folder) { return locateFolder(v, folder); },
                         [this, &v](const usn::FileId& file) { return linkFolders(v, file); });
    JournalFilter::Selected selected;
    // Records from the journal's next USN at start are kept by the system until read.
    arm(armedOnce);
    for (;;) {
      win::ReadJournalRequest req;
      req.startUsn = v.state.next;
      req.reasonMask = JournalFilter::kReasons;
      req.returnOnlyOnClose = 0;
      req.bytesToWaitFor = 1;  // sleeps until the volume changes (timeout 0: no wake-up before)
      req.journalId = v.state.id;
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      DWORD bytes = 0;
      DWORD err = 0;
      if (!DeviceIoControl(v.read.get(), FSCTL_READ_USN_JOURNAL, &req, v.requestSize, buffer.data(), kJournalBuffer,
                           nullptr, &ov))
        err = GetLastError();
      if (err == 0 || err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {event.get(), stop.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(v.read.get(), &ov);
          GetOverlappedResult(v.read.get(), &ov, &bytes, TRUE);
          return false;
        }
        err = GetOverlappedResult(v.read.get(), &ov, &bytes, FALSE) ? 0 : GetLastError();
      }
      if (err != 0) {
        if (!afterFailedRead(index, err)) return true;
        continue;
      }
      v.readSince = true;
      usn::RecordReader reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer.data()),
                                                        std::min<DWORD>(bytes, kJournalBuffer)));
      if (!reader.valid() || (reader.nextUsn() <= v.state.next && bytes <= sizeof(int64_t))) {
        giveUpJournal(index, "FSCTL_READ_USN_JOURNAL: the read gave no records and did not move on");
        return true;
      }
      // Sorted here, without the lock: a folder not yet known is opened to see where it lies.
      selected.clear();
      while (std::optional<usn::Record> r = reader.next()) filter.select(*r, selected);
      v.state.next = reader.nextUsn();
      if (selected.files.empty() && selected.walks.empty()) continue;
      std::lock_guard lock(mu);
      for (size_t r : selected.walks) queueWalk(r, false);  // a folder moved in: what it holds
      const auto due = Clock::now() + kSettleTime;
      for (const auto& [id, r] : selected.files)
        if (!roots[r].walkQueued) changed(r, idKey(index, id), due);  // else the walk will see it
    }
  }

  // After a failed read: true when the journal is to be read again (from the same USN, or
  // after a walk of the volume's roots from its new next USN), false when the roots go to
  // notifications (after a walk: what changed meanwhile is not known).
  bool afterFailedRead(size_t index, DWORD readErr) {
    Volume& v = volumes[index];
    const auto now = win::queryJournal(v.query.get());
    switch (usn::afterFailedRead(readErr, v.state.id, now ? std::optional<uint64_t>(now->id) : std::nullopt,
                                 v.requestSize == win::kReadJournalRequestV0Size)) {
      case usn::AfterFailedRead::kRetryFirstForm:
        v.requestSize = win::kReadJournalRequestV0Size;
        return true;
      case usn::AfterFailedRead::kWalkAndFollowAgain: {
        std::lock_guard lock(mu);
        for (size_t r : v.roots) overflow(r);
        v.state = *now;
        return true;
      }
      case usn::AfterFailedRead::kWalkAndGiveUp: {
        std::lock_guard lock(mu);
        for (size_t r : v.roots) overflow(r);
        return false;
      }
      case usn::AfterFailedRead::kFailAndGiveUp:
        break;
    }
    giveUpJournal(index, win::errorFrom("FSCTL_READ_USN_JOURNAL", readErr).message());
    return false;
  }

  void giveUpJournal(size_t index, std::string_view err) {
    const Volume& v = volumes[index];
    for (size_t r : v.roots) logger.error("Error when watching files", "root", roots[r].given, "err", err);
    std::lock_guard lock(mu);
    for (size_t r : v.roots) overflow(r);
  }

  // Watches the roots `which` by directory notifications, all from this one thread, until
  // the watch stops (false) or, with `retry`, until retry() says so, asked every `pause`
  // (true: the requests are cancelled). Without `retry`, it also ends once no root is left
  // that can be watched.
  bool readNotifications(const std::vector<size_t>& which, bool& armedOnce, const std::function<bool()>& retry,
                         std::chrono::milliseconds pause) {
    struct Watched {
      size_t root = 0;
      std::string prefix;         // the root as given, with a trailing separator
      std::vector<DWORD> buffer;  // DWORD-aligned records
      OVERLAPPED ov{};
      win::UniqueHandle event;    // the request's own: starting a request resets its event,
                                  // so one shared by several would lose the others' ends
      bool pending = false;
    };
    std::vector<Watched> watched(which.size());  // never resized: the requests point into it
    for (size_t i = 0; i < which.size(); ++i) {
      const std::string& given = roots[which[i]].given;
      watched[i].root = which[i];
      watched[i].prefix = given.ends_with('\\') ? given : given + "\\";
      watched[i].buffer.resize(kNotifyBuffer / sizeof(DWORD));
      watched[i].event = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!watched[i].event) {
        for (size_t r : which)
          logger.error("Error when watching files", "root", roots[r].given, "err", win::lastError("CreateEventW"));
        return false;
      }
    }
    const auto request = [&](Watched& w) {
      w.ov = OVERLAPPED{};
      w.ov.hEvent = w.event.get();
      if (!ReadDirectoryChangesW(roots[w.root].dir.get(), w.buffer.data(), kNotifyBuffer, TRUE, kNotifyFilter,
                                 nullptr, &w.ov, nullptr)) {
        logger.error("Error when watching files", "root", roots[w.root].given, "err",
                     win::lastError("ReadDirectoryChangesW"));
        return false;
      }
      w.pending = true;
      return true;
    };
    size_t live = 0;
    for (Watched& w : watched) live += request(w) ? 1 : 0;
    // Changes from here on are kept by the system until the next call.
    arm(armedOnce);
    const auto cancelAll = [&] {
      for (Watched& w : watched) {
        if (!w.pending) continue;
        DWORD bytes = 0;
        CancelIoEx(roots[w.root].dir.get(), &w.ov);
        GetOverlappedResult(roots[w.root].dir.get(), &w.ov, &bytes, TRUE);
        w.pending = false;
      }
    };
    auto nextTry = Clock::now() + pause;
    while (live > 0 || retry) {
      DWORD timeout = INFINITE;
      if (retry) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTry - Clock::now()).count();
        timeout = static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1));
      }
      // The stop first, then the requests' events; past what one wait takes, the rest are
      // looked at every 100 ms.
      std::vector<HANDLE> waits{stop.get()};
      size_t pendingCount = 0;
      for (const Watched& w : watched)
        if (w.pending && ++pendingCount < MAXIMUM_WAIT_OBJECTS) waits.push_back(w.event.get());
      if (pendingCount >= MAXIMUM_WAIT_OBJECTS) timeout = std::min<DWORD>(timeout, 100);
      const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) {
        cancelAll();
        return false;
      }
      for (Watched& w : watched) {
        if (!w.pending || WaitForSingleObject(w.event.get(), 0) != WAIT_OBJECT_0) continue;
        w.pending = false;
        if (!takeNotifications(w.root, w.prefix, w.buffer, w.ov)) {
          --live;
          continue;
        }
        if (!request(w)) --live;
      }
      if (retry && Clock::now() >= nextTry) {
        if (retry()) {
          cancelAll();
          return true;
        }
        nextTry = Clock::now() + pause;
      }
    }
    return false;
  }

  // The changes of one ended request of root `index`; false when the root cannot be
  // watched any more.
  bool takeNotifications(size_t index, const std::string& prefix, const std::vector<DWORD>& buffer,
                         OVERLAPPED& ov) {
    Root& root = roots[index];
    DWORD bytes = 0;
    const bool got = GetOverlappedResult(root.dir.get(), &ov, &bytes, FALSE);
    const DWORD err = got ? 0 : GetLastError();
    std::lock_guard lock(mu);
    if ((!got && err == ERROR_NOTIFY_ENUM_DIR) || (got && bytes == 0)) {
      overflow(index);  // the system's buffer overflowed: what changed is not known
      return true;
    }
    if (!got) {
      logger.error("Error when watching files", "root", root.given, "err", win::errorFrom("ReadDirectoryChangesW", err));
      return false;
    }
    if (root.walkQueued) return true;  // the walk will see these files
    const auto due = Clock::now() + kSettleTime;
    const auto* base = reinterpret_cast<const uint8_t*>(buffer.data());
    bytes = std::min<DWORD>(bytes, kNotifyBuffer);
    for (DWORD at = 0;;) {
      if (at + sizeof(FILE_NOTIFY_INFORMATION) > bytes) break;
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      const size_t nameBytes =
          std::min<size_t>(info->FileNameLength, bytes - at - offsetof(FILE_NOTIFY_INFORMATION, FileName));
      if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
          info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
        const std::wstring_view name(info->FileName, nameBytes / sizeof(wchar_t));
        changed(index, prefix + win::toPathText(name), due);
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    return true;
  }

  void judgePath(const std::string& path) {
    ClosableFile file;
    if (auto opened = file.open(path); !opened) return;  // gone, a folder, or held: a later change comes again
    // The agent's own writes (its data directory, a file it just restored) are not judged.
    if (hooks.ownWrite && hooks.ownWrite(path, file.facts().identity)) return;
    judge->judge(file, path);
  }

  // Opens a file by its id on the volume (never by a path a user could redirect), checks it
  // is that file and a regular one, and judges it under the name it has below the first of
  // the volume's roots that holds it (the name the system gives it, or another of its
  // names, for a hard link made under a root). A file gone, moved out of every root, held without
  // read sharing, or the agent's own is passed over (a later change comes again).
  void judgeById(size_t index, const usn::FileId& id) {
    const Volume& v = volumes[index];
    FILE_ID_DESCRIPTOR d = descriptorOf(id);
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;  // as every opening that is judged
    const auto openById = [&](DWORD flags) {
      return win::adopt(OpenFileById(roots[v.roots.front()].dir.get(), &d,
                                     GENERIC_READ, kShare, nullptr, flags));
    };
    win::UniqueHandle h = openById(FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
      return;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
          tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)
        return;  // a link is not what was written
      // Another kind of reparse point: its data comes through an ordinary open (checked
      // below to be the same file).
      h = openById(FILE_FLAG_SEQUENTIAL_SCAN);
      if (!h) return;
    }
    FILE_ID_INFO fid{};
    if (!GetFileInformationByHandleEx(h.get(), FileIdInfo, &fid, sizeof fid) || fid.VolumeSerialNumber != v.serial ||
        std::memcmp(&fid.FileId, id.data(), id.size()) != 0)
      return;
    const auto [finalName, local] = nameUnderRoot(v, h.get());
    if (finalName.empty()) return;
    const std::string path = inGivenForm(roots[v.roots[local]].given, v.prefixes[local], finalName);
    auto facts = win::fileFacts(h.get(), std::filesystem::path(), &info.dwFileAttributes);
    if (!facts || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) return;
    if (hooks.ownWrite && hooks.ownWrite(path, facts->identity)) return;
    ClosableFile file;
    file.adopt(reinterpret_cast<ClosableFile::NativeHandle>(h.release()), *facts, path);
    judge->judge(file, path);
  }

  void judgeKey(const std::string& key) {
    if (!isIdKey(key)) return judgePath(key);
    uint32_t volume = 0;
    usn::FileId id{};
    std::memcpy(&volume, key.data() + 1, sizeof volume);
    std::memcpy(id.data(), key.data() + 1 + sizeof volume, id.size());
    if (volume < volumes.size()) judgeById(volume, id);
  }
  void judgeLoop() {
    setCurrentThreadName("corvel-watch-judge");
    std::optional<Clock::time_point> next;
    for (;;) {
      std::vector<std::string> settled;
      std::vector<size_t> walkNow;
      {
        std::unique_lock lock(mu);
        for (;;) {
          if (stopping) return;
          const auto now = Clock::now();
          waiting.takeDue(now, settled);  // only the settled files are looked at
          std::optional<Clock::time_point> soonest = next;
          if (const auto due = waiting.nextDue(); due && (!soonest || *due < *soonest)) soonest = due;
          walkNow.swap(walks);
          for (size_t r : walkNow) roots[r].walkQueued = false;
          if (!settled.empty() || !walkNow.empty() || (next && *next <= now)) break;
          if (soonest)
            ready.wait_until(lock, *soonest);
          else
            ready.wait(lock);
        }
      }
      try {
        for (size_t r : walkNow) judge->walk(roots[r].given);
        for (const std::string& k : settled) judgeKey(k);
        next = judge->tick(Clock::now());
      } catch (const std::exception& e) {
        logRootsNotWatched(watchedGiven, e.what());
      }
    }
  }
};


namespace {

// The change journal of `volume` (a \\?\Volume{...} path, opened itself), which holds the
// root folder `dir`, when it keeps one; nullopt otherwise (FAT, exFAT, a network drive, Wine).
std::optional<FileWatch::Impl::Volume> journalOf(const std::wstring& volume, HANDLE dir) {
  if (volume.empty()) return std::nullopt;
  FileWatch::Impl::Volume v;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  v.query = win::adopt(CreateFileW(volume.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!v.query) return std::nullopt;
  auto state = win::queryJournal(v.query.get());
  if (!state) return std::nullopt;
  v.state = *state;
  v.read = win::adopt(
      CreateFileW(volume.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!v.read) return std::nullopt;
  FILE_ID_INFO fid{};
  if (!GetFileInformationByHandleEx(dir, FileIdInfo, &fid, sizeof fid)) return std::nullopt;
  v.serial = fid.VolumeSerialNumber;
  return v;
}

// The final path of a root folder without its trailing separator; empty when it has none
// or lies on another volume than `serial`.
std::wstring rootPrefix(HANDLE dir, uint64_t serial) {
  FILE_ID_INFO fid{};
  if (!GetFileInformationByHandleEx(dir, FileIdInfo, &fid, sizeof fid) || fid.VolumeSerialNumber != serial) return {};
  std::wstring prefix = win::finalPath(dir, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (prefix.ends_with(L'\\')) prefix.pop_back();
  return prefix;
}

}  // namespace

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::vector<std::string>& FileWatch::watchedRoots() const { return impl_->watchedGiven; }

std::vector<std::string> FileWatch::journalRoots() const {
  std::vector<std::string> out;
  for (const Impl::Root& r : impl_->roots)
    if (r.volume) out.push_back(r.given);
  return out;
}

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
  impl->stop = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->stop) return failAll(win::lastError("CreateEventW"));

  for (const std::string& given : roots) {
    Impl::Root r;
    r.given = given;
    r.dir = win::adopt(CreateFileW(win::longPath(win::fromPathText(given)).c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!r.dir) {
      logger.error("Error when watching files", "root", given, "err", win::lastError("CreateFileW"));
      continue;
    }
    impl->watchedGiven.push_back(given);
    impl->roots.push_back(std::move(r));
  }
  // One journal reader for each volume, whatever the number of roots on it.
  std::vector<std::wstring> volumeNames;
  for (const Impl::Root& r : impl->roots) volumeNames.push_back(win::volumeOf(r.dir.get()));
  for (const std::vector<size_t>& group : groupByVolume(volumeNames)) {
    std::optional<Impl::Volume> v = journalOf(volumeNames[group.front()], impl->roots[group.front()].dir.get());
    if (!v) continue;
    for (size_t r : group) {
      std::wstring prefix = rootPrefix(impl->roots[r].dir.get(), v->serial);
      if (prefix.empty()) continue;  // watched by notifications
      impl->roots[r].volume = impl->volumes.size();
      v->roots.push_back(r);
      v->prefixes.push_back(std::move(prefix));
    }
    if (!v->roots.empty()) impl->volumes.push_back(std::move(*v));
  }
  if (impl->roots.empty()) return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
  Impl* p = impl.get();
  auto watch = std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
  try {
    p->judger = std::thread([p] { p->judgeLoop(); });
    for (size_t i = 0; i < p->volumes.size(); ++i) p->readers.emplace_back([p, i] { p->volumeLoop(i); });
    std::vector<size_t> others;  // the roots without a journal, all watched by one reader
    for (size_t i = 0; i < p->roots.size(); ++i)
      if (!p->roots[i].volume) others.push_back(i);
    if (!others.empty()) p->readers.emplace_back([p, others] { p->notificationLoop(others); });
    // Up once every reader's first request is with the system (what changes before is not seen).
    std::unique_lock lock(p->mu);
    p->ready.wait_for(lock, std::chrono::seconds(10), [p] { return p->armed >= p->readers.size(); });
  } catch (const std::exception& e) {
    logRootsNotWatched(p->watchedGiven, e.what());
    return watch;  // the destructor stops what was started
  }
  logger.info("File watch started", "roots", p->watchedGiven);
  return watch;
}

FileWatch::~FileWatch() {
  if (!impl_) return;
  if (impl_->stop) SetEvent(impl_->stop.get());
  for (std::thread& t : impl_->readers)
    if (t.joinable()) t.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->ready.notify_all();
  if (impl_->judger.joinable()) impl_->judger.join();
  impl_->judge.reset();
}

}  // namespace corvel::watch
