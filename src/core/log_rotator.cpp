// The size-based log-file rotator: one file written under a lock, moved aside to a
// time-stamped backup name when the next write would make it too large; a background
// thread prunes old backups and gzips the rest.

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>

#include "base/format.h"
#include "core/log.h"
#include "base/process/thread_name.h"

namespace corvel::log {

namespace {

// Length of "2021-06-01T08-30-15.123".
constexpr size_t kBackupTimeLength = 23;
constexpr size_t kChunk = 64 * 1024;
constexpr unsigned kNewFilePerms = 0600;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Milliseconds since 1970 from "YYYY-MM-DDTHH-MM-SS.mmm", or nothing when the text does
// not have that form.
std::optional<int64_t> parseBackupTime(std::string_view t) {
  if (t.size() != kBackupTimeLength) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != '-' || t[16] != '-' || t[19] != '.')
    return std::nullopt;
  int year, month, day, hour, minute, second, milli;
  if (!readDigits(t, 0, 4, year) || !readDigits(t, 5, 2, month) || !readDigits(t, 8, 2, day) ||
      !readDigits(t, 11, 2, hour) || !readDigits(t, 14, 2, minute) || !readDigits(t, 17, 2, second) ||
      !readDigits(t, 20, 3, milli))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 86400 + hour * 3600 + minute * 60 + second) * 1000) + milli;
}

int64_t unixMillis(const Timestamp& t) { return t.unixSeconds() * 1000 + t.nanos() / 1'000'000; }

Timestamp fromUnixMillis(int64_t ms) {
  int64_t s = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) rem += 1000, s -= 1;
  return Timestamp::fromUnix(s, static_cast<int32_t>(rem * 1'000'000));
}

fs::path withGz(const fs::path& p) {
  fs::path out = p;
  out += ".gz";
  return out;
}

// Writes `src` gzip-compressed to `dst`. On failure the partial `dst` is removed.
Status compressFile(const fs::path& src, const fs::path& dst) {
  auto in = InputFile::open(src);
  if (!in) return fail(in.error());
  unsigned perms = kNewFilePerms;
  if (auto p = filePermissions(src)) perms = *p;
  // A leftover from an interrupted run would otherwise be appended to.
  if (auto s = removeFile(dst); !s) return s;
  auto out = AppendFile::open(dst, perms);
  if (!out) return fail(out.error());

  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out->reset();
    (void)removeFile(dst);
    return fail(format("compress %s: deflateInit2 failed", pathToUtf8(src)));
  }
  auto failWith = [&](Error e) -> Status {
    deflateEnd(&zs);
    out->reset();
    (void)removeFile(dst);
    return fail(std::move(e));
  };

  std::vector<char> inBuf(kChunk), outBuf(kChunk);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    auto n = (*in)->read(inBuf.data(), inBuf.size());
    if (!n) return failWith(n.error());
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    zs.avail_in = static_cast<uInt>(*n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      zs.avail_out = static_cast<uInt>(outBuf.size());
      const int ret = deflate(&zs, flush);
      if (ret == Z_STREAM_ERROR) return failWith(Error(format("compress %s: deflate failed", pathToUtf8(src))));
      const size_t have = outBuf.size() - zs.avail_out;
      if (have > 0) {
        if (auto s = (**out).write(std::string_view(outBuf.data(), have)); !s) return failWith(s.error());
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  out->reset();
  in->reset();
  return removeFile(src);
}

}  // namespace

struct LogRotator::Impl {
  explicit Impl(RotatorSettings s) : settings(std::move(s)) {
    dir = settings.filename.parent_path();
    if (dir.empty()) dir = ".";
    prefix = pathToUtf8(settings.filename.stem()) + "-";
    ext = pathToUtf8(settings.filename.extension());
  }

  // ---- writing (under `mu`) ----

  Status write(std::string_view data) {
    std::lock_guard lock(mu);
    const uint64_t len = data.size();
    if (len > settings.maxSizeBytes)
      return fail(format("write length %d exceeds maximum file size %d", len, settings.maxSizeBytes));
    if (!file) {
      if (auto s = openExistingOrNew(len); !s) return s;
    } else if (file->size() + len > settings.maxSizeBytes) {
      if (auto s = rotate(); !s) return s;
    }
    if (auto s = file->write(data); !s) {
      // Reopened (and checked again) for the next record.
      file.reset();
      return s;
    }
    return ok();
  }

  Status openExistingOrNew(uint64_t len) {
    if (!milledOnOpen) {
      milledOnOpen = true;
      requestMill();
    }
    const fs::path& name = settings.filename;
    if (!pathExists(name)) return openNew(kNewFilePerms);
    auto size = fileSize(name);
    if (!size) return fail(size.error());
    if (*size + len >= settings.maxSizeBytes) return rotate();
    auto f = AppendFile::open(name, kNewFilePerms);
    if (!f) return fail(f.error());
    file = std::move(*f);
    return ok();
  }

  // Closes the file, moves it to a fresh backup name and starts a new one.
  Status rotate() {
    file.reset();
    const fs::path& name = settings.filename;
    unsigned perms = kNewFilePerms;
    if (pathExists(name)) {
      if (auto p = filePermissions(name)) perms = *p;
      if (auto s = renameReplace(name, nextBackupPath()); !s) return s;
      requestMill();
    }
    return openNew(perms);
  }

  Status openNew(unsigned perms) {
    auto f = AppendFile::open(settings.filename, perms);
    if (!f) return fail(f.error());
    file = std::move(*f);
    return ok();
  }

  // The backup name for now, moved on a millisecond at a time past names already in use
  // (or used by an earlier rotation), so no backup is ever overwritten.
  fs::path nextBackupPath() {
    int64_t ms = unixMillis(Timestamp::now());
    if (lastBackupMillis != std::numeric_limits<int64_t>::min() && ms <= lastBackupMillis) ms = lastBackupMillis + 1;
    fs::path p;
    for (int attempt = 0; attempt < 100'000; ++attempt, ++ms) {
      p = dir / pathFromUtf8(backupName(settings.filename, fromUnixMillis(ms)));
      if (!pathExists(p) && !pathExists(withGz(p))) break;
    }
    lastBackupMillis = ms;
    return p;
  }

  // ---- the background thread ----

  void requestMill() {
    std::lock_guard lock(millMu);
    if (!hasWorker) return;
    pending = true;
    millCv.notify_one();
  }

  void workerLoop() {
    std::unique_lock lock(millMu);
    for (;;) {
      millCv.wait(lock, [this] { return pending || stop; });
      if (stop) break;
      pending = false;
      busy = true;
      lock.unlock();
      try {
        millRunOnce();
      } catch (...) {
        // Tried again after the next rotation.
      }
      lock.lock();
      busy = false;
      if (!pending) idleCv.notify_all();
    }
    pending = false;
    busy = false;
    idleCv.notify_all();
  }

  struct Backup {
    int64_t millis = 0;
    fs::path plain;  // the uncompressed name, whether or not that file exists
    bool hasPlain = false;
    bool hasGz = false;
  };

  void millRunOnce() {
    std::map<std::string, Backup> found;  // by uncompressed file name
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code typeEc;
      if (!it->is_regular_file(typeEc)) continue;
      std::string name = pathToUtf8(it->path().filename());
      const bool gz = endsWith(name, ".gz");
      if (gz) name.resize(name.size() - 3);
      if (name.size() != prefix.size() + kBackupTimeLength + ext.size() || !name.starts_with(prefix) ||
          !endsWith(name, ext))
        continue;
      const auto millis = parseBackupTime(std::string_view(name).substr(prefix.size(), kBackupTimeLength));
      if (!millis) continue;
      Backup& b = found[name];
      b.millis = *millis;
      b.plain = dir / pathFromUtf8(name);
      (gz ? b.hasGz : b.hasPlain) = true;
    }
    if (ec) return;

    std::vector<Backup> backups;
    backups.reserve(found.size());
    for (auto& [name, b] : found) backups.push_back(std::move(b));
    std::stable_sort(backups.begin(), backups.end(),
                     [](const Backup& a, const Backup& b) { return a.millis > b.millis; });

    size_t keep = backups.size();
    if (settings.maxBackups > 0) keep = std::min(keep, static_cast<size_t>(settings.maxBackups));
    for (size_t i = keep; i < backups.size(); ++i) {
      if (backups[i].hasPlain) (void)removeFile(backups[i].plain);
      if (backups[i].hasGz) (void)removeFile(withGz(backups[i].plain));
    }
    if (!settings.compress) return;
    for (size_t i = 0; i < keep; ++i) {
      // The uncompressed copy is the whole backup; a .gz beside it may be a partial one.
      if (backups[i].hasPlain) (void)compressFile(backups[i].plain, withGz(backups[i].plain));
    }
  }

  RotatorSettings settings;
  fs::path dir;
  std::string prefix;  // UTF-8 file stem and "-"
  std::string ext;     // UTF-8 extension with its dot, or empty

  std::mutex mu;  // the write lock: file, size, rotation
  std::unique_ptr<AppendFile> file;
  bool milledOnOpen = false;
  int64_t lastBackupMillis = std::numeric_limits<int64_t>::min();

  std::mutex millMu;  // guards the flags below; never held while the worker works
  std::condition_variable millCv;
  std::condition_variable idleCv;
  bool pending = false;
  bool busy = false;
  bool stop = false;
  bool hasWorker = false;
  std::thread worker;
};

LogRotator::LogRotator(RotatorSettings settings) {
  try {
    impl_ = std::make_unique<Impl>(std::move(settings));
  } catch (...) {
    return;  // every write then fails
  }
  try {
    impl_->worker = std::thread([impl = impl_.get()] {
      setCurrentThreadName("corvel-log-gzip");
      impl->workerLoop();
    });
    std::lock_guard lock(impl_->millMu);
    impl_->hasWorker = true;
  } catch (...) {
    // No background thread: backups stay as they are.
  }
}

LogRotator::~LogRotator() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->millMu);
    impl_->stop = true;
  }
  impl_->millCv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

Status LogRotator::write(std::string_view data) {
  if (!impl_) return fail("log rotator: out of memory");
  try {
    return impl_->write(data);
  } catch (...) {
    return fail("log rotator: write failed");
  }
}

void LogRotator::waitIdle() {
  if (!impl_) return;
  std::unique_lock lock(impl_->millMu);
  impl_->idleCv.wait(lock, [this] { return impl_->stop || !impl_->hasWorker || (!impl_->pending && !impl_->busy); });
}

std::string LogRotator::backupName(const std::filesystem::path& filename, const Timestamp& utc) {
  const Timestamp::Civil c = utc.utc().civil();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "-%04lld-%02d-%02dT%02d-%02d-%02d.%03d", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second, static_cast<int>(c.nanos / 1'000'000));
  return pathToUtf8(filename.filename().stem()) + stamp + pathToUtf8(filename.extension());
}

}  // namespace corvel::log
