#include "base/fs/file.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "base/format.h"

namespace corvel {

StagedFile::StagedFile(fs::path path, std::unique_ptr<ExclusiveFile> file)
    : path_(std::move(path)), file_(std::move(file)) {}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::move(o.path_)), file_(std::move(o.file_)), committed_(o.committed_) {}

StagedFile::~StagedFile() {
  if (file_ == nullptr || committed_) return;
  const fs::path tmp = file_->path();
  (void)file_->close();
  (void)removeFile(tmp);
}

Result<StagedFile> StagedFile::create(const fs::path& path, unsigned perms) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path tmp = path;
    tmp += fs::path(format(".staged-%d-%d", counter++, static_cast<long long>(stamp)));
    auto created = ExclusiveFile::create(tmp, perms);
    if (created) return StagedFile(path, std::make_unique<ExclusiveFile>(std::move(*created)));
    if (created.error().kind() != ErrorKind::kAlreadyExists || attempt == 99) return fail(created.error());
  }
}

Status StagedFile::commit() {
  if (auto s = file_->close(); !s) return s;
  if (auto s = renameReplace(file_->path(), path_); !s) return s;
  committed_ = true;
  return ok();
}

}  // namespace corvel
