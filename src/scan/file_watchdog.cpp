#include "scan/file_watchdog.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "base/process/thread_name.h"

namespace corvel::scan {

using Clock = std::chrono::steady_clock;

struct FileWatchdog::Slot {
  ClosableFile* file = nullptr;  // watched when set
  std::string_view path;
  int64_t maxOpenSecs = 0;
  Clock::time_point deadline;
};

namespace {

// The process-wide timer thread over every watchdog's slot.
class WatchdogTimer {
 public:
  // Started on first use and never stopped: it outlives every walk. Null when the thread
  // cannot be started.
  static WatchdogTimer* instance() {
    static WatchdogTimer* timer = [] () -> WatchdogTimer* {
      auto* t = new WatchdogTimer;
      try {
        std::thread([t] {
          setCurrentThreadName("corvel-watchdog");
          t->run();
        }).detach();
      } catch (...) {
        delete t;
        return nullptr;
      }
      return t;
    }();
    return timer;
  }

  void add(FileWatchdog::Slot* s) {
    std::lock_guard lock(mu_);
    slots_.push_back(s);
  }

  void remove(FileWatchdog::Slot* s) {
    std::lock_guard lock(mu_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), s), slots_.end());
  }

  void arm(FileWatchdog::Slot* s, ClosableFile& file, std::string_view path, int64_t secs) {
    // Ten years stand for "never" and keep the arithmetic in range.
    const int64_t bounded = std::clamp<int64_t>(secs, 0, int64_t{10} * 365 * 24 * 3600);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bounded);
    std::lock_guard lock(mu_);
    s->file = &file;
    s->path = path;
    s->maxOpenSecs = secs;
    s->deadline = deadline;
    // The thread sleeps until its earliest deadline; it needs waking only for an earlier one.
    if (deadline < wakeAt_) {
      wakeAt_ = deadline;
      cv_.notify_one();
    }
  }

  void disarm(FileWatchdog::Slot* s) {
    std::lock_guard lock(mu_);
    s->file = nullptr;
  }

 private:
  struct Expired {
    std::string path;
    int64_t maxOpenSecs;
  };

  void run() {
    std::vector<Expired> expired;
    std::unique_lock lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::time_point earliest = Clock::time_point::max();
      for (FileWatchdog::Slot* s : slots_) {
        if (s->file == nullptr) continue;
        if (s->deadline > now) {
          earliest = std::min(earliest, s->deadline);
          continue;
        }
        // Closed under the lock, so that disarm() returns only after this close is over.
        if (s->file->close()) expired.push_back({std::string(s->path), s->maxOpenSecs});
        s->file = nullptr;
      }
      if (!expired.empty()) {
        lock.unlock();
        for (const Expired& e : expired)
          logger.debug("closed file: open for too long", "maxOpenSecs", e.maxOpenSecs, "path", e.path);
        expired.clear();
        lock.lock();
        continue;
      }
      wakeAt_ = earliest;
      if (earliest == Clock::time_point::max())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, earliest);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileWatchdog::Slot*> slots_;
  Clock::time_point wakeAt_ = Clock::time_point::max();
};

}  // namespace

FileWatchdog::FileWatchdog() {
  if (WatchdogTimer* t = WatchdogTimer::instance()) {
    slot_ = new Slot;
    t->add(slot_);
  }
}

FileWatchdog::~FileWatchdog() {
  if (slot_ == nullptr) return;
  WatchdogTimer::instance()->remove(slot_);
  delete slot_;
}

void FileWatchdog::arm(ClosableFile& file, std::string_view path, int64_t maxOpenSecs) {
  if (slot_ != nullptr) WatchdogTimer::instance()->arm(slot_, file, path, maxOpenSecs);
}

void FileWatchdog::disarm() {
  if (slot_ != nullptr) WatchdogTimer::instance()->disarm(slot_);
}

}  // namespace corvel::scan
