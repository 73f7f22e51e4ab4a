// Running figures of one file scan, for its periodic "File scan progress" line. Updated by
// the walk and the lookups, read by the scan's own task.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvel::scan {

struct ScanProgress {
  std::atomic<uint64_t> filesSeen{0};       // regular files the walk met
  std::atomic<uint64_t> bytesHashed{0};     // content bytes fed to the digests
  std::atomic<uint64_t> hashesLookedUp{0};  // hashes of the lookups that were answered
};

}  // namespace corvel::scan
