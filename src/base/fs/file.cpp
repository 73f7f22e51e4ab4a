/*
 * Implements StagedFile by writing to a temporary beside the target and renaming it over the
 * target. create makes a uniquely named temporary through ExclusiveFile and records its name in a
 * process-wide set. commit closes the temporary and renames it over the target. The destructor
 * drops the name from the set and, unless committed, closes and deletes the temporary. removeStale
 * deletes leftover temporaries but skips names in that set, which liveMutex guards.
 */
#include "base/fs/file.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"

namespace corvel {

namespace {

// The names of the temporary files of this process's StagedFiles alive now: never stale.
std::mutex liveMutex;
// A function-local static built on first use; callers must hold liveMutex, and it stores file
// names only.
std::set<fs::path>& liveStaged() {
  static std::set<fs::path> live;
  return live;
}

void forgetLive(const fs::path& tmp) {
  std::lock_guard lock(liveMutex);
  liveStaged().erase(tmp.filename());
}

}  // namespace

StagedFile::StagedFile(fs::path path, std::unique_ptr<ExclusiveFile> file)
    : path_(std::move(path)), file_(std::move(file)) {}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)), file_(std::move(o.file_)), committed_(o.committed_) {}

StagedFile::~StagedFile() {
  // A moved-from StagedFile has a null file_ and owns nothing to forget or remove.
  if (file_ == nullptr) return;
  const fs::path tmp = file_->path();
  forgetLive(tmp);
  if (committed_) return;
  (void)file_->close();
  (void)removeFile(tmp);
}

void StagedFile::removeStale(const fs::path& path) {
  // Example: for digest.cache the prefix is digest.cache.staged-, which matches names such as
  // digest.cache.staged-3-123456.
  const fs::path::string_type prefix = path.filename().native() + fs::path(".staged-").native();
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.filename().native().compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code sec;
    // symlink_status sees a link as itself, so a link never passes as a regular file.
    if (!fs::is_regular_file(fs::symlink_status(entry, sec))) continue;
    {
      std::lock_guard lock(liveMutex);
      if (liveStaged().count(entry.filename()) != 0) continue;
    }
    (void)removeFile(entry);
  }
}

Result<StagedFile> StagedFile::create(const fs::path& path, unsigned perms) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path tmp = path;
    tmp += fs::path(format(".staged-%d-%d", counter++, static_cast<long long>(stamp)));
    auto created = ExclusiveFile::create(tmp, perms);
    if (created) {
      {
        std::lock_guard lock(liveMutex);
        liveStaged().insert(tmp.filename());
      }
      return StagedFile(path, std::make_unique<ExclusiveFile>(std::move(*created)));
    }
    // Only kAlreadyExists leads to another name, and the 100th failure (attempt 99) is returned.
    if (created.error().kind() != ErrorKind::kAlreadyExists || attempt == 99) return fail(created.error());
  }
}

Status StagedFile::commit() {
  // If close or rename fails, committed_ stays false and the destructor deletes the temporary.
  if (auto s = file_->close(); !s) return s;
  if (auto s = renameReplace(file_->path(), path_); !s) return s;
  committed_ = true;
  return ok();
}

}  // namespace corvel
