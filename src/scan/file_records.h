// The file records of one scan (`SafeFiles`): every profiled file listed under each of its
// three hashes, so that a hit on a hash reaches every path with that content, and the
// hashes that are new and must be looked up.
//
// Keys are the binary digests (MD5, SHA-1 and SHA-256 in three tables of their own), and a
// record is stored once for its three keys: 104 bytes per file beside its name.
// Paths are kept as a tree: a record holds its file name and its directory, a directory
// its own name and its parent, the names in a shared text arena, so that memory grows with
// the names a tree holds, not with its depth times its files; a path's whole text is made
// only when it is asked for (pathOf). Lists only grow, in recording order. The
// tables are salted with a random value per scan, so that file contents chosen to
// collide in them cannot slow a scan down.
//
// A hit that was handled is kept as a verdict under its hash, so that a file with that
// content recorded later in the same scan (whose hashes are not new, so no lookup carries
// them again) can be given the same response.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/identity_tag.h"
#include "scan/hash_profile.h"

namespace corvel::scan {

enum class HashKind : uint8_t { kMd5, kSha1, kSha256 };

// One lookup batch: hash texts (lower-case hexadecimal) in the order they were found new,
// kept as the JSON array they are sent as.
class HashBatch {
 public:
  void add(std::string_view hex);
  void addDigest(std::span<const uint8_t> digest);  // written as lower-case hexadecimal
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The request body: a compact JSON array of the texts, "[]" for none.
  std::string requestBody() const;
  std::vector<std::string> hashes() const;

 private:
  std::string items_;  // "\"h1\",\"h2\""
  size_t count_ = 0;
};

using RecordId = uint32_t;

struct FileRecord {
  quarantine::IdentityTag identity;  // of the file's identity in its profile, for its quarantine
  bool isMalware = false;            // set once the file has been handled as malware

  std::span<const uint8_t> digest(HashKind kind) const;

 private:
  friend class SafeFiles;
  uint8_t md5_[16];
  uint8_t sha1_[20];
  uint8_t sha256_[32];
  RecordId prev_[3];  // the record listed before this one under the same hash, per kind
  uint32_t dir_;      // the directory node, or none
  uint32_t name_;     // the name's place in the text arena (after its directory's text)
};

// A handled hit, as the service reported it.
struct HitVerdict {
  bool malware = false;  // a malware hit; a custom hit otherwise
  std::string hash;
  std::string description;
  std::string action;  // custom hits
};

class SafeFiles {
 public:
  SafeFiles();
  SafeFiles(const SafeFiles&) = delete;
  SafeFiles& operator=(const SafeFiles&) = delete;

  // Guards everything below: every other member is called with it held. Lookups hold it
  // for a whole hit, quarantines included; it is taken before the report's lock.
  std::mutex mu;

  // Records the profile: its hashes that no record has yet are new and are appended to
  // `batch`, MD5 then SHA-1 then SHA-256; then one record with the profile's path is
  // listed under all three. Returns the record.
  RecordId add(const FileHashProfile& profile, HashBatch& batch);

  // The records listed under `hash` (32, 40 or 64 lower-case hexadecimal digits), in the
  // order they were recorded; none for a hash not in the map or any other text.
  void recordsUnder(std::string_view hash, std::vector<RecordId>& out) const;

  FileRecord& record(RecordId id);
  const FileRecord& record(RecordId id) const;
  size_t size() const { return count_; }
  // The record's path, exactly as its profile had it.
  std::string pathOf(RecordId id) const;
  // Directory nodes kept for the paths (each directory once while the walk stays in it).
  size_t directoryCount() const { return dirs_.size(); }

  // Keeps a handled hit under its hash (one of the map's keys; others are ignored), once
  // per hash, kind and action: a later one like a kept one is ignored.
  void keepVerdict(HitVerdict verdict);
  bool hasVerdicts() const { return !verdicts_.empty(); }
  // The verdicts kept under any of the record's three hashes, in the order they were kept.
  void verdictsFor(RecordId id, std::vector<const HitVerdict*>& out) const;

 private:
  static constexpr RecordId kNone = 0xffffffffu;

  // Open addressing over record IDs; a slot holds the newest record with its key.
  struct Table {
    std::vector<RecordId> slots;
    size_t used = 0;
  };

  struct Key {
    HashKind kind;
    std::array<uint8_t, 32> bytes{};
    auto operator<=>(const Key&) const = default;
  };

  // One directory of a path: its text from the end of its parent's up to and including
  // its own last separator.
  struct DirNode {
    const char* name;
    uint32_t size;
    uint32_t parent;  // or kNone
  };

  size_t slotOf(const Table& t, HashKind kind, std::span<const uint8_t> key) const;
  // The directory node of the path's text before its last separator (kNone without one),
  // sharing the nodes of the path recorded before it as far as their texts agree.
  uint32_t directoryOf(std::string_view path, size_t& nameAt);
  void grow(HashKind kind);
  char* allocate(size_t size);  // in the text arena
  std::string_view intern(std::string_view text);
  // A name kept with its length in front; its place: arena block << 16 | offset.
  uint32_t internName(std::string_view name);
  std::string_view nameAt(uint32_t place) const;
  static std::optional<Key> parseHash(std::string_view hash);

  uint64_t seed_ = 0;
  Table tables_[3];
  std::vector<std::unique_ptr<FileRecord[]>> chunks_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> arena_;
  size_t arenaUsed_ = 0;  // in the last arena block
  size_t arenaSize_ = 0;  // of the last arena block
  std::vector<DirNode> dirs_;
  // The directories of the last path recorded, from the top: node and end of its text.
  std::string lastDir_;
  std::vector<std::pair<uint32_t, size_t>> lastChain_;
  std::vector<HitVerdict> verdicts_;
  std::multimap<Key, size_t> verdictIndex_;
};

}  // namespace corvel::scan
