/*
 * Reads, looks up and writes a digest cache: a header, a tag-sorted array of fixed-size entries (a
 * 64-bit tag, MD5, SHA-1, SHA-256, a file-kind code), and a SHA-256 of everything before it. A
 * file's tag is SipHash of its ObservedFile::version under the key kept in the header, so a
 * look-up is a binary search in the mapped file. DigestCacheBuilder merges this run's recorded
 * files with entries carried from the previous cache into a staged file under the same key.
 * SharedDigestCache swaps in a newly opened cache, and readers hold shared pointers so that only
 * refresh() ever unmaps a cache.
 */
#include "scan/digest_cache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/fs/file.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "quarantine/identity_tag.h"
#include "scan/file_type.h"

namespace corvel::scan {

namespace {

constexpr char kMagic[8] = {'C', 'R', 'V', 'L', 'D', 'I', 'G', 'C'};
// Which platform's ObservedFile::version the tags were made of.
constexpr uint64_t kPlatform = kPathSeparator == '\\' ? 2 : 1;
// Entries written to the file at a time.
constexpr size_t kWriteEntries = 4096;

void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
uint32_t getLe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// The magic is at 0, version at 8, entry size at 12, the file-kind codes' fingerprint at 16, count
// at 24, key at 32 and 40, platform at 48, and the remaining header bytes are zero; open() checks
// each of these except the count and the key.
void writeHeader(uint8_t* h, uint64_t count, const DigestCacheKey& key) {
  std::memset(h, 0, DigestCache::kHeaderBytes);
  std::memcpy(h, kMagic, sizeof kMagic);
  putLe32(h + 8, DigestCache::kVersion);
  putLe32(h + 12, DigestCache::kEntryBytes);
  putLe64(h + 16, fileKindCodesFingerprint());
  putLe64(h + 24, count);
  putLe64(h + 32, key.k0);
  putLe64(h + 40, key.k1);
  putLe64(h + 48, kPlatform);
}

// The spans must hold at least 16, 20 and 32 bytes; only that many are copied.
void encodeEntry(uint8_t* e, uint64_t tag, std::span<const uint8_t> md5, std::span<const uint8_t> sha1,
                 std::span<const uint8_t> sha256, uint8_t kind) {
  putLe64(e, tag);
  std::memcpy(e + 8, md5.data(), 16);
  std::memcpy(e + 24, sha1.data(), 20);
  std::memcpy(e + 44, sha256.data(), 32);
  e[76] = kind;
}

}  // namespace

uint64_t digestCacheTag(const ObservedFile& f, const DigestCacheKey& key) {
  uint8_t bytes[sizeof f.version];
  for (size_t i = 0; i < std::size(f.version); ++i) putLe64(bytes + 8 * i, f.version[i]);
  const uint64_t tag = quarantine::sipHash24(key.k0, key.k1, bytes);
  // Tag 0 is kept to mean "no tag": addRecorded drops it and open() refuses it, so a hash of 0
  // becomes 1.
  return tag == 0 ? 1 : tag;
}

// Returns 0, which addRecorded ignores, when the observation was unstable, the opened file has
// another identity, or its change came within kRacyNanos before hashing started.
uint64_t trustedDigestCacheTag(const ObservedFile& f, const FileIdentity& opened, int64_t hashStartNanos,
                               const DigestCacheKey& key) {
  if (!f.stable || !(f.identity == opened)) return 0;
  // A change in the same tick as the read may have left every field as it was.
  if (f.changedNanos > hashStartNanos - kRacyNanos) return 0;
  return digestCacheTag(f, key);
}

int64_t wallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the previous cache -----------------------------------------------------------------

Result<DigestCache> DigestCache::fresh() {
  // Unlike the identity tag's key, a missing random source is an error here.
  std::array<uint8_t, 16> bytes{};
  if (auto s = crypto::fillRandom(bytes); !s) return fail(s.error());
  DigestCache c;
  c.key_.k0 = getLe64(bytes.data());
  c.key_.k1 = getLe64(bytes.data() + 8);
  return c;
}

Result<DigestCache> DigestCache::open(const std::filesystem::path& path) {
  auto mapped = MappedFile::open(path, true);
  if (!mapped) return fail(mapped.error());
  const std::string name = pathToUtf8(path);
  const auto bad = [&name](std::string_view what) { return fail(format("digest cache %s: %s", name, what)); };
  const std::span<const uint8_t> b = mapped->bytes();
  if (b.size() < kHeaderBytes + kChecksumBytes) return bad("truncated");
  const uint8_t* h = b.data();
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || getLe32(h + 8) != kVersion || getLe32(h + 12) != kEntryBytes ||
      getLe64(h + 16) != fileKindCodesFingerprint() || getLe64(h + 48) != kPlatform)
    return bad("of another format");
  // Bounding count by the room left first keeps count * kEntryBytes from overflowing in the
  // exact-size check below.
  const uint64_t count = getLe64(h + 24);
  if (count > (b.size() - kHeaderBytes - kChecksumBytes) / kEntryBytes ||
      kHeaderBytes + count * kEntryBytes + kChecksumBytes != b.size())
    return bad("truncated");
  auto sha256 = crypto::Digest::create(crypto::DigestAlgorithm::kSha256);
  if (!sha256) return fail(sha256.error());
  // The checksum covers the header and every entry.
  const size_t body = b.size() - kChecksumBytes;
  sha256->update(b.data(), body);
  const crypto::DigestValue sum = sha256->finish();
  if (std::memcmp(sum.bytes.data(), b.data() + body, kChecksumBytes) != 0) return bad("fails its checksum");
  DigestCache c;
  c.key_.k0 = getLe64(h + 32);
  c.key_.k1 = getLe64(h + 40);
  c.entries_ = b.data() + kHeaderBytes;
  c.count_ = static_cast<size_t>(count);
  // find() needs tags that are non-zero and strictly increasing; a duplicate also counts as out of
  // order.
  for (size_t i = 0; i < c.count_; ++i) {
    const uint64_t tag = c.tagAt(static_cast<uint32_t>(i));
    if (tag == 0 || (i > 0 && tag <= c.tagAt(static_cast<uint32_t>(i - 1)))) return bad("entries out of order");
  }
  c.map_ = std::move(*mapped);
  return c;
}

// After this call find() finds nothing and no entry may be read; stage() calls it once every
// carried entry has been copied.
void DigestCache::release() {
  map_ = MappedFile();
  entries_ = nullptr;
  count_ = 0;
}

uint64_t DigestCache::tagAt(uint32_t index) const { return getLe64(entries_ + size_t{index} * kEntryBytes); }

// Lower-bound search over strictly increasing tags: with tags {3, 8, 12}, looking up 8 checks
// index 1 and returns it.
std::optional<uint32_t> DigestCache::find(uint64_t tag) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t t = tagAt(static_cast<uint32_t>(mid));
    if (t == tag) return static_cast<uint32_t>(mid);
    if (t < tag)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

CachedDigests DigestCache::entry(uint32_t index) const {
  const uint8_t* e = entries_ + size_t{index} * kEntryBytes;
  CachedDigests d;
  std::memcpy(d.md5, e + 8, 16);
  std::memcpy(d.sha1, e + 24, 20);
  std::memcpy(d.sha256, e + 44, 32);
  d.kind = e[76];
  return d;
}

void applyCachedDigests(const CachedDigests& cached, FileHashProfile& out) {
  // Clearing the value first leaves no stale bytes past the digest's size.
  const auto set = [](crypto::DigestValue& v, const uint8_t* bytes, uint8_t size) {
    v = crypto::DigestValue();
    std::memcpy(v.bytes.data(), bytes, size);
    v.size = size;
  };
  set(out.MD5, cached.md5, 16);
  set(out.SHA1, cached.sha1, 20);
  set(out.SHA256, cached.sha256, 32);
  out.Kind = fileKindOfCode(cached.kind);
}

// ---- the next cache ---------------------------------------------------------------------

void DigestCacheBuilder::addRecorded(uint64_t tag, RecordId record, uint8_t kind) {
  if (tag != 0) recorded_.push_back({tag, record, kind});
}

void DigestCacheBuilder::addCarried(uint32_t previousIndex) { carried_.push_back(previousIndex); }

Result<DigestCacheBuilder::Staged> DigestCacheBuilder::stage(const std::filesystem::path& path,
                                                             DigestCache& previous, SafeFiles& sf) {
  // Equal recorded tags are kept here and skipped while writing.
  std::sort(recorded_.begin(), recorded_.end(), [](const Recorded& a, const Recorded& b) { return a.tag < b.tag; });
  // The previous cache is in tag order: carried entries are merged in by their index.
  std::sort(carried_.begin(), carried_.end());
  carried_.erase(std::unique(carried_.begin(), carried_.end()), carried_.end());

  // First the count: each tag once, a recorded file before a carried one with its tag.
  size_t count = 0;
  {
    size_t r = 0, c = 0;
    uint64_t last = 0;
    while (r < recorded_.size() || c < carried_.size()) {
      const uint64_t rt = r < recorded_.size() ? recorded_[r].tag : UINT64_MAX;
      const uint64_t ct = c < carried_.size() ? previous.tagAt(carried_[c]) : UINT64_MAX;
      const uint64_t t = std::min(rt, ct);
      if (rt == t) ++r; else ++c;
      if (t != last) ++count;
      last = t;
    }
  }

  auto sha256 = crypto::Digest::create(crypto::DigestAlgorithm::kSha256);
  if (!sha256) return fail(sha256.error());
  // What a run killed before its commit left behind goes first.
  StagedFile::removeStale(path);
  auto staged = StagedFile::create(path, 0600);
  if (!staged) return fail(staged.error());
  ExclusiveFile& out = staged->file();
  const auto fill = [&]() -> Status {
    std::vector<uint8_t> buf(kWriteEntries * DigestCache::kEntryBytes);
    // sf.mu is held while records are read, and is released only around each write by flush().
    std::unique_lock records(sf.mu);
    writeHeader(buf.data(), count, previous.key());
    sha256->update(buf.data(), DigestCache::kHeaderBytes);
    if (auto s = out.write({reinterpret_cast<const char*>(buf.data()), DigestCache::kHeaderBytes}); !s) return s;
    size_t used = 0;
    const auto flush = [&]() -> Status {
      records.unlock();  // the look-ups may go on while the entries are written
      sha256->update(buf.data(), used);
      auto s = out.write({reinterpret_cast<const char*>(buf.data()), used});
      used = 0;
      records.lock();
      return s;
    };
    size_t r = 0, c = 0;
    uint64_t last = 0;
    while (r < recorded_.size() || c < carried_.size()) {
      const uint64_t rt = r < recorded_.size() ? recorded_[r].tag : UINT64_MAX;
      const uint64_t ct = c < carried_.size() ? previous.tagAt(carried_[c]) : UINT64_MAX;
      uint8_t* e = buf.data() + used;
      // On equal tags the recorded file wins, just as in the counting pass.
      if (rt <= ct) {
        const Recorded& rec = recorded_[r++];
        if (rec.tag == last) continue;
        const FileRecord& f = sf.record(rec.record);
        encodeEntry(e, rec.tag, f.digest(HashKind::kMd5), f.digest(HashKind::kSha1), f.digest(HashKind::kSha256),
                    rec.kind);
        last = rec.tag;
      } else {
        const uint32_t index = carried_[c++];
        if (ct == last) continue;
        const CachedDigests d = previous.entry(index);
        encodeEntry(e, ct, d.md5, d.sha1, d.sha256, d.kind);
        last = ct;
      }
      used += DigestCache::kEntryBytes;
      // A full buffer of kWriteEntries entries is hashed and written, and then reused.
      if (used == kWriteEntries * DigestCache::kEntryBytes)
        if (auto s = flush(); !s) return s;
    }
    if (used > 0)
      if (auto s = flush(); !s) return s;
    records.unlock();
    // No tag or entry of the previous cache is read after this, so its mapping is released before
    // the checksum is written and the file is synced.
    previous.release();
    const crypto::DigestValue sum = sha256->finish();
    if (auto s = out.write({reinterpret_cast<const char*>(sum.bytes.data()), DigestCache::kChecksumBytes}); !s)
      return s;
    return out.sync();
  };
  if (auto s = fill(); !s) return fail(s.error());
  return Staged{std::move(*staged), count};
}

// ---- readers beside the scans -----------------------------------------------------------

std::optional<CachedDigests> findCachedDigests(const DigestCache& cache, const ObservedFile& seen) {
  if (!seen.stable) return std::nullopt;
  const auto index = cache.find(digestCacheTag(seen, cache.key()));
  if (!index) return std::nullopt;
  return cache.entry(*index);
}

// The checks run in order: kOpen when kinds are filtered but none was cached; then the minimum
// size; then the kind filter; then kTooLarge when no positive maximum is set or size >= maximum. A
// size exactly at the maximum gives kTooLarge.
CachedFit fitCachedDigests(const CachedDigests& cached, uint64_t size, const MimeSelection& mts,
                           const ProfileLimits& limits) {
  if (!mts.selectsEverything() && cached.kind == kNoFileKindCode) return CachedFit::kOpen;
  if (limits.minFileSizeBytes > 0 && size < static_cast<uint64_t>(limits.minFileSizeBytes))
    return CachedFit::kTooSmall;
  if (!mts.selectsEverything()) {
    const FileKind* kind = fileKindOfCode(cached.kind);
    if (kind == nullptr || !isMIMETypeRequested(*kind, mts.list())) return CachedFit::kNotRequested;
  }
  if (limits.maxFileSizeBytes <= 0 || size >= static_cast<uint64_t>(limits.maxFileSizeBytes))
    return CachedFit::kTooLarge;
  return CachedFit::kUse;
}

SharedDigestCache::SharedDigestCache(std::filesystem::path path) : path_(std::move(path)) {}

void SharedDigestCache::refresh() {
  // On platforms whose separator is a backslash, refresh does nothing and find keeps answering
  // kAbsent.
  if constexpr (kPathSeparator == '\\') return;
  // refreshing_ serialises refreshes, so only one at a time touches retired_.
  std::lock_guard refreshing(refreshing_);
  std::shared_ptr<const DigestCache> next;
  if (auto opened = DigestCache::open(path_)) {
    next = std::make_shared<const DigestCache>(std::move(*opened));
  } else if (!opened.error().isNotFound()) {
    logger.debug("Error when loading digest cache", "err", opened.error());
  }
  {
    std::lock_guard lock(mu_);
    cache_.swap(next);
  }
  // The mapping given up is unmapped here once no reader holds it, never by a reader.
  std::erase_if(retired_, [](const std::shared_ptr<const DigestCache>& c) { return c.use_count() == 1; });
  // The cache just replaced is kept until its last reader lets go; it is dropped at a later
  // refresh.
  if (next) retired_.push_back(std::move(next));
}

SharedDigestCache::Lookup SharedDigestCache::find(const ObservedFile& seen, std::chrono::milliseconds wait,
                                                  CachedDigests& out) const {
  if (!seen.stable) return Lookup::kAbsent;
  std::shared_ptr<const DigestCache> cache;
  {
    std::unique_lock lock(mu_, std::defer_lock);
    // A reader waits at most `wait` for a refresh holding mu_ and then answers kBusy rather than
    // blocking.
    if (!lock.try_lock_for(wait)) return Lookup::kBusy;
    cache = cache_;
  }
  // Outside the lock: the look-up reads the mapping's pages.
  if (!cache) return Lookup::kAbsent;
  auto found = findCachedDigests(*cache, seen);
  if (!found) return Lookup::kAbsent;
  out = *found;
  return Lookup::kFound;
}

std::shared_ptr<const DigestCache> SharedDigestCache::current() const {
  std::lock_guard lock(mu_);
  return cache_;
}

}  // namespace corvel::scan
