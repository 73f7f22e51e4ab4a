#include "quarantine/file_quarantine.h"

#include "base/fs/file.h"
#include "base/format.h"
#include "core/log.h"
#include "base/fs/guarded_file.h"
#include "base/process/thread_name.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

namespace corvel::quarantine {

namespace fs = std::filesystem;

namespace {

// Both the quarantined copy and the restore's temporary file are created readable by their
// owner only; each then takes the identity (owner, permissions, attributes, times, streams)
// of the file it was made from, except that on Windows the quarantined copy keeps its own
// access list and holds the original's for the restore (AccessCarry::kStore).
constexpr unsigned kOwnerOnly = 0600;

// What the file is besides its content goes with it as far as it can; only its streams'
// content must (`mustKeepStreams`), as the copy then replaces the original.
Status copyIdentity(SourceFile& from, TargetFile& to, SourceFile::AccessCarry access, bool mustKeepStreams) {
  auto copied = from.copyIdentityTo(to, access);
  if (!copied.streams && mustKeepStreams) return copied.streams;
  if (!copied.streams)
    logger.warn("Error when copying file attributes", "path", from.path(), "err", copied.streams.error());
  if (!copied.others)
    logger.warn("Error when copying file attributes", "path", from.path(), "err", copied.others.error());
  return ok();
}

Error invalidName(const std::string& name) {
  return Error(format("invalid quarantine name %q: not a file name", name));
}

// The algorithm of a flagged digest, by its size.
std::optional<crypto::DigestAlgorithm> algorithmOf(const crypto::DigestValue& d) {
  switch (d.size) {
    case 16: return crypto::DigestAlgorithm::kMd5;
    case 20: return crypto::DigestAlgorithm::kSha1;
    case 32: return crypto::DigestAlgorithm::kSha256;
    default: return std::nullopt;
  }
}

constexpr uint64_t kMinReserve = uint64_t{64} << 20;
constexpr uint64_t kLayoutBytes = crypto::kEncryptedOverhead;

using Clock = std::chrono::steady_clock;

// What a caller and its worker thread share. The caller gives up (abandons) only while the
// worker has not claimed the step that cannot be taken back; after that an abandon only
// tells the worker that nobody takes its result.
class Progress {
 public:
  // One more step done; fails once the caller has given up, so that the worker stops early.
  // The caller is not woken for it: it looks at the time of the last step when its wait
  // runs out (a chunk of the copy is a step, so a wake-up each would cost the copy).
  Status step() {
    std::lock_guard lock(mutex_);
    if (abandoned_) return fail("the caller gave up waiting");
    ++steps_;
    lastStep_ = Clock::now();
    return ok();
  }
  // Whether the worker may go on to a step that cannot be taken back.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    claimed_ = true;
    ++steps_;
    lastStep_ = Clock::now();
    changed_.notify_all();
    return true;
  }
  // The worker's last word; true when the caller had given up, so that the worker rolls back.
  bool finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
    return abandoned_;
  }

  enum class Waited { kDone, kStalled, kStalledAfterClaim };
  // Waits for finish(), until `stall` passes without a step.
  Waited await(std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    uint64_t seen = steps_;
    Clock::time_point deadline = Clock::now() + stall;
    for (;;) {
      if (done_) return Waited::kDone;
      if (steps_ != seen) {
        seen = steps_;
        deadline = lastStep_ + stall;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !done_ && steps_ == seen) {
        abandoned_ = true;
        return claimed_ ? Waited::kStalledAfterClaim : Waited::kStalled;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t steps_ = 0;
  Clock::time_point lastStep_;
  bool done_ = false;
  bool abandoned_ = false;
  bool claimed_ = false;
};

// A piece of file work for a worker thread, and everything it uses: the thread holds it
// through a shared_ptr, so an abandoned worker never reaches into the caller or the store.
struct Work {
  Progress progress;
  std::function<Status(Progress&)> run;  // on the worker; its result is `result`
  std::function<void()> rollback;        // on the worker, after run, when the caller gave up
  std::function<void()> release;         // on the worker, after run (and any rollback): what nobody waits for
  std::function<void()> ended;           // the store's workerEnded
  Status result;
};

// Runs `work` on a detached thread named `threadName` and waits for it as Progress::await.
// The thread's body catches everything: a Work whose run threw fails with that text.
Result<Progress::Waited> runWatched(const char* threadName, const std::shared_ptr<Work>& work,
                                    std::chrono::milliseconds stall, const std::shared_ptr<std::atomic<int>>& stuck) {
  try {
    std::thread([work, threadName, stuck] {
      setCurrentThreadName(threadName);
      Status result;
      try {
        result = work->run(work->progress);
      } catch (const std::exception& e) {
        result = fail(Error(format("%s: %s", threadName, e.what())));
      } catch (...) {
        result = fail(Error(format("%s: unexpected exception", threadName)));
      }
      work->result = std::move(result);
      // Nothing of `work` but the hooks is touched after finish(): the caller may be reading it.
      const bool abandoned = work->progress.finish();
      try {
        if (abandoned && work->rollback) work->rollback();
      } catch (...) {
      }
      try {
        if (work->release) work->release();
      } catch (...) {
      }
      if (abandoned) stuck->fetch_sub(1);
      try {
        if (work->ended) work->ended();
      } catch (...) {
      }
    }).detach();
  } catch (const std::exception& e) {
    return fail(Error(format("start thread %s: %s", threadName, e.what())));
  }
  const Progress::Waited waited = work->progress.await(stall);
  // Counted until the worker ends (it may have ended already: the count only bounds).
  if (waited != Progress::Waited::kDone) stuck->fetch_add(1);
  return waited;
}

// Workers left stuck in file I/O each keep a thread and its descriptors: past this many,
// file work is refused at once instead of costing another deadline and another thread.
constexpr int kMaxStuckWorkers = 8;

std::optional<Error> tooManyStuck(const std::string& what, const std::atomic<int>& stuck) {
  const int n = stuck.load();
  if (n < kMaxStuckWorkers) return std::nullopt;
  return Error(format("%s: refused: %d earlier file operations are still stuck without progress", what, n));
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return format("%d s", static_cast<int64_t>(d.count() / 1000));
  return format("%d ms", static_cast<int64_t>(d.count()));
}

// The FUSE question for `path`: the seam's answer when there is one, else the file's.
Result<bool> onFuse(const QuarantineStoreOptions& options, const fs::path& path,
                    const std::function<Result<bool>()>& own) {
  return options.onFuse ? options.onFuse(path) : own();
}

}  // namespace

Error stalled(const std::string& what, std::chrono::milliseconds timeout) {
  return Error(format("%s: timed out after %s without progress", what, durationText(timeout)));
}

FileQuarantineStore::BusyKeys::Held FileQuarantineStore::BusyKeys::acquire(const std::string& key) {
  std::unique_lock lock(mutex_);
  // Bounded by the holder: every step of its operation that can hang runs under its deadline.
  freed_.wait(lock, [&] { return !busy_.contains(key); });
  busy_.insert(key);
  return Held(*this, key);
}

void FileQuarantineStore::BusyKeys::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  busy_.erase(key);
  freed_.notify_all();
}

Error changedSinceScanned(const std::string& path) { return Error(format("file changed since it was scanned: %s", path)); }

Error notEnoughSpace(const std::string& path, uint64_t need, uint64_t size, uint64_t reserve, uint64_t available,
                     const fs::path& dir) {
  return Error(format("not enough free space to quarantine %s: %d bytes needed (the file's %d and a reserve of %d), "
                      "%d available in %s",
                      path, need, size, reserve, available, pathToUtf8(dir)));
}

uint64_t quarantineReserve(uint64_t volumeBytes) { return std::max(kMinReserve, volumeBytes / 100); }

Result<crypto::AesKey> quarantineKey(const Uuid& productKey) { return md5Key(productKey.toString()); }

bool isBareQuarantineName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

FileQuarantineStore::FileQuarantineStore(fs::path dir, ProductKeySource productKey, OriginalPathMap& originals,
                                         SaveHook save, QuarantineStoreOptions options)
    : dir_(std::move(dir)), productKey_(std::move(productKey)), originals_(originals), save_(std::move(save)),
      options_(std::move(options)), claims_(std::make_shared<SpaceClaims>()) {
  if (!options_.volumeSpace) options_.volumeSpace = [](const fs::path& folder) { return volumeSpace(folder); };
  options_.stallTimeout = std::clamp(options_.stallTimeout, std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(std::chrono::hours(24)));
}

fs::path FileQuarantineStore::pathOf(const std::string& name) const { return joinName(dir_, pathFromUtf8(name)); }

void FileQuarantineStore::saveAfterRollback() {
  if (auto s = save_(); !s) logger.error("Error when saving program data", "err", s.error());
}

namespace {

}  // namespace

// The room that the copies being written at the moment will take on the quarantine
// directory's volume: a volume's free space does not show a copy before its blocks are
// written, so each check counts the others' claims as taken.
class SpaceClaims {
 public:
  class Claim {
   public:
    Claim() = default;
    Claim(std::shared_ptr<SpaceClaims> claims, uint64_t bytes) : claims_(std::move(claims)), bytes_(bytes) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (claims_) claims_->release(bytes_);
    }

   private:
    std::shared_ptr<SpaceClaims> claims_;
    uint64_t bytes_ = 0;
  };

  // The bytes claimed by the others, and this claim made, at once.
  static uint64_t claim(const std::shared_ptr<SpaceClaims>& claims, uint64_t bytes, std::optional<Claim>& out,
                        const std::function<bool(uint64_t others)>& fits) {
    std::lock_guard lock(claims->mu_);
    const uint64_t others = claims->claimed_;
    if (!fits(others)) return others;
    claims->claimed_ += bytes;
    out.emplace(claims, bytes);
    return others;
  }

 private:
  void release(uint64_t bytes) {
    std::lock_guard lock(mu_);
    claimed_ -= std::min(claimed_, bytes);
  }
  std::mutex mu_;
  uint64_t claimed_ = 0;
};

namespace {

// What a quarantine's worker is given and hands back.
struct QuarantineJob {
  // Given.
  std::string path;
  fs::path source;
  fs::path target;
  fs::path dir;
  crypto::AesKey key;
  std::optional<ScannedFile> scanned;
  QuarantineStoreOptions options;
  std::shared_ptr<SpaceClaims> claims;
  // Handed back on success: the open original and its facts; the copy is then complete.
  std::unique_ptr<SourceFile> original;
  FileFacts facts;
  bool copied = false;  // the copy at `target` is committed (and then the worker's to remove)
};

// Opens and checks the original and writes its encrypted, flushed copy at j.target.
Status copyEncrypted(QuarantineJob& j, Progress& p) {
  auto source = SourceFile::open(j.source);
  if (!source) return fail(source.error());
  if (auto s = p.step(); !s) return s;
  auto fuse = onFuse(j.options, j.source, [&] { return (*source)->onFuse(); });
  if (!fuse) return fail(fuse.error());
  if (*fuse) return fail(Error(format("open %s: on a FUSE file system, not quarantined", j.path)));
  const FileFacts facts = (*source)->facts();
  // The file the scan hashed may have been renamed away and another put at its name since.
  std::optional<crypto::Digest> digest;
  if (j.scanned) {
    if (facts.identity != j.scanned->identity) return fail(changedSinceScanned(j.path));
    const auto alg = algorithmOf(j.scanned->flagged);
    if (!alg) return fail(changedSinceScanned(j.path));
    auto d = crypto::Digest::create(*alg);
    if (!d) return fail(d.error());
    digest.emplace(std::move(*d));
  }
  const uint64_t size = facts.identity.size;
  if (size > j.options.maxFileBytes) return fail(tooLargeToSeal((*source)->path(), size, j.options.maxFileBytes));
  // Held until the copy is written or removed, whichever way this returns.
  std::optional<SpaceClaims::Claim> claim;
  {
    auto space = j.options.volumeSpace(j.dir);
    if (!space) return fail(space.error());
    const uint64_t reserve = quarantineReserve(space->total);
    const uint64_t need = size + kLayoutBytes + reserve;
    const uint64_t others = SpaceClaims::claim(j.claims, size + kLayoutBytes, claim, [&](uint64_t taken) {
      return space->available >= taken && space->available - taken >= need;
    });
    if (!claim) {
      const uint64_t left = space->available > others ? space->available - others : 0;
      return fail(notEnoughSpace(j.path, need, size, reserve, left, j.dir));
    }
  }
  if (j.options.beforeRead) j.options.beforeRead();
  if (auto s = p.step(); !s) return s;

  auto out = TargetFile::create(j.target, kOwnerOnly);
  if (!out) return fail(out.error());
  // Until commit() succeeds, leaving this scope removes the partial copy.
  const ChunkHook chunk = [&p] { return p.step(); };
  if (auto s = encryptStream(**source, **out, j.key, digest ? &*digest : nullptr, chunk); !s) return s;
  if (digest && digest->finish().view() != j.scanned->flagged.view()) return fail(changedSinceScanned(j.path));
  // The copy is the quarantine's own (no rights for the file's owner); the file's
  // descriptor is kept with it for a restore.
  if (auto s = copyIdentity(**source, **out, SourceFile::AccessCarry::kStore, true); !s) return s;
  if (auto s = p.step(); !s) return s;
  if (auto s = (*out)->commit(); !s) return s;
  j.copied = true;
  j.original = std::move(*source);
  j.facts = facts;
  return ok();
}

void removeCopy(const fs::path& target) {
  if (auto s = removeExistingFile(target); !s)
    logger.error("Error when removing a quarantined copy", "path", target, "err", s.error());
}

// What a restore's worker is given and hands back.
struct RestoreJob {
  // Given.
  std::string original;
  fs::path source;
  fs::path temp;
  std::string destName;
  crypto::AesKey key;
  QuarantineStoreOptions options;
  // Handed back on success: the open quarantined file; the plain file is then in place.
  std::unique_ptr<SourceFile> quarantined;
};

// Decrypts the quarantined file into a temporary file beside the original path and, the
// tag verified and the file flushed, moves it into place.
Status decryptIntoPlace(RestoreJob& j, Progress& p) {
  auto source = SourceFile::open(j.source);
  if (!source) return fail(source.error());
  if (auto s = p.step(); !s) return s;
  auto out = TargetFile::create(j.temp, kOwnerOnly);
  if (!out) return fail(out.error());
  // Until commitAs() succeeds, leaving this scope removes the temporary file.
  auto fuse = onFuse(j.options, j.temp, [&] { return (*out)->folderOnFuse(); });
  if (!fuse) return fail(fuse.error());
  if (*fuse) return fail(Error(format("restore to %s: the folder is on a FUSE file system", j.original)));
  if (j.options.beforeDecrypt) j.options.beforeDecrypt();
  if (auto s = p.step(); !s) return s;
  // Nothing of the plain content is kept unless the tag verified.
  const ChunkHook chunk = [&p] { return p.step(); };
  if (auto s = decryptStream(**source, **out, j.key, chunk); !s) return s;
  // A restore to a file system without streams must still work, so a stream that could
  // not be written here is only warned of.
  (void)copyIdentity(**source, **out, SourceFile::AccessCarry::kApply, false);
  // The move into place cannot be taken back: not once the caller has given up.
  if (!p.claim()) return fail("the caller gave up waiting");
  if (auto s = (*out)->commitAs(pathFromUtf8(j.destName)); !s) return s;
  j.quarantined = std::move(*source);
  return ok();
}

}  // namespace

WithError<FileQuarantineInfo> FileQuarantineStore::quarantine(
    const std::string& path, const std::optional<ScannedFile>& scanned) {
  FileQuarantineInfo info;
  // The open would stop at the NUL while the entry kept the whole text, so the file could
  // never be restored.
  if (path.find('\0') != std::string::npos)
    return {info, Error(format("open %q: invalid argument: the path holds a NUL character", path))};
  auto key = quarantineKey(productKey_());
  if (!key) return {info, key.error()};
  auto name = crypto::generateRandHexStr(16);
  if (!name) return {info, name.error()};
  if (auto refused = tooManyStuck("quarantine " + path, *stuck_)) return {info, std::move(*refused)};
  const auto busy = busyPaths_.acquire(path);

  auto job = std::make_shared<QuarantineJob>();
  job->path = path;
  job->source = pathFromUtf8(path);
  job->target = pathOf(*name);
  job->dir = dir_;
  job->key = *key;
  job->scanned = scanned;
  job->options = options_;
  job->claims = claims_;
  auto work = std::make_shared<Work>();
  work->run = [job](Progress& p) { return copyEncrypted(*job, p); };
  work->rollback = [job] {
    job->original.reset();
    if (job->copied) removeCopy(job->target);
  };
  work->ended = options_.workerEnded;
  auto waited = runWatched("corvel-quarant", work, options_.stallTimeout, stuck_);
  if (!waited) return {info, waited.error()};
  if (*waited != Progress::Waited::kDone) return {info, stalled("quarantine " + path, options_.stallTimeout)};
  if (!work->result) return {info, work->result.error()};
  info.IsEncrypted = true;
  const fs::path target = job->target;

  // The entry is on disk before the original goes, so a crash at any point leaves either
  // the original or a quarantined file that can be restored.
  originals_.set(*name, path);
  auto rollback = [&](Error err) -> WithError<FileQuarantineInfo> {
    info.IsEncrypted = false;  // the copy goes with its entry
    originals_.erase(*name);
    saveAfterRollback();
    removeCopy(target);
    return {info, std::move(err)};
  };
  if (auto s = save_(); !s) return rollback(s.error().wrap("save program data"));

  auto removal = std::make_shared<Work>();
  removal->run = [job](Progress&) { return job->original->remove(); };
  // Closing the removed original frees its blocks and pages, which for a large file takes
  // longer than anything else of the removal: the caller does not wait for it. The caller
  // no longer touches job->original once the removal has ended.
  removal->release = [job] { job->original.reset(); };
  removal->ended = options_.workerEnded;
  auto removed = runWatched("corvel-quarant", removal, options_.stallTimeout, stuck_);
  if (!removed) return rollback(removed.error());
  if (*removed != Progress::Waited::kDone) {
    // The original may yet go: the copy and its entry must stay, whatever it does.
    info.Name = *name;
    info.Dirpath = pathToUtf8(dir_);
    return {info, Error(stalled("quarantine " + path, options_.stallTimeout).message() +
                        format(" while removing the original; the quarantined copy %s is kept with its entry", *name))};
  }
  if (!removal->result) return rollback(removal->result.error());

  info.Name = *name;
  info.Dirpath = pathToUtf8(dir_);
  if (job->facts.links > 1) logger.warn("Quarantined file has other links", "path", path, "links", job->facts.links);
  return {info, std::nullopt};
}

WithError<FileRestoreInfo> FileQuarantineStore::restore(const std::string& name) {
  FileRestoreInfo info;
  if (auto refused = tooManyStuck("restore " + name, *stuck_)) return {info, std::move(*refused)};
  const auto busy = busyNames_.acquire(name);
  const std::optional<std::string> original = originals_.find(name);
  if (!original) return {info, Error(format("Original path not found for %s", name))};
  if (!isBareQuarantineName(name)) return {info, invalidName(name)};
  auto key = quarantineKey(productKey_());
  if (!key) return {info, key.error()};
  auto tempName = crypto::generateRandHexStr(8);
  if (!tempName) return {info, tempName.error()};

  const fs::path dest = pathFromUtf8(*original);
  if (!dest.has_filename()) return {info, Error(format("open %s: not a regular file", *original))};
  auto job = std::make_shared<RestoreJob>();
  job->original = *original;
  job->source = pathOf(name);
  job->temp = joinName(dest.parent_path(), pathFromUtf8(".quarantine-restore-" + *tempName + ".tmp"));
  job->destName = pathToUtf8(dest.filename());
  job->key = *key;
  job->options = options_;
  auto work = std::make_shared<Work>();
  work->run = [job](Progress& p) { return decryptIntoPlace(*job, p); };
  work->rollback = [job] { job->quarantined.reset(); };
  work->ended = options_.workerEnded;
  auto waited = runWatched("corvel-restore", work, options_.stallTimeout, stuck_);
  if (!waited) return {info, waited.error()};
  const std::string what = format("restore %s to %s", name, *original);
  if (*waited == Progress::Waited::kStalled) return {info, stalled(what, options_.stallTimeout)};
  if (*waited == Progress::Waited::kStalledAfterClaim)
    return {info, Error(stalled(what, options_.stallTimeout).message() +
                        " while moving the file into place; the quarantined file and its entry are kept")};
  if (!work->result) return {info, work->result.error()};
  info.Path = *original;

  if (auto s = job->quarantined->remove(); !s) return {info, s.error()};
  originals_.erase(name);
  if (auto s = save_(); !s) logger.error("Error when saving program data", "err", s.error());
  info.IsDecrypted = true;
  return {info, std::nullopt};
}

Status FileQuarantineStore::remove(const std::string& name) {
  if (!isBareQuarantineName(name)) return fail(invalidName(name));
  const auto busy = busyNames_.acquire(name);
  return removeExistingFile(pathOf(name));
}
}  // namespace corvel::quarantine
