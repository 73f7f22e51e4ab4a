#include "quarantine/file_quarantine.h"

#include "base/fs/file.h"
#include "base/format.h"
#include "core/log.h"
#include "base/fs/guarded_file.h"

#include <algorithm>

namespace corvel::quarantine {

namespace fs = std::filesystem;

namespace {

// Both the quarantined copy and the restore's temporary file are created readable by their
// owner only; each then takes the identity (owner, permissions, attributes, times, streams)
// of the file it was made from, except that on Windows the quarantined copy keeps its own
// access list and holds the original's for the restore (AccessCarry::kStore).
constexpr unsigned kOwnerOnly = 0600;

// What the file is besides its content goes with it as far as it can; only its streams'
// content must (`mustKeepStreams`), as the copy then replaces the original.
Status copyIdentity(SourceFile& from, TargetFile& to, SourceFile::AccessCarry access, bool mustKeepStreams) {
  auto copied = from.copyIdentityTo(to, access);
  if (!copied.streams && mustKeepStreams) return copied.streams;
  if (!copied.streams)
    logger.warn("Error when copying file attributes", "path", from.path(), "err", copied.streams.error());
  if (!copied.others)
    logger.warn("Error when copying file attributes", "path", from.path(), "err", copied.others.error());
  return ok();
}

Error invalidName(const std::string& name) {
  return Error(format("invalid quarantine name %q: not a file name", name));
}

// The algorithm of a flagged digest, by its size.
std::optional<crypto::DigestAlgorithm> algorithmOf(const crypto::DigestValue& d) {
  switch (d.size) {
    case 16: return crypto::DigestAlgorithm::kMd5;
    case 20: return crypto::DigestAlgorithm::kSha1;
    case 32: return crypto::DigestAlgorithm::kSha256;
    default: return std::nullopt;
  }
}

constexpr uint64_t kMinReserve = uint64_t{64} << 20;
constexpr uint64_t kLayoutBytes = crypto::kEncryptedOverhead;

}  // namespace

Error changedSinceScanned(const std::string& path) { return Error(format("file changed since it was scanned: %s", path)); }

Error notEnoughSpace(const std::string& path, uint64_t need, uint64_t size, uint64_t reserve, uint64_t available,
                     const fs::path& dir) {
  return Error(format("not enough free space to quarantine %s: %d bytes needed (the file's %d and a reserve of %d), "
                      "%d available in %s",
                      path, need, size, reserve, available, pathToUtf8(dir)));
}

uint64_t quarantineReserve(uint64_t volumeBytes) { return std::max(kMinReserve, volumeBytes / 100); }

Result<crypto::AesKey> quarantineKey(const Uuid& productKey) { return md5Key(productKey.toString()); }

bool isBareQuarantineName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

FileQuarantineStore::FileQuarantineStore(fs::path dir, ProductKeySource productKey, OriginalPathMap& originals,
                                         SaveHook save, QuarantineStoreOptions options)
    : dir_(std::move(dir)), productKey_(std::move(productKey)), originals_(originals), save_(std::move(save)),
      options_(std::move(options)) {
  if (!options_.volumeSpace) options_.volumeSpace = [](const fs::path& folder) { return volumeSpace(folder); };
}

fs::path FileQuarantineStore::pathOf(const std::string& name) const { return joinName(dir_, pathFromUtf8(name)); }

void FileQuarantineStore::saveAfterRollback() {
  if (auto s = save_(); !s) logger.error("Error when saving program data", "err", s.error());
}

WithError<FileQuarantineInfo> FileQuarantineStore::quarantine(
    const std::string& path, const std::optional<ScannedFile>& scanned) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileQuarantineInfo info;
  // The open would stop at the NUL while the entry kept the whole text, so the file could
  // never be restored.
  if (path.find('\0') != std::string::npos)
    return {info, Error(format("open %q: invalid argument: the path holds a NUL character", path))};
  auto key = quarantineKey(productKey_());
  if (!key) return {info, key.error()};
  auto name = crypto::generateRandHexStr(16);
  if (!name) return {info, name.error()};

  auto source = SourceFile::open(pathFromUtf8(path));
  if (!source) return {info, source.error()};
  const FileFacts facts = (*source)->facts();
  // The file the scan hashed may have been renamed away and another put at its name since.
  std::optional<crypto::Digest> digest;
  if (scanned) {
    if (facts.identity != scanned->identity) return {info, changedSinceScanned(path)};
    const auto alg = algorithmOf(scanned->flagged);
    if (!alg) return {info, changedSinceScanned(path)};
    auto d = crypto::Digest::create(*alg);
    if (!d) return {info, d.error()};
    digest.emplace(std::move(*d));
  }
  const uint64_t size = facts.identity.size;
  if (size > options_.maxFileBytes) return {info, tooLargeToSeal((*source)->path(), size, options_.maxFileBytes)};
  {
    auto space = options_.volumeSpace(dir_);
    if (!space) return {info, space.error()};
    const uint64_t reserve = quarantineReserve(space->total);
    const uint64_t need = size + kLayoutBytes + reserve;
    if (space->available < need) return {info, notEnoughSpace(path, need, size, reserve, space->available, dir_)};
  }
  if (options_.beforeRead) options_.beforeRead();

  const fs::path target = pathOf(*name);
  {
    auto out = TargetFile::create(target, kOwnerOnly);
    if (!out) return {info, out.error()};
    // Until commit() succeeds, leaving this scope removes the partial copy.
    if (auto s = encryptStream(**source, **out, *key, digest ? &*digest : nullptr); !s) return {info, s.error()};
    if (digest && digest->finish().view() != scanned->flagged.view()) return {info, changedSinceScanned(path)};
    // The copy is the quarantine's own (no rights for the file's owner); the file's
    // descriptor is kept with it for a restore.
    if (auto s = copyIdentity(**source, **out, SourceFile::AccessCarry::kStore, true); !s) return {info, s.error()};
    if (auto s = (*out)->commit(); !s) return {info, s.error()};
  }
  info.IsEncrypted = true;

  // The entry is on disk before the original goes, so a crash at any point leaves either
  // the original or a quarantined file that can be restored.
  originals_.set(*name, path);
  auto rollback = [&](Error err) -> WithError<FileQuarantineInfo> {
    info.IsEncrypted = false;  // the copy goes with its entry
    originals_.erase(*name);
    saveAfterRollback();
    if (auto s = removeExistingFile(target); !s)
      logger.error("Error when removing a quarantined copy", "path", target, "err", s.error());
    return {info, std::move(err)};
  };
  if (auto s = save_(); !s) return rollback(s.error().wrap("save program data"));
  if (auto s = (*source)->remove(); !s) return rollback(s.error());

  info.Name = *name;
  info.Dirpath = pathToUtf8(dir_);
  if (facts.links > 1) logger.warn("Quarantined file has other links", "path", path, "links", facts.links);
  return {info, std::nullopt};
}

WithError<FileRestoreInfo> FileQuarantineStore::restore(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileRestoreInfo info;
  const std::optional<std::string> original = originals_.find(name);
  if (!original) return {info, Error(format("Original path not found for %s", name))};
  if (!isBareQuarantineName(name)) return {info, invalidName(name)};
  auto key = quarantineKey(productKey_());
  if (!key) return {info, key.error()};
  auto tempName = crypto::generateRandHexStr(8);
  if (!tempName) return {info, tempName.error()};

  auto source = SourceFile::open(pathOf(name));
  if (!source) return {info, source.error()};
  const fs::path dest = pathFromUtf8(*original);
  if (!dest.has_filename()) return {info, Error(format("open %s: not a regular file", *original))};
  const fs::path temp = joinName(dest.parent_path(), pathFromUtf8(".quarantine-restore-" + *tempName + ".tmp"));
  {
    auto out = TargetFile::create(temp, kOwnerOnly);
    if (!out) return {info, out.error()};
    // Nothing of the plain content is kept unless the tag verified; until commitAs()
    // succeeds, leaving this scope removes the temporary file.
    if (auto s = decryptStream(**source, **out, *key); !s) return {info, s.error()};
    // A restore to a file system without streams must still work, so a stream that could
    // not be written here is only warned of.
    (void)copyIdentity(**source, **out, SourceFile::AccessCarry::kApply, false);
    if (auto s = (*out)->commitAs(dest.filename()); !s) return {info, s.error()};
  }
  info.Path = *original;

  if (auto s = (*source)->remove(); !s) return {info, s.error()};
  originals_.erase(name);
  if (auto s = save_(); !s) logger.error("Error when saving program data", "err", s.error());
  info.IsDecrypted = true;
  return {info, std::nullopt};
}

Status FileQuarantineStore::remove(const std::string& name) {
  if (!isBareQuarantineName(name)) return fail(invalidName(name));
  std::lock_guard<std::mutex> lock(mutex_);
  return removeExistingFile(pathOf(name));
}

}  // namespace corvel::quarantine
