#include "watch/file_watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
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
#include "watch/settle_queue.h"

#include <winioctl.h>

namespace corvel::watch {

namespace {

constexpr DWORD kNotifyBuffer = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr DWORD kJournalBuffer = 64 * 1024;

bool sameText(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

// A waiting file: by its path (notifications) or by its root and file id (the journal).
std::string idKey(size_t root, const usn::FileId& id) {
  // No path text starts with a NUL: the two kinds never meet.
  std::string key(1 + sizeof(uint32_t) + id.size(), '\0');
  const auto r = static_cast<uint32_t>(root);
  std::memcpy(key.data() + 1, &r, sizeof r);
  std::memcpy(key.data() + 1 + sizeof r, id.data(), id.size());
  return key;
}
bool isIdKey(std::string_view key) { return !key.empty() && key[0] == '\0'; }

}  // namespace

struct FileWatch::Impl {
  // A root on a volume that keeps a change journal.
  struct Journal {
    win::UniqueHandle query;  // the volume, for FSCTL_QUERY_USN_JOURNAL
    win::UniqueHandle read;   // the volume again, overlapped, for the waiting reads
    win::JournalState state;  // the journal followed and the USN to read from next
    uint64_t volumeSerial = 0;
    std::wstring prefix;      // the root's final path, no trailing separator
    DWORD requestSize = sizeof(win::ReadJournalRequest);
  };
  struct Root {
    std::string given;
    win::UniqueHandle dir;
    std::optional<Journal> journal;
    bool walkQueued = false;  // under mu
  };
  std::vector<Root> roots;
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

  void overflow(size_t root) {  // with mu held
    if (roots[root].walkQueued) return;
    roots[root].walkQueued = true;
    logger.warn("File watch overflowed", "root", roots[root].given);
    walks.push_back(root);
    ready.notify_one();
  }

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

  void readLoop(size_t index) {
    setCurrentThreadName("corvel-watch");
    bool armedOnce = false;
    if (roots[index].journal && !readJournal(index, armedOnce)) {
      arm(armedOnce);
      return;
    }
    readNotifications(index, armedOnce);
    arm(armedOnce);
  }

  // Follows the change journal; false when the watch stops, true when the root is to be
  // watched by notifications from here on (the journal is gone or cannot be read).
  bool readJournal(size_t index, bool& armedOnce) {
    Root& root = roots[index];
    Journal& j = *root.journal;
    std::vector<uint64_t> buffer(kJournalBuffer / sizeof(uint64_t));  // 8-aligned records
    win::UniqueHandle event = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
      logger.error("Error when watching files", "root", root.given, "err", win::lastError("CreateEventW"));
      return true;
    }
    // Records from the journal's next USN at start are kept by the system until read.
    arm(armedOnce);
    for (;;) {
      win::ReadJournalRequest req;
      req.startUsn = j.state.next;
      req.reasonMask = usn::kReasonClose | usn::kDataChangeReasons;
      req.returnOnlyOnClose = 1;
      req.bytesToWaitFor = 1;  // sleeps until the volume changes (timeout 0: no wake-up before)
      req.journalId = j.state.id;
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      DWORD bytes = 0;
      DWORD err = 0;
      if (!DeviceIoControl(j.read.get(), FSCTL_READ_USN_JOURNAL, &req, j.requestSize, buffer.data(), kJournalBuffer,
                           nullptr, &ov))
        err = GetLastError();
      if (err == 0 || err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {event.get(), stop.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(j.read.get(), &ov);
          GetOverlappedResult(j.read.get(), &ov, &bytes, TRUE);
          return false;
        }
        err = GetOverlappedResult(j.read.get(), &ov, &bytes, FALSE) ? 0 : GetLastError();
      }
      if (err != 0) {
        if (!afterFailedRead(index, err)) return true;
        continue;
      }
      usn::RecordReader reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer.data()),
                                                        std::min<DWORD>(bytes, kJournalBuffer)));
      if (!reader.valid() || (reader.nextUsn() <= j.state.next && bytes <= sizeof(int64_t))) {
        giveUpJournal(index, "FSCTL_READ_USN_JOURNAL: the read gave no records and did not move on");
        return true;
      }
      std::lock_guard lock(mu);
      j.state.next = reader.nextUsn();
      if (root.walkQueued) continue;  // the walk will see these files
      const auto due = Clock::now() + kSettleTime;
      while (std::optional<usn::Record> r = reader.next())
        if (usn::closesDataChange(*r)) changed(index, idKey(index, r->file), due);
    }
  }

  // After a failed read: true when the journal is to be read again (from the same USN, or
  // after a walk of the root from its new next USN), false when the root goes to
  // notifications (after a walk: what changed meanwhile is not known).
  bool afterFailedRead(size_t index, DWORD readErr) {
    Journal& j = *roots[index].journal;
    const auto now = win::queryJournal(j.query.get());
    switch (usn::afterFailedRead(readErr, j.state.id, now ? std::optional<uint64_t>(now->id) : std::nullopt,
                                 j.requestSize == win::kReadJournalRequestV0Size)) {
      case usn::AfterFailedRead::kRetryFirstForm:
        j.requestSize = win::kReadJournalRequestV0Size;
        return true;
      case usn::AfterFailedRead::kWalkAndFollowAgain: {
        std::lock_guard lock(mu);
        overflow(index);
        j.state = *now;
        return true;
      }
      case usn::AfterFailedRead::kWalkAndGiveUp: {
        std::lock_guard lock(mu);
        overflow(index);
        return false;
      }
      case usn::AfterFailedRead::kFailAndGiveUp:
        break;
    }
    giveUpJournal(index, win::errorFrom("FSCTL_READ_USN_JOURNAL", readErr).message());
    return false;
  }

  void giveUpJournal(size_t index, std::string_view err) {
    logger.error("Error when watching files", "root", roots[index].given, "err", err);
    std::lock_guard lock(mu);
    overflow(index);
  }

  void readNotifications(size_t index, bool& armedOnce) {
    Root& root = roots[index];
    std::vector<DWORD> buffer(kNotifyBuffer / sizeof(DWORD));  // DWORD-aligned records
    win::UniqueHandle event = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
      logger.error("Error when watching files", "root", root.given, "err", win::lastError("CreateEventW"));
      return;
    }
    const std::string prefix = root.given.ends_with('\\') ? root.given : root.given + "\\";
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      if (!ReadDirectoryChangesW(root.dir.get(), buffer.data(), kNotifyBuffer, TRUE, kNotifyFilter, nullptr, &ov,
                                 nullptr)) {
        logger.error("Error when watching files", "root", root.given, "err", win::lastError("ReadDirectoryChangesW"));
        return;
      }
      // Changes from here on are kept by the system until the next call.
      arm(armedOnce);
      HANDLE waits[2] = {event.get(), stop.get()};
      const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD bytes = 0;
      if (woke != WAIT_OBJECT_0) {
        CancelIoEx(root.dir.get(), &ov);
        GetOverlappedResult(root.dir.get(), &ov, &bytes, TRUE);
        return;
      }
      const bool got = GetOverlappedResult(root.dir.get(), &ov, &bytes, FALSE);
      const DWORD err = got ? 0 : GetLastError();
      std::lock_guard lock(mu);
      if ((!got && err == ERROR_NOTIFY_ENUM_DIR) || (got && bytes == 0)) {
        overflow(index);  // the system's buffer overflowed: what changed is not known
        continue;
      }
      if (!got) {
        logger.error("Error when watching files", "root", root.given, "err", win::errorFrom("ReadDirectoryChangesW", err));
        return;
      }
      if (root.walkQueued) continue;  // the walk will see these files
      const auto due = Clock::now() + kSettleTime;
      const auto* base = reinterpret_cast<const uint8_t*>(buffer.data());
      for (DWORD at = 0;;) {
        if (at + sizeof(FILE_NOTIFY_INFORMATION) > bytes) break;
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
        const size_t nameBytes = std::min<size_t>(info->FileNameLength, bytes - at - offsetof(FILE_NOTIFY_INFORMATION, FileName));
        if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
            info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
          const std::wstring_view name(info->FileName, nameBytes / sizeof(wchar_t));
          changed(index, prefix + win::toPathText(name), due);
        }
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
    }
  }

  void judgePath(const std::string& path) {
    ClosableFile file;
    if (auto opened = file.open(path); !opened) return;  // gone, a folder, or held: a later change comes again
    // The agent's own writes (its data directory, a file it just restored) are not judged.
    if (hooks.ownWrite && hooks.ownWrite(path, file.facts().identity)) return;
    judge->judge(file, path);
  }

  // The path of `finalName` (a final \\?\ path) in the root's drive form, as given;
  // nullopt when it is not under the root.
  std::optional<std::string> underRoot(const Root& root, std::wstring_view finalName) const {
    const std::wstring& prefix = root.journal->prefix;
    if (finalName.size() <= prefix.size() + 1 || finalName[prefix.size()] != L'\\' ||
        !sameText(finalName.substr(0, prefix.size()), prefix))
      return std::nullopt;
    std::string out = root.given.ends_with('\\') ? root.given : root.given + "\\";
    return out + win::toPathText(finalName.substr(prefix.size() + 1));
  }

  // Opens a file by its id on the root's volume (never by a path a user could redirect),
  // checks it is that file and a regular one, and judges it under the name it has below
  // the root. A file gone, moved out of the root, held without read sharing, or the
  // agent's own is passed over (a later change comes again).
  void judgeById(size_t index, const usn::FileId& id) {
    const Root& root = roots[index];
    if (!root.journal) return;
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
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;  // as every opening that is judged
    const auto openById = [&](DWORD flags) {
      return win::adopt(OpenFileById(root.dir.get(), &d, GENERIC_READ, kShare, nullptr, flags));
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
    if (!GetFileInformationByHandleEx(h.get(), FileIdInfo, &fid, sizeof fid) ||
        fid.VolumeSerialNumber != root.journal->volumeSerial || std::memcmp(&fid.FileId, id.data(), id.size()) != 0)
      return;
    const std::optional<std::string> path =
        underRoot(root, win::finalPath(h.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
    if (!path) return;
    auto facts = win::fileFacts(h.get(), std::filesystem::path(), &info.dwFileAttributes);
    if (!facts || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) return;
    if (hooks.ownWrite && hooks.ownWrite(*path, facts->identity)) return;
    ClosableFile file;
    file.adopt(reinterpret_cast<ClosableFile::NativeHandle>(h.release()), *facts, *path);
    judge->judge(file, *path);
  }

  void judgeKey(const std::string& key) {
    if (!isIdKey(key)) return judgePath(key);
    uint32_t root = 0;
    usn::FileId id{};
    std::memcpy(&root, key.data() + 1, sizeof root);
    std::memcpy(id.data(), key.data() + 1 + sizeof root, id.size());
    if (root < roots.size()) judgeById(root, id);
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

// The change journal of the volume that holds the root folder `dir`, when that volume
// keeps one; nullopt otherwise (FAT, exFAT, a network drive, Wine).
std::optional<FileWatch::Impl::Journal> journalOf(HANDLE dir) {
  const std::wstring prefix = win::finalPath(dir, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const std::wstring volume = win::volumeOf(dir);
  if (prefix.empty() || volume.empty()) return std::nullopt;
  FileWatch::Impl::Journal j;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  j.query = win::adopt(CreateFileW(volume.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!j.query) return std::nullopt;
  auto state = win::queryJournal(j.query.get());
  if (!state) return std::nullopt;
  j.state = *state;
  j.read = win::adopt(
      CreateFileW(volume.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!j.read) return std::nullopt;
  FILE_ID_INFO fid{};
  if (!GetFileInformationByHandleEx(dir, FileIdInfo, &fid, sizeof fid)) return std::nullopt;
  j.volumeSerial = fid.VolumeSerialNumber;
  j.prefix = prefix.ends_with(L'\\') ? prefix.substr(0, prefix.size() - 1) : prefix;
  return j;
}

}  // namespace

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::vector<std::string>& FileWatch::watchedRoots() const { return impl_->watchedGiven; }

std::vector<std::string> FileWatch::journalRoots() const {
  std::vector<std::string> out;
  for (const Impl::Root& r : impl_->roots)
    if (r.journal) out.push_back(r.given);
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
    r.journal = journalOf(r.dir.get());
    impl->watchedGiven.push_back(given);
    impl->roots.push_back(std::move(r));
  }
  if (impl->roots.empty()) return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
  Impl* p = impl.get();
  auto watch = std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
  try {
    p->judger = std::thread([p] { p->judgeLoop(); });
    for (size_t i = 0; i < p->roots.size(); ++i) p->readers.emplace_back([p, i] { p->readLoop(i); });
    // Up once every root's first request is with the system (what changes before is not seen).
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
