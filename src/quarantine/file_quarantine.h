// The quarantine store: takes a suspicious file out of use, encrypted, and can give it back
// byte for byte, or delete it for good.
//
// Quarantine: the file's content is encrypted (see cipher.h) into a new file in the
// quarantine directory, named by 16 random bytes as 32 lower-case hexadecimal characters;
// that file is flushed to disk, the entry name -> original path is added to the
// original-path map of the program data and the program data saved, and only then is the
// original removed. Any failure removes the partial copy (and the entry) and leaves the
// original exactly as it was, so the only copy of a file is never lost. Files on other
// volumes than the quarantine directory are quarantined the same way.
//
// Restore: the quarantined file is decrypted into a temporary file in the original's
// directory; the authentication tag is checked before anything appears at the original
// path; the file is flushed and renamed into place, never over an existing file; then the
// quarantined file and the map entry are removed and the program data saved. A wrong key,
// altered content, a missing folder or a taken path fail and leave the file in quarantine
// with its entry.
//
// What is quarantined is exactly what the file held when it was opened: its size then is
// read, no more and no less (a file grown or shrunk meanwhile fails, see cipher.h), after
// the store has checked that the quarantine directory's volume has room for it and a
// reserve, and that one encryption may hold it. A quarantine for a scan's hit is given what
// the scan saw (ScannedFile): the file opened at the path must have that identity, and the
// flagged digest of the bytes encrypted must be the scan's, or the quarantine fails with
// changedSinceScanned before the original is touched. A file with other names (hard links)
// is quarantined under the name given, with WARN "Quarantined file has other links" ("path",
// "links": its link count at the open), since its content lives on under the others.
//
// Delete: removes the quarantined file; the map is not changed.
//
// The key (16 bytes) is the MD5 digest of the product key's canonical 36-character
// lower-case text; it is derived for every quarantine and restore and never stored.
//
// Files on a FUSE file system are refused (base/fs: onFuse): any user can mount one, and
// its daemon can hang or answer anything. A quarantine source there fails after its open
// with "open <path>: on a FUSE file system, not quarantined", a restore whose folder is
// there with "restore to <path>: the folder is on a FUSE file system"; nothing changes.
//
// Concurrency: operations on different files run side by side; no lock of the store is held
// across file work. A quarantine holds its original path, a restore or delete its quarantine
// name, as a busy key for the whole operation: a second operation on the same key waits
// until the first has returned (which is bounded, below), then runs as it would have
// alone. The program-data lock is taken only for each map operation; the map and the save
// hook are called from several operations at once and must be safe for that. Operations
// running at once share their flushes of a folder (Linux: the quarantine directory after
// each copy, the original's folder after each removal; base/fs/flush_group.h), and the
// agent's save hook shares its journal flushes the same way (app/cache_journal.h): a scan
// quarantines the files of one answer side by side for that (scan/hash_lookup.h).
//
// Deadline: a quarantine's work on the file (open, checks, reading and encrypting, flushing
// the copy) and a restore's (open, decrypting into the temporary file, moving it into
// place) run on a thread of their own ("corvel-quarant", "corvel-restore"; detached), as does
// the removal of the original after the entry is saved; that thread closes the removed
// original only once the caller has its answer (on Linux the close frees the file's blocks,
// which for a large file takes longer than the removal itself). The caller waits for it until
// options.stallTimeout passes without progress (each step and each chunk of the cipher is
// progress) and then returns "quarantine <path>: timed out after <t> without progress" /
// "restore <name> to <path>: timed out after <t> without progress" with the original, the
// quarantined file and the map as they were, and releases the busy key. The thread is left to
// end on its own; it holds everything it uses (never the store, its map or its save hook), so
// the store may be destroyed meanwhile, and when it ends it rolls back what it made: the
// partial or complete copy is removed, a restore's temporary file is never moved into
// place. Two steps cannot be taken back once begun and say so when their deadline passes:
// removing the original ("...while removing the original; the quarantined copy <name> is
// kept with its entry", the record then carrying the name) and a restore's move into place
// ("...while moving the file into place; the quarantined file and its entry are kept", and
// the file may yet appear at its path: a later restore of it then fails, as the path is taken).
// While eight workers given up on have not ended, every quarantine and restore is refused at
// once ("quarantine <path>: refused: <n> earlier file operations are still stuck without
// progress"): each stuck worker keeps a thread, and each new one would cost its caller
// another deadline.
// On the worker thread run options.beforeRead, options.beforeDecrypt and options.onFuse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/fs/file_identity.h"
#include "base/fs/volume_space.h"
#include "base/json/codec.h"
#include "base/result.h"
#include "base/uuid.h"
#include "quarantine/cipher.h"
#include "quarantine/identity_tag.h"
#include "crypto/random.h"

namespace corvel::quarantine {

class SpaceClaims;

// What a quarantine returns, filled as far as it got.
struct FileQuarantineInfo {
  std::string Name;          // the quarantine name; set only when the whole quarantine succeeded
  bool IsEncrypted = false;  // the encrypted copy is complete and kept (false after a rollback)
  std::string Dirpath;       // the quarantine directory; set only on success

  bool operator==(const FileQuarantineInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &FileQuarantineInfo::Name, json::kOmitEmpty),
                      json::field("isEncrypted", &FileQuarantineInfo::IsEncrypted, json::kOmitEmpty),
                      json::field("dirpath", &FileQuarantineInfo::Dirpath, json::kOmitEmpty)};
  }
};

// What a restore returns, filled as far as it got.
struct FileRestoreInfo {
  std::string Path;          // the original path; set once the file is back there
  bool IsDecrypted = false;  // the restore is complete

  bool operator==(const FileRestoreInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("path", &FileRestoreInfo::Path, json::kOmitEmpty),
                      json::field("isDecrypted", &FileRestoreInfo::IsDecrypted, json::kOmitEmpty)};
  }
};

// What a scan saw of a file when it hashed it: the identity of the open file before its
// content was read (as its fingerprint: identity_tag.h), and the digest of that content that the hash service flagged (16, 20 or
// 32 bytes: MD5, SHA-1 or SHA-256).
struct ScannedFile {
  IdentityTag identity;
  crypto::DigestValue flagged;
  // The whole content's MD5 and SHA-256 as the scan computed them (for the agent's set of
  // known-bad contents; the store compares only `flagged`). Empty when not known.
  crypto::DigestValue md5, sha256;
};

// "file changed since it was scanned: <path>": the file at the path is not the one the
// scan hashed, or its content is no longer what was flagged.
Error changedSinceScanned(const std::string& path);

// "not enough free space to quarantine <path>: <need> bytes needed (the file's <size> and a
// reserve of <reserve>), <available> available in <dir>".
Error notEnoughSpace(const std::string& path, uint64_t need, uint64_t size, uint64_t reserve, uint64_t available,
                     const std::filesystem::path& dir);

// The room kept free on the quarantine directory's volume beside a quarantined copy: 64 MiB,
// or 1 % of the volume when that is more.
uint64_t quarantineReserve(uint64_t volumeBytes);

// How a store reaches the system, replaceable for tests.
struct QuarantineStoreOptions {
  // The room on the volume of a folder; volumeSpace() when empty.
  std::function<Result<VolumeSpace>(const std::filesystem::path& folder)> volumeSpace;
  // The largest file quarantined, in bytes: one GCM nonce's limit.
  uint64_t maxFileBytes = kMaxSealedPlainBytes;
  // Called when the file to quarantine is open and checked, before its content is read.
  std::function<void()> beforeRead;
  // Called when a restore's quarantined file and temporary file are open, before decrypting.
  std::function<void()> beforeDecrypt;
  // Whether a file lies on a FUSE file system, asked with the quarantine's source path or
  // the restore's temporary path; when empty, the open file's onFuse()/folderOnFuse().
  std::function<Result<bool>(const std::filesystem::path& path)> onFuse;
  // How long the file work may go without progress before the call gives up on it (taken
  // as at least 1 ms and at most a day).
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  // Called by each worker thread as its last act, after any rollback.
  std::function<void()> workerEnded;
};

// "<what>: timed out after <t> without progress", <t> as "60 s" or, below whole seconds,
// "200 ms".
Error stalled(const std::string& what, std::chrono::milliseconds timeout);

// MD5 of productKey.toString() (36 lower-case characters, whatever form the configuration
// used).
Result<crypto::AesKey> quarantineKey(const Uuid& productKey);

// Whether `name` may name a file inside the quarantine directory: not empty, not "." or
// "..", without "/", "\" or NUL.
bool isBareQuarantineName(std::string_view name);

// The original path of every quarantined file, by its quarantine name. In the agent it is
// part of the program data: each call is one short access under the program-data lock.
class OriginalPathMap {
 public:
  virtual ~OriginalPathMap() = default;
  virtual void set(const std::string& name, const std::string& path) = 0;
  virtual void erase(const std::string& name) = 0;
  virtual std::optional<std::string> find(const std::string& name) = 0;
};

// One quarantine directory and the map of where its files came from.
class FileQuarantineStore {
 public:
  // Called for the product key at every quarantine and restore.
  using ProductKeySource = std::function<Uuid()>;
  // Saves the program data after the map changed.
  using SaveHook = std::function<Status()>;

  // `originals` must outlive the store; a worker thread left running never uses it.
  FileQuarantineStore(std::filesystem::path dir, ProductKeySource productKey, OriginalPathMap& originals,
                      SaveHook save, QuarantineStoreOptions options = {});

  // Errors, unchanged: the file system's ("open <path>: ...", a missing file gives the empty
  // record), the random source's, the cipher's, "save program data: <error>" when the entry
  // could not be saved (the original stays). A path holding a NUL is refused before anything
  // is read ("open %q: invalid argument: ..."). When the entry cannot be saved or the
  // original cannot be removed, the copy and its entry are rolled back and the record says
  // so (IsEncrypted false).
  // Before anything is written (empty record, original untouched): changedSinceScanned
  // when `scanned` is given and the open file's identity differs from it; tooLargeToSeal
  // above options.maxFileBytes; notEnoughSpace when the directory's volume has less room
  // available than the file, its 28 bytes of layout and quarantineReserve(), the room the
  // copies being written at the same moment will take counted as taken (and left out of
  // the "available" the error gives); the space
  // query's own error; the FUSE refusal. While encrypting: changedWhileQuarantined, and
  // changedSinceScanned when the flagged digest of what was encrypted differs; the copy is
  // removed and the original stays. The deadline's errors (see the top of this file).
  WithError<FileQuarantineInfo> quarantine(const std::string& path,
                                                                 const std::optional<ScannedFile>& scanned = std::nullopt);

  // "Original path not found for <name>" when the name has no entry (empty record); the
  // cipher's kAuthFailedMessage under another key or for altered content; the file
  // system's for a missing folder, a taken path ("... File exists", kAlreadyExists) or a
  // quarantined file that is gone; the FUSE refusal; the deadline's. A failure to save the
  // program data after a complete restore is logged, not returned.
  WithError<FileRestoreInfo> restore(const std::string& name);

  // "invalid quarantine name %q: not a file name" for names isBareQuarantineName refuses
  // (nothing removed); the file system's error otherwise, kNotFound for a missing file.
  Status remove(const std::string& name);

  const std::filesystem::path& directory() const { return dir_; }

 private:
  // Keys (original paths, quarantine names) of the operations running; acquire() waits
  // while its key is taken.
  class BusyKeys {
   public:
    class Held {
     public:
      Held(BusyKeys& keys, std::string key) : keys_(keys), key_(std::move(key)) {}
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held() { keys_.release(key_); }

     private:
      BusyKeys& keys_;
      std::string key_;
    };
    [[nodiscard]] Held acquire(const std::string& key);

   private:
    void release(const std::string& key);
    std::mutex mutex_;  // held only to look at or change busy_
    std::condition_variable freed_;
    std::set<std::string> busy_;
  };

  std::filesystem::path pathOf(const std::string& name) const;
  void saveAfterRollback();

  std::filesystem::path dir_;
  ProductKeySource productKey_;
  OriginalPathMap& originals_;
  SaveHook save_;
  QuarantineStoreOptions options_;
  // The room claimed by the copies being written (shared with their workers, as stuck_).
  std::shared_ptr<SpaceClaims> claims_;
  // Workers given up on and not ended yet (shared with them: they may outlive the store).
  std::shared_ptr<std::atomic<int>> stuck_ = std::make_shared<std::atomic<int>>(0);
  BusyKeys busyPaths_;  // original paths being quarantined
  BusyKeys busyNames_;  // quarantine names being restored or deleted
};

}  // namespace corvel::quarantine
