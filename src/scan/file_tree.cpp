#include "scan/file_tree.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/process/env.h"
#include "base/fs/volumes.h"
#include "core/log.h"

namespace corvel::scan {

namespace {

constexpr char kRootListSeparator = kPathSeparator == '\\' ? ';' : ':';

// Directories the walk never enters, compared with the joined path as exact text.
constexpr std::array<std::string_view, 0> kFileScanDirBlacklist{};

// From this depth on a directory gives back its descriptor while a subdirectory is walked.
constexpr size_t kKeepOpenDepth = 48;

// The consumer is woken when this many profiles have gathered (or the queue is full).
constexpr size_t kWakeBatch = 32;

// The queue also counts as full once its profiles' paths hold this much text, so that a
// deep tree's long paths do not pile up in it.
constexpr size_t kMaxQueuedPathBytes = size_t{4} << 20;

bool isBlacklisted(std::string_view path) {
  return std::find(kFileScanDirBlacklist.begin(), kFileScanDirBlacklist.end(), path) != kFileScanDirBlacklist.end();
}

}  // namespace

std::vector<std::string> splitScanRoots(std::string_view value) {
  std::vector<std::string> roots;
  while (!value.empty()) {
    const size_t sep = value.find(kRootListSeparator);
    const std::string_view piece = value.substr(0, sep);
    if (!piece.empty()) roots.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    value.remove_prefix(sep + 1);
  }
  return roots;
}

Result<std::vector<std::string>> getFiletreeRoots() {
  if (auto env = getEnv("CORVEL_SCAN_ROOTS"); env && !env->empty()) {
    // Said at every scan, so that a variable left set by mistake is seen in the log.
    std::vector<std::string> roots = splitScanRoots(*env);
    logger.info("Scan roots from environment", "roots", roots);
    return roots;
  }
  return listVolumeRoots();
}

// ---- queue ----------------------------------------------------------------------------

ProfileQueue::ProfileQueue(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), wakeAt_(std::min(capacity_, kWakeBatch)) {}

void ProfileQueue::push(FileHashProfile&& profile) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [this] {
    return (items_.size() < capacity_ && pathBytes_ < kMaxQueuedPathBytes) || items_.empty() || abandoned_;
  });
  if (abandoned_) return;
  pathBytes_ += profile.Path.size();
  items_.push_back(std::move(profile));
  if (items_.size() == wakeAt_ || (pathBytes_ >= kMaxQueuedPathBytes && items_.size() < wakeAt_))
    gathered_.notify_one();
}

void ProfileQueue::abandon() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    items_.clear();
    pathBytes_ = 0;
  }
  gaveUp_.store(true, std::memory_order_relaxed);
  room_.notify_all();
}

void ProfileQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  gathered_.notify_all();
  room_.notify_all();
}

bool ProfileQueue::takeAll(std::vector<FileHashProfile>& out, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  gathered_.wait_until(lock, until, [this] {
    return closed_ || items_.size() >= wakeAt_ || pathBytes_ >= kMaxQueuedPathBytes;
  });
  if (items_.empty()) return !closed_;
  // The two vectors trade places and keep their capacity: no allocation once warm.
  std::swap(items_, out);
  pathBytes_ = 0;
  lock.unlock();
  room_.notify_one();
  return true;
}

// ---- walk -----------------------------------------------------------------------------

Result<std::unique_ptr<FileTreeWalker>> FileTreeWalker::create(const std::vector<std::string>& mts,
                                                               const ProfileLimits& limits, ProfileQueue& queue,
                                                               ScanProgress* progress, HashProfilerOptions options,
                                                               WalkDigestCache cache) {
  if (progress != nullptr && options.bytesHashed == nullptr) options.bytesHashed = &progress->bytesHashed;
  auto profiler = HashProfiler::create(limits, std::move(options));
  if (!profiler) return fail(profiler.error());
  return std::unique_ptr<FileTreeWalker>(
      new FileTreeWalker(mts, limits, queue, progress, std::move(*profiler), cache));
}

FileTreeWalker::FileTreeWalker(const std::vector<std::string>& mts, const ProfileLimits& limits, ProfileQueue& queue,
                               ScanProgress* progress, std::unique_ptr<HashProfiler> profiler, WalkDigestCache cache)
    : mts_(mts),
      limits_(limits),
      cache_(cache),
      queue_(queue),
      progress_(progress),
      profiler_(std::move(profiler)),
      sink_([this](FileHashProfile&& p) {
        if (!tags_.empty()) {
          p.CacheTag = tags_.front();
          tags_.pop_front();
        }
        ready_.push_back(std::move(p));
      }) {
  // A large file's read that fails on the worker is told here, in the files' order.
  profiler_->handOffLargeFiles([this](std::string_view path, Error&& err) {
    if (!tags_.empty()) tags_.pop_front();
    logger.debug("Error when collecting hash profile", "err", err);
    if (progress_ != nullptr) progress_->unread.add(path);
  });
}

void FileTreeWalker::settleHandedFiles() {
  if (profiler_->hasHandedFiles()) profiler_->flush(sink_);
}

void FileTreeWalker::pushReady() {
  for (FileHashProfile& p : ready_) queue_.push(std::move(p));
  ready_.clear();
}

void FileTreeWalker::appendName(std::string_view name) {
  if (path_.empty() || path_.back() != kPathSeparator) path_.push_back(kPathSeparator);
  path_.append(name);
}

void FileTreeWalker::walk(const std::string& root) {
  if (queue_.abandoned()) return;
  walkTree(root);
  profilePending();
  // Nobody takes the profiles any more: the files handed off are not read to their end.
  if (queue_.abandoned()) profiler_->cancel();
  // The profiles still waiting for their MD5 go into the queue before the walk ends.
  profiler_->flush(sink_);
  pushReady();
}

void FileTreeWalker::walkTree(const std::string& root) {
  auto rootDir = Directory::openRoot(root);
  if (!rootDir) {
    logger.warn("Error when walking file tree", "err", rootDir.error());
    return;
  }
  if (frames_.empty()) frames_.emplace_back();
  Frame& top = frames_[0];
  top.dir = std::move(*rootDir);
  top.listing.clear();
  top.next = 0;
  top.pathSize = root.size();
  path_ = root;
  if (auto listed = top.dir.list(top.listing, path_); !listed)
    logger.warn("Error when walking file tree", "err", listed.error());
  top.listing.sortByName();

  size_t depth = 0;
  for (;;) {
    if (queue_.abandoned()) return;  // nobody takes the profiles any more
    Frame& f = frames_[depth];
    if (f.next == f.listing.size()) {
      // This directory is done: back to its parent, which may have to be opened again.
      if (depth == 0) {
        f.dir = Directory();
        return;
      }
      Frame& parent = frames_[depth - 1];
      path_.resize(f.pathSize);
      if (parent.dir.isSuspended() && !parent.lost) resume(depth - 1);
      path_.resize(parent.pathSize);
      f.dir = Directory();
      f.lost = false;
      --depth;
      continue;
    }
    const DirListing::Entry e = f.listing[f.next++];  // a copy: entering may move the frames
    path_.resize(f.pathSize);
    appendName(f.listing.name(e));
    switch (e.kind) {
      case DirEntryKind::kDirectory:
        if (enter(depth, e)) ++depth;
        break;
      case DirEntryKind::kRegular:
        profileFile(f, e);
        break;
      default:
        break;  // links, pipes, sockets, devices
    }
  }
}

void FileTreeWalker::resume(size_t depth) {
  // path_ holds the child's path here: every text below is a prefix of it.
  const auto textOf = [this](size_t d) { return std::string_view(path_).substr(0, frames_[d].pathSize); };
  Frame& child = frames_[depth + 1];
  std::optional<Error> failed;
  if (!child.lost) {
    auto resumed = frames_[depth].dir.resumeFrom(child.dir, textOf(depth));
    if (resumed) return;
    failed = resumed.error();
  }
  // The child is elsewhere now (or was given up): the directories are opened again from
  // the nearest one still open, each by its name and checked to be the one left; those
  // above the last go back to their suspended state.
  size_t open = depth;
  while (open > 0 && frames_[open].dir.isSuspended()) --open;
  const auto giveUp = [this, depth](size_t from) {
    for (size_t d = from; d <= depth; ++d) {
      frames_[d].next = frames_[d].listing.size();
      frames_[d].lost = true;
      frames_[d].dir = Directory();
    }
  };
  if (frames_[open].dir.isSuspended()) {
    giveUp(0);  // nothing above is open (the top directories are always kept open)
    return;
  }
  for (size_t d = open + 1; d <= depth; ++d) {
    Frame& above = frames_[d - 1];
    if (auto reopened = frames_[d].dir.reopenIn(above.dir, above.listing, above.listing[above.next - 1], textOf(d));
        !reopened) {
      logger.warn("Error when walking file tree", "err", reopened.error());
      giveUp(d);
      return;
    }
    if (d - 1 > open) above.dir.suspend();
  }
  // Back on the way by the names: what failed was the way through the child, which moved
  // (or could not be used).
  if (failed && failed->message() == format("open %s: the directory was moved during the walk", textOf(depth)))
    failed = Error(format("open %s: the directory was moved during the walk", textOf(depth + 1)));
  if (failed) logger.warn("Error when walking file tree", "err", *failed);
}

bool FileTreeWalker::enter(size_t depth, const DirListing::Entry& e) {
  if (isBlacklisted(path_)) return false;
  if (frames_.size() <= depth + 1) frames_.emplace_back();  // may move the frames
  Frame& f = frames_[depth];
  Frame& child = frames_[depth + 1];
  auto opened = f.dir.openChild(f.listing, e, path_, child.dir);
  if (!opened) {
    logger.warn("Error when walking file tree", "err", opened.error());
    return false;
  }
  if (!*opened) return false;  // another mount, or no longer a directory
  if (depth + 1 >= kKeepOpenDepth) f.dir.suspend();
  child.listing.clear();
  child.next = 0;
  child.pathSize = path_.size();
  if (auto listed = child.dir.list(child.listing, path_); !listed)
    logger.warn("Error when walking file tree", "err", listed.error());
  child.listing.sortByName();
  return true;
}

void FileTreeWalker::profileFile(const Frame& f, const DirListing::Entry& e) {
  if (progress_ != nullptr) progress_->filesSeen.fetch_add(1, std::memory_order_relaxed);
  std::optional<ObservedFile> seen;
  std::optional<uint32_t> carry;
  int64_t hashStart = 0;
  if (cache_.previous != nullptr) {
    // A file that cannot be looked at is opened as ever: its open says what is wrong.
    if (auto observed = f.dir.observeFile(f.listing, e, path_); observed && observed->stable) {
      const uint64_t tag = digestCacheTag(*observed, cache_.previous->key());
      if (auto hit = cache_.previous->find(tag)) {
        if (mts_.selectsEverything() || cache_.previous->entry(*hit).kind != kNoFileKindCode) {
          profileCached(*observed, tag, *hit);
          return;
        }
        carry = hit;
      }
      seen = std::move(*observed);
      hashStart = wallClockNanos();
      // The first filter needs only the size: a file too small is not opened either.
      if (limits_.minFileSizeBytes > 0 && seen->identity.size < static_cast<uint64_t>(limits_.minFileSizeBytes))
        return;
    }
  }
  if (auto opened = f.dir.openFile(f.listing, e, path_, file_); !opened) {
    settleHandedFiles();
    logger.debug("Error when collecting hash profile", "err", opened.error());
    if (opened.error().isBusy() && pending_.size() < kMaxPendingFiles) {
      // Held by another for now: tried again, waiting, once this root is walked.
      if (auto held = f.dir.holdFile(f.listing, e, path_)) {
        pending_.push_back({std::move(*held), path_});
        return;
      }
    }
    if (progress_ != nullptr) progress_->unread.add(path_);
    return;
  }
  uint64_t tag = 0;
  if (seen) {
    // A file someone holds open for writing may change without moving any of its times.
    if (file_.facts().noWriters)
      tag = trustedDigestCacheTag(*seen, file_.facts().identity, hashStart, cache_.previous->key());
    if (!(seen->identity == file_.facts().identity)) carry.reset();
  }
  profileOpened(tag, carry);
}

void FileTreeWalker::profileCached(const ObservedFile& seen, uint64_t tag, uint32_t index) {
  const CachedDigests cached = cache_.previous->entry(index);
  // The profiler's filters, in its order, on what the cache knows.
  const CachedFit fit = fitCachedDigests(cached, seen.identity.size, mts_, limits_);
  if (fit == CachedFit::kTooLarge)
    logger.debug("Error when collecting hash profile", "err",
                 Error(format("skipping %s: file too large: >=%d bytes", path_, limits_.maxFileSizeBytes)));
  if (fit != CachedFit::kUse) {
    if (cache_.next != nullptr) cache_.next->addCarried(index);
    return;
  }
  FileHashProfile p;
  p.Path = path_;
  p.Identity = seen.identity;
  applyCachedDigests(cached, p);
  if (progress_ != nullptr) progress_->filesFromCache.fetch_add(1, std::memory_order_relaxed);
  // After the profiles of the files met before it, which may still be hashed: it waits
  // in its place for them rather than the walk (the sink gives it its tag).
  tags_.push_back(tag);
  profiler_->passOn(std::move(p), sink_);
  pushReady();
}

void FileTreeWalker::profilePending() {
  if (pending_.empty()) return;
  // Every hold began its break at the first try, so the breaks run out together: one
  // window for them all, tried again in rounds, never waiting in an open.
  const auto deadline = std::chrono::steady_clock::now() + PendingFile::retryWindow();
  while (!pending_.empty() && !queue_.abandoned()) {
    std::vector<Pending> busy;
    for (Pending& p : pending_) {
      path_ = p.path;
      if (auto opened = p.file.open(file_, path_); !opened) {
        if (opened.error().isBusy() && std::chrono::steady_clock::now() < deadline) {
          busy.push_back(std::move(p));
          continue;
        }
        settleHandedFiles();
        logger.debug("Error when collecting hash profile", "err", opened.error());
        if (progress_ != nullptr) progress_->unread.add(path_);
        continue;
      }
      profileOpened();
    }
    pending_.swap(busy);
    if (!pending_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pending_.clear();
}

void FileTreeWalker::profileOpened(uint64_t tag, std::optional<uint32_t> carry) {
  tags_.push_back(tag);
  const auto [outcome, err] = profiler_->profileTo(file_, path_, mts_, sink_, false);
  // A file not profiled gave no profile: its tag is still the newest.
  if (outcome != ProfileOutcome::kProfiled && !tags_.empty()) tags_.pop_back();
  if (carry && outcome != ProfileOutcome::kProfiled && outcome != ProfileOutcome::kFailed && cache_.next != nullptr)
    cache_.next->addCarried(*carry);
  if (outcome == ProfileOutcome::kFailed) settleHandedFiles();
  // The file is closed now: a full queue may hold the walk back here, never while a file
  // is open under the watchdog.
  pushReady();
  switch (outcome) {
    case ProfileOutcome::kProfiled:
      break;
    case ProfileOutcome::kTooSmall:
    case ProfileOutcome::kNotRequested:
      break;
    case ProfileOutcome::kTooLarge:
      logger.debug("Error when collecting hash profile", "err", err.value_or(Error()));
      break;
    case ProfileOutcome::kFailed:
      logger.debug("Error when collecting hash profile", "err", err.value_or(Error()));
      if (progress_ != nullptr) progress_->unread.add(path_);
      break;
  }
}

void getFileHashProfiles(const std::string& dir, const std::vector<std::string>& mts, const ProfileLimits& limits,
                         ProfileQueue& c) {
  auto walker = FileTreeWalker::create(mts, limits, c, nullptr);
  if (!walker) {
    logger.warn("Error when walking file tree", "err", walker.error());
    return;
  }
  (*walker)->walk(dir);
}

Status walkFiletreeRoots(const std::vector<std::string>& roots, const std::vector<std::string>& mts,
                         const ProfileLimits& limits, ProfileQueue& c, ScanProgress* progress,
                         HashProfilerOptions options, WalkDigestCache cache) {
  struct CloseQueue {
    ProfileQueue& c;
    ~CloseQueue() { c.close(); }
  } closeQueue{c};
  std::string what;
  try {
    auto walker = FileTreeWalker::create(mts, limits, c, progress, std::move(options), cache);
    if (!walker) {
      logger.warn("Error when walking file tree", "err", walker.error());
      return ok();
    }
    for (const auto& root : roots) (*walker)->walk(root);
    return ok();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    logger.error("Error when walking file tree", "err", what);
    return fail(format("Error when walking file tree: %s", what));
  } catch (...) {
    return fail("Error when walking file tree: out of memory");
  }
}

}  // namespace corvel::scan
