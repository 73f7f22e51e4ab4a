/*
 * Keeps the agent's program data in one process-wide Cache behind one mutex. At start it removes
 * leftover save files, then decodes the JSON file into that cache. Saves encode a snapshot under
 * the lock, then write it under a separate writer lock, skipping any snapshot older than one
 * already written. The original path of each quarantined file is kept as text, with its exact
 * bytes in Base64 beside it when the text may not be exact.
 */
#include "app/cache.h"

#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "base/fs/file.h"
#include "base/json/file.h"
#include "base/text.h"
#include "core/log.h"

namespace corvel::app {

Cache cache;

// A function-local static is built on first use, so the lock exists even for code that runs before
// this file's globals are built.
std::mutex& cacheMutex() {
  static std::mutex m;
  return m;
}

WithError<LoadOutcome> loadCache(const std::filesystem::path& path, Cache& target) {
  auto text = readFile(path);
  if (!text) {
    // A missing file is a first start: `target` is left as the caller passed it.
    if (text.error().isNotFound()) return {LoadOutcome::kInitialized, std::nullopt};
    return {LoadOutcome::kFailed, text.error()};
  }
  if (auto s = json::decode(*text, target); !s) return {LoadOutcome::kFailed, s.error()};
  return {LoadOutcome::kLoaded, std::nullopt};
}

namespace {

// A save cut short by a crash or a kill leaves its temporary file beside the program data;
// nothing else reads those files, so they are removed at the next start.
void removeStaleTemporaries(const std::filesystem::path& path) {
  std::error_code ec;
  // For "cache.json" every sibling whose name starts with "cache.json.tmp-" is removed.
  const std::string prefix = pathToUtf8(path.filename()) + ".tmp-";
  std::filesystem::directory_iterator it(path.parent_path(), ec), end;
  // A directory error ends the scan quietly, and failed removals are ignored.
  for (; !ec && it != end; it.increment(ec)) {
    if (pathToUtf8(it->path().filename()).starts_with(prefix)) (void)removeFile(it->path());
  }
}

}  // namespace

void loadProgramData(const std::filesystem::path& path) {
  removeStaleTemporaries(path);
  Cache loaded;
  auto [outcome, err] = loadCache(path, loaded);
  // Decoding ran without the lock; the result replaces the cache even on failure, keeping whatever
  // fields were decoded.
  withCache([&](Cache& c) { c = std::move(loaded); });
  switch (outcome) {
    case LoadOutcome::kInitialized:
      logger.info("Initialized program data");
      break;
    case LoadOutcome::kFailed:
      logger.error("Error when loading program data", "err", *err);
      break;
    case LoadOutcome::kLoaded:
      logger.info("Loaded program data");
      break;
  }
}

namespace {

struct SaveState {
  std::mutex writeMutex;      // one writer of the file at a time
  uint64_t nextSnapshot = 0;  // guarded by the program-data lock
  uint64_t written = 0;       // guarded by writeMutex
};

SaveState& saveState() {
  static SaveState s;
  return s;
}

}  // namespace

Status saveProgramData(const std::filesystem::path& path) {
  SaveState& st = saveState();
  Result<std::string> text;
  uint64_t snapshot;
  {
    std::lock_guard<std::mutex> lock(cacheMutex());
    text = json::encode(cache);
    // Numbers follow the order of encoding: if save A takes 1 and save B takes 2 but B writes
    // first, `written` becomes 2 and A returns without writing.
    snapshot = ++st.nextSnapshot;
  }
  if (!text) return fail(text.error());
  std::lock_guard<std::mutex> lock(st.writeMutex);
  if (snapshot <= st.written) return ok();  // a newer snapshot is already on disk
  if (auto s = writeFileAtomic(path, *text, kCacheFilePerms); !s) return s;
  // This advances only after a successful write, so a failed write blocks no later save.
  st.written = snapshot;
  return ok();
}

namespace {

constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

std::optional<std::string> findOriginalPath(const FileQuarantineCache& c, const std::string& name) {
  // The stored bytes take precedence over the text whenever both exist.
  if (const auto bytes = c.OriginalPathBytes.find(name); bytes != c.OriginalPathBytes.end()) {
    if (auto exact = base64Decode(bytes->second)) return exact;
    // Bad Base64 gives no path, rather than falling back to the text.
    logger.warn("Original path of quarantined file is not stored exactly", "name", name);
    return std::nullopt;
  }
  const auto it = c.OriginalPath.find(name);
  if (it == c.OriginalPath.end()) return std::nullopt;
  if (it->second.find(kReplacementCharacter) != std::string::npos) {
    logger.warn("Original path of quarantined file is not stored exactly", "name", name, "path", it->second);
    return std::nullopt;
  }
  return it->second;
}

void setOriginalPath(FileQuarantineCache& c, const std::string& name, const std::string& path) {
  c.OriginalPath[name] = path;
  // For a path holding byte 0xFF the bytes are kept; for a plain path any earlier bytes entry is
  // dropped so that it cannot win over the new text.
  if (!isValidUtf8(path) || path.find(kReplacementCharacter) != std::string::npos)
    c.OriginalPathBytes[name] = base64Encode(path);
  else
    c.OriginalPathBytes.erase(name);
}

void eraseOriginalPath(FileQuarantineCache& c, const std::string& name) {
  c.OriginalPath.erase(name);
  c.OriginalPathBytes.erase(name);
}

}  // namespace corvel::app
