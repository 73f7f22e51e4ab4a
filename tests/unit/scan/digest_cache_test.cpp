/*
 * Tests the digest cache: how an observed file becomes a keyed tag, when a tag may be written at
 * all, and the cache file itself. TheIdentityRule starts from one stable observation and checks,
 * case by case, which changes move the tag and which make it untrustworthy. The fixture builds a
 * cache with DigestCacheBuilder, stages it against the previous cache and commits it, then reopens
 * it by path and looks entries up by tag. Later tests carry entries into a next cache, damage the
 * file in several ways, and check that file-kind codes map back to kinds.
 */
#include "scan/digest_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fs/file.h"
#include "scan/file_type.h"
#include "scan/scan_test_util.h"
#include "support/test_util.h"

namespace corvel::scan {
namespace {

using corvel::testing::TempDir;

// Every time in an identity is in nanoseconds; the cases below treat kRacyNanos as 2 s of them.
constexpr int64_t kSecond = 1'000'000'000;
// A fixed key, so tags compare across calls; the file tests use the fresh cache's own key.
const DigestCacheKey kKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// A file as the walk sees it: a stable identity whose change is 10 s before `now`.
constexpr int64_t kNow = 1'700'000'000 * kSecond;
// version[1..4] mirror the identity's file, size, modified and changed; version[0] is a file
// system id the identity lacks. The tag follows version, not identity.volume: changing volume to
// 67 keeps the tag, flipping version[0] does not.
ObservedFile observed() {
  ObservedFile f;
  // Modified 20 s and changed 10 s before kNow, well outside the 2 s racy window.
  f.identity = FileIdentity{66, 1234, 4096, kNow - 20 * kSecond, kNow - 10 * kSecond};
  f.stable = true;
  f.changedNanos = f.identity.changed;
  f.version[0] = 0x8c54d507f8750da1ULL;  // file system id
  f.version[1] = f.identity.file;
  f.version[2] = f.identity.size;
  f.version[3] = static_cast<uint64_t>(f.identity.modified);
  f.version[4] = static_cast<uint64_t>(f.identity.changed);
  return f;
}

TEST(DigestCacheTag, TheIdentityRule) {
  const ObservedFile base = observed();
  // Opened as looked at, with change time kNow-10s, so it is trusted; the trusted tag equals the
  // plain lookup tag, and zero stands for "do not write".
  const uint64_t baseTag = trustedDigestCacheTag(base, base.identity, kNow, kKey);
  ASSERT_NE(baseTag, 0u);
  EXPECT_EQ(baseTag, digestCacheTag(base, kKey));

  struct Case {
    const char* name;
    void (*change)(ObservedFile&);
    bool found;    // the tag is the base's: the cached digests serve
    bool trusted;  // a tag may be written for it at all
  } cases[] = {
      {"same identity", [](ObservedFile&) {}, true, true},
      {"changed size",
       [](ObservedFile& f) {
         f.identity.size += 1;
         f.version[2] += 1;
       },
       false, true},
      {"changed modification time",
       [](ObservedFile& f) {
         f.identity.modified += 1;
         f.version[3] += 1;
       },
       false, true},
      {"changed change time only (content rewritten, modification time put back)",
       [](ObservedFile& f) {
         // The racy check reads changedNanos, so the change-time case moves it along with
         // identity.changed and version[4].
         f.identity.changed += 1;
         f.changedNanos += 1;
         f.version[4] += 1;
       },
       false, true},
      {"new inode at the same path",
       [](ObservedFile& f) {
         f.identity.file += 1;
         f.version[1] += 1;
       },
       false, true},
      {"other file system, same device number", [](ObservedFile& f) { f.version[0] ^= 1; }, false, true},
      {"same file system under another device number (after a restart)", [](ObservedFile& f) { f.identity.volume = 67; },
       true, true},
      {"racy: changed less than 2 s before its hashing began",
       [](ObservedFile& f) { f.changedNanos = kNow - kRacyNanos + 1; }, true, false},
      {"changed exactly 2 s before", [](ObservedFile& f) { f.changedNanos = kNow - kRacyNanos; }, true, true},
      {"not stable (no change journal, no file system id)", [](ObservedFile& f) { f.stable = false; }, true, false},
  };
  for (const Case& c : cases) {
    ObservedFile f = base;
    c.change(f);
    // Found means the plain tag still equals the base's, so the base's cached digests would serve.
    EXPECT_EQ(digestCacheTag(f, kKey) == baseTag, c.found) << c.name;
    // A nonzero trusted tag means an entry may be written for this observation.
    EXPECT_EQ(trustedDigestCacheTag(f, f.identity, kNow, kKey) != 0, c.trusted) << c.name;
  }

  // Opened as another file than the one looked at (replaced in between): never kept.
  FileIdentity other = base.identity;
  // Only the opened identity differs from the observed one, yet the trusted tag is 0.
  other.file += 1;
  EXPECT_EQ(trustedDigestCacheTag(base, other, kNow, kKey), 0u);
  // Another key, another tag.
  EXPECT_NE(digestCacheTag(base, DigestCacheKey{kKey.k0, kKey.k1 + 1}), baseTag);
}

// Stages the builder's cache and puts it in place.
Result<size_t> writeCache(DigestCacheBuilder& next, const std::filesystem::path& path, DigestCache& previous,
                          SafeFiles& sf) {
  // Staging takes the previous cache, against which carried entries are resolved; nothing replaces
  // the file until commit.
  auto staged = next.stage(path, previous, sf);
  if (!staged) return fail(staged.error());
  if (auto c = staged->file.commit(); !c) return fail(c.error());
  // The count of entries written, after duplicate tags and tag 0 are dropped.
  return staged->entries;
}

// Digests the whole string in one update.
crypto::DigestValue digestOf(crypto::DigestAlgorithm alg, const std::string& content) {
  auto d = crypto::Digest::create(alg);
  d->update(content.data(), content.size());
  return d->finish();
}

FileHashProfile profileOf(const std::string& path, const std::string& content) {
  FileHashProfile p;
  p.Path = path;
  p.MD5 = digestOf(crypto::DigestAlgorithm::kMd5, content);
  p.SHA1 = digestOf(crypto::DigestAlgorithm::kSha1, content);
  p.SHA256 = digestOf(crypto::DigestAlgorithm::kSha256, content);
  return p;
}

// Compares at the fixed widths of MD5, SHA-1 and SHA-256: 16, 20 and 32 bytes.
bool sameDigests(const CachedDigests& c, const FileHashProfile& p) {
  return std::memcmp(c.md5, p.MD5.bytes.data(), 16) == 0 && std::memcmp(c.sha1, p.SHA1.bytes.data(), 20) == 0 &&
         std::memcmp(c.sha256, p.SHA256.bytes.data(), 32) == 0;
}

class DigestCacheFileTest : public ::testing::Test {
 protected:
  // Writes a cache of the files a..c (b twice, as two links of one file) under a new key.
  void writeFirst() {
    auto fresh = DigestCache::fresh();
    ASSERT_TRUE(fresh);
    // Kept so the reopened and rewritten caches can be checked to hold the same key.
    key_ = fresh->key();
    DigestCacheBuilder next;
    HashBatch batch;
    for (const auto& [name, tag, kind] : {std::tuple{"a", 30u, fileKindCode(nullptr)},
                                          std::tuple{"b", 10u, uint8_t{3}}, std::tuple{"b2", 10u, uint8_t{3}},
                                          std::tuple{"c", 20u, uint8_t{0}}}) {
      // Contents are "a content", "b content", "b content", "c content": b2 shares b's digests and
      // tag 10, as a second link would.
      profiles_.push_back(profileOf(name, std::string(name).substr(0, 1) + " content"));
      next.addRecorded(tag, sf_.add(profiles_.back(), batch), kind);
    }
    // Tag 0, which trustedDigestCacheTag returns for an untrusted file, is not written: 5 adds
    // give 3 entries (b and b2 collapse to one).
    next.addRecorded(0, sf_.add(profileOf("not kept", "x"), batch), 0);
    auto written = writeCache(next, path_, *fresh, sf_);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, 3u);
  }

  std::string bytes() const { return *readFile(path_); }
  void rewrite(const std::string& b) const { ASSERT_TRUE(writeFileAtomic(path_, b, 0600)); }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "digest.cache";
  SafeFiles sf_;
  std::vector<FileHashProfile> profiles_;
  DigestCacheKey key_;
};

TEST_F(DigestCacheFileTest, EntriesComeBackByTagAndCarriedOnesAreKept) {
  writeFirst();
  // Exactly header, three entries and checksum; no padding or extra data.
  EXPECT_EQ(bytes().size(), DigestCache::kHeaderBytes + 3 * DigestCache::kEntryBytes + DigestCache::kChecksumBytes);
  auto cache = DigestCache::open(path_);
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->key(), key_);
  ASSERT_EQ(cache->size(), 3u);
  const auto a = cache->find(30), b = cache->find(10), c = cache->find(20);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(cache->find(11));
  EXPECT_TRUE(sameDigests(cache->entry(*a), profiles_[0]));
  EXPECT_TRUE(sameDigests(cache->entry(*b), profiles_[1]));
  // Tag 10 serves b's digests, the first of the two adds with that tag.
  EXPECT_TRUE(sameDigests(cache->entry(*c), profiles_[3]));
  EXPECT_EQ(cache->entry(*a).kind, kNoFileKindCode);
  EXPECT_EQ(cache->entry(*b).kind, 3);
  FileHashProfile out;
  // c was recorded with kind code 0, which comes back as the unknown file kind.
  applyCachedDigests(cache->entry(*c), out);
  EXPECT_EQ(out.SHA256, profiles_[3].SHA256);
  EXPECT_EQ(out.Kind, &unknownFileKind());

  // The next scan: c carried over (seen, left out by its filters), a recorded again, b gone.
  SafeFiles sf;
  HashBatch batch;
  DigestCacheBuilder next;
  // Carrying c twice still yields one entry; b is neither carried nor recorded, so it drops out.
  next.addCarried(*c);
  next.addCarried(*c);
  // a is re-recorded with kind 7, replacing its old kind.
  next.addRecorded(30, sf.add(profiles_[0], batch), 7);
  auto written = writeCache(next, path_, *cache, sf);
  ASSERT_TRUE(written) << written.error().message();
  // A staged cache not committed leaves the old one and no temporary file.
  {
    // Staged but never committed; leaving the scope discards the staged file.
    DigestCacheBuilder dropped;
    auto old = DigestCache::open(path_);
    ASSERT_TRUE(old);
    ASSERT_TRUE(dropped.stage(path_, *old, sf));
  }
  // Only digest.cache remains in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 2u);
  auto again = DigestCache::open(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->key(), key_);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_FALSE(again->find(10));
  ASSERT_TRUE(again->find(20) && again->find(30));
  EXPECT_TRUE(sameDigests(again->entry(*again->find(20)), profiles_[3]));
  EXPECT_EQ(again->entry(*again->find(30)).kind, 7);
}

TEST_F(DigestCacheFileTest, AnyDamageRefusesTheWholeFile) {
  writeFirst();
  const std::string good = bytes();
  const std::string name = pathToUtf8(path_);
  struct Case {
    const char* what;
    std::string content;
    std::string error;
  };
  std::string flipped = good;
  // Byte 20 of the first entry lies in its digests, so only the checksum can catch the change.
  flipped[DigestCache::kHeaderBytes + 20] ^= 1;  // a digest byte of the first entry
  std::string version = good;
  version[8] = 2;
  std::string count = good;
  // A count that disagrees with the file's size is reported as truncated, like a short file.
  count[24] = 2;
  std::string checksum = good;
  // The last byte belongs to the checksum itself.
  checksum.back() ^= 0x80;
  const Case cases[] = {
      {"empty", "", "truncated"},
      {"header only", good.substr(0, DigestCache::kHeaderBytes), "truncated"},
      {"torn: the last byte missing", good.substr(0, good.size() - 1), "truncated"},
      {"one byte more", good + "x", "truncated"},
      {"a flipped digest byte", flipped, "fails its checksum"},
      {"a flipped checksum byte", checksum, "fails its checksum"},
      {"another format version", version, "of another format"},
      {"a count that does not match", count, "truncated"},
      {"not a cache at all", std::string(200, 'x'), "of another format"},
  };
  for (const Case& c : cases) {
    rewrite(c.content);
    auto cache = DigestCache::open(path_);
    ASSERT_FALSE(cache) << c.what;
    // Every damage error names the cache path, then the reason.
    EXPECT_EQ(cache.error().message(), "digest cache " + name + ": " + c.error) << c.what;
  }
  std::filesystem::remove(path_);
  auto missing = DigestCache::open(path_);
  ASSERT_FALSE(missing);
  // A missing file is a not-found error, unlike the damage errors, so callers can tell it apart.
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST(FileKindCodes, EveryCodeStandsForOneKind) {
  EXPECT_EQ(fileKindCode(nullptr), kNoFileKindCode);
  EXPECT_EQ(fileKindOfCode(kNoFileKindCode), nullptr);
  EXPECT_EQ(fileKindOfCode(fileKindCode(&unknownFileKind())), &unknownFileKind());
  size_t kinds = 0;
  // Each code below kNoFileKindCode that names a kind must map back to that same code.
  for (unsigned code = 0; code < kNoFileKindCode; ++code) {
    const FileKind* k = fileKindOfCode(static_cast<uint8_t>(code));
    if (k == nullptr) continue;
    ++kinds;
    EXPECT_EQ(fileKindCode(k), code) << k->name;
  }
  // The table is expected to hold more than 70 kinds.
  EXPECT_GT(kinds, 70u);
}

}  // namespace
}  // namespace corvel::scan
