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
// Quarantine, restore and delete of one store run one at a time (the store's own lock);
// the program-data lock is taken only for each map operation, never across file work.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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
};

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

  // `originals` must outlive the store.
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
  // available than the file, its 28 bytes of layout and quarantineReserve(); the space
  // query's own error. While encrypting: changedWhileQuarantined, and changedSinceScanned
  // when the flagged digest of what was encrypted differs; the copy is removed and the
  // original stays.
  WithError<FileQuarantineInfo> quarantine(const std::string& path,
                                                                 const std::optional<ScannedFile>& scanned = std::nullopt);

  // "Original path not found for <name>" when the name has no entry (empty record); the
  // cipher's kAuthFailedMessage under another key or for altered content; the file
  // system's for a missing folder, a taken path ("... File exists", kAlreadyExists) or a
  // quarantined file that is gone. A failure to save the program data after a complete
  // restore is logged, not returned.
  WithError<FileRestoreInfo> restore(const std::string& name);

  // "invalid quarantine name %q: not a file name" for names isBareQuarantineName refuses
  // (nothing removed); the file system's error otherwise, kNotFound for a missing file.
  Status remove(const std::string& name);

  const std::filesystem::path& directory() const { return dir_; }

 private:
  std::filesystem::path pathOf(const std::string& name) const;
  void saveAfterRollback();

  std::filesystem::path dir_;
  ProductKeySource productKey_;
  OriginalPathMap& originals_;
  SaveHook save_;
  QuarantineStoreOptions options_;
  std::mutex mutex_;  // one quarantine, restore or delete at a time
};

}  // namespace corvel::quarantine
