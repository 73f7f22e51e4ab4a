#include "watch/file_watch.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs/closable_file.h"
#include "base/process/thread_name.h"
#include "base/win/util.h"
#include "core/log.h"

namespace corvel::watch {

namespace {

constexpr DWORD kNotifyBuffer = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

}  // namespace

struct FileWatch::Impl {
  struct Root {
    std::string given;
    win::UniqueHandle dir;
    bool walkQueued = false;  // under mu
  };
  std::vector<Root> roots;
  std::vector<std::string> watchedGiven;
  win::UniqueHandle stop;  // manual-reset: set once when the watch stops
  WatchHooks hooks;
  std::unique_ptr<Judge> judge;

  std::mutex mu;
  std::condition_variable ready;
  std::map<std::string, Clock::time_point> waiting;  // path to the time it has settled
  std::vector<size_t> walks;
  bool stopping = false;
  size_t armed = 0;  // readers past their first ReadDirectoryChangesW (under mu)
  std::vector<std::thread> readers;
  std::thread judger;

  void overflow(size_t root) {  // with mu held
    if (roots[root].walkQueued) return;
    roots[root].walkQueued = true;
    logger.warn("File watch overflowed", "root", roots[root].given);
    walks.push_back(root);
    ready.notify_one();
  }

  void readLoop(size_t index) {
    setCurrentThreadName("corvel-watch");
    Root& root = roots[index];
    std::vector<DWORD> buffer(kNotifyBuffer / sizeof(DWORD));  // DWORD-aligned records
    win::UniqueHandle event = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
      logger.error("Error when watching files", "root", root.given, "err", win::lastError("CreateEventW"));
      std::lock_guard lock(mu);
      ++armed;
      ready.notify_all();
      return;
    }
    const std::string prefix = root.given.ends_with('\\') ? root.given : root.given + "\\";
    const auto arm = [this] {
      std::lock_guard lock(mu);
      ++armed;
      ready.notify_all();
    };
    for (bool first = true;; first = false) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      if (!ReadDirectoryChangesW(root.dir.get(), buffer.data(), kNotifyBuffer, TRUE, kNotifyFilter, nullptr, &ov,
                                 nullptr)) {
        logger.error("Error when watching files", "root", root.given, "err", win::lastError("ReadDirectoryChangesW"));
        if (first) arm();
        return;
      }
      // Changes from here on are kept by the system until the next call.
      if (first) arm();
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
          std::string path = prefix + win::toPathText(name);
          if (auto it = waiting.find(path); it != waiting.end())
            it->second = due;
          else if (waiting.size() >= kMaxWaitingFiles)
            overflow(index);
          else
            waiting.emplace(std::move(path), due);
          ready.notify_one();
        }
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
    }
  }

  void judgePath(const std::string& path) {
    // The agent's own writes (its data directory, a restore that just ended) are not judged.
    if (hooks.ownWrite && hooks.ownWrite(path)) return;
    ClosableFile file;
    if (auto opened = file.open(path); !opened) return;  // gone, a folder, or held: a later change comes again
    judge->judge(file, path);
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
          std::optional<Clock::time_point> soonest = next;
          for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second <= now) {
              settled.push_back(it->first);
              it = waiting.erase(it);
            } else {
              if (!soonest || it->second < *soonest) soonest = it->second;
              ++it;
            }
          }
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
        for (const std::string& p : settled) judgePath(p);
        next = judge->tick(Clock::now());
      } catch (const std::exception& e) {
        logRootsNotWatched(watchedGiven, e.what());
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
