// Running figures of one file scan, for its periodic "File scan progress" line and its
// end. Updated by the walk and the lookups, read by the scan's own task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::scan {

// The files a scan could not read (open or read errors, the watchdog's closes; never the
// files the filters leave out): how many, and the paths of the first few.
class UnreadFiles {
 public:
  static constexpr size_t kPathsKept = 10;

  void add(std::string_view path) {
    std::lock_guard lock(mu_);
    ++count_;
    if (paths_.size() < kPathsKept) paths_.emplace_back(path);
  }
  uint64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  std::vector<std::string> paths_;
};

struct ScanProgress {
  std::atomic<uint64_t> filesSeen{0};       // regular files the walk met
  std::atomic<uint64_t> bytesHashed{0};     // content bytes fed to the digests
  std::atomic<uint64_t> filesFromCache{0};  // files profiled from the digest cache, not opened
  std::atomic<uint64_t> hashesLookedUp{0};  // hashes of the lookups that were answered
  UnreadFiles unread;
};

}  // namespace corvel::scan
