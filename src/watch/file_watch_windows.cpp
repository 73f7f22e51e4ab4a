#include "watch/file_watch.h"

#include "core/log.h"

namespace corvel::watch {

struct FileWatch::Impl {
  std::vector<std::string> watchedGiven;  // always empty: nothing is watched in this build yet
};

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatch::~FileWatch() = default;

const std::vector<std::string>& FileWatch::watchedRoots() const { return impl_->watchedGiven; }

std::unique_ptr<FileWatch> FileWatch::start(const std::vector<std::string>& roots, const WatchSettings&,
                                            const scan::ScanServices&, const WatchHooks&) {
  for (const std::string& r : roots)
    logger.error("Error when watching files", "root", r, "err", "file watch is not available in this build");
  return std::unique_ptr<FileWatch>(new FileWatch(std::make_unique<Impl>()));
}

}  // namespace corvel::watch
