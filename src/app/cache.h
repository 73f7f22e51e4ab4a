// The program data: what the agent keeps across restarts in "cache.json" — when each
// periodic routine last ran, the host data last posted, and where each quarantined file
// came from.
//
// All access to `cache` goes through the program-data lock (`withCache`), held only while
// fields are copied in or out, never across slow work.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "base/json/codec.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "sysinfo/system_info.h"
#include "sysinfo/system_stats.h"

namespace corvel::app {

struct Routine {
  Timestamp LastRuntime;  // when the routine last started (UTC); the zero time if never

  bool operator==(const Routine&) const = default;
  static constexpr auto jsonFields() { return std::tuple{json::field("lastRuntime", &Routine::LastRuntime)}; }
};

template <class T>
struct CollectRoutine : Routine {
  T LastData;  // the record last posted successfully; the empty record until then

  bool operator==(const CollectRoutine&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::embed<Routine>(), json::field("lastData", &CollectRoutine::LastData)};
  }
};

struct RoutineCache {
  Routine ScanFiles;
  CollectRoutine<sysinfo::SystemInfo> CollectSystemInfo;
  CollectRoutine<sysinfo::SystemStats> CollectSystemStats;

  bool operator==(const RoutineCache&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("scanFiles", &RoutineCache::ScanFiles),
                      json::field("collectSystemInfo", &RoutineCache::CollectSystemInfo),
                      json::field("collectSystemStats", &RoutineCache::CollectSystemStats)};
  }
};

struct FileQuarantineCache {
  // Name in the quarantine directory -> the full path the file was taken from, as text
  // (JSON holds only valid UTF-8: other bytes are written as U+FFFD).
  std::map<std::string, std::string> OriginalPath;
  // Name -> the exact bytes of that path in Base64, for every path whose text above is not
  // exact or may not look so (bytes that are not UTF-8, or U+FFFD itself). Readers that do
  // not know this member ignore it.
  std::map<std::string, std::string> OriginalPathBytes;

  bool operator==(const FileQuarantineCache&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("originalPath", &FileQuarantineCache::OriginalPath, json::kOmitEmpty),
                      json::field("originalPathBytes", &FileQuarantineCache::OriginalPathBytes, json::kOmitEmpty)};
  }
};

struct Cache {
  RoutineCache Routine;
  FileQuarantineCache FileQuarantine;

  bool operator==(const Cache&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("routine", &Cache::Routine), json::field("fileQuarantine", &Cache::FileQuarantine)};
  }
};

// Permission bits of "cache.json".
inline constexpr unsigned kCacheFilePerms = 0640;

// The process-wide program data and its lock.
extern Cache cache;
std::mutex& cacheMutex();

// Runs f(cache) under the program-data lock and returns its result.
template <class F>
auto withCache(F&& f) {
  std::lock_guard<std::mutex> lock(cacheMutex());
  return f(cache);
}

// The original path of quarantine name `name` in `c`, exactly as it was set: from its
// bytes when they are stored. A path whose text holds U+FFFD without its bytes (written by
// an agent that did not keep them, or edited) has no exact form: none is given, so that a
// restore never goes to a look-alike folder. Sets and erases keep both maps in step.
std::optional<std::string> findOriginalPath(const FileQuarantineCache& c, const std::string& name);
void setOriginalPath(FileQuarantineCache& c, const std::string& name, const std::string& path);
void eraseOriginalPath(FileQuarantineCache& c, const std::string& name);

// How loading went; `run` logs it.
enum class LoadOutcome { kInitialized, kLoaded, kFailed };

// Loads `path` into `target` with the JSON rules: a missing file is kInitialized; on a
// read or decode error `target` keeps whatever was decoded and the error is returned.
WithError<LoadOutcome> loadCache(const std::filesystem::path& path, Cache& target);

// Loads the file into the process-wide `cache` under the lock and logs "Initialized
// program data", "Loaded program data" or "Error when loading program data".
void loadProgramData(const std::filesystem::path& path);

// Saves the process-wide `cache`: the record is encoded under the lock (a consistent
// snapshot), then written after the lock is released, atomically (see writeFileAtomic),
// 0640. Saves are serialised, and a snapshot older than one already written is skipped,
// so an older state never overwrites a newer one.
Status saveProgramData(const std::filesystem::path& path);

}  // namespace corvel::app
