/*
 * Tests the file records kept during a scan. HashBatch gathers hex hashes and renders them as the
 * JSON array sent for look-up. SafeFiles records one entry per file with its MD5, SHA-1 and
 * SHA-256, puts only hashes it has not seen before into the batch, lists every record under each
 * of its hashes, keeps paths as shared directories plus names, and hands out the verdicts kept for
 * any of a record's hashes. The helpers build records straight from content strings, so the
 * expected hashes come from the test util's md5Hex, sha1Hex and sha256Hex of the same text.
 */
#include "scan/file_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs/directory.h"
#include "scan/scan_test_util.h"

namespace corvel::scan {
namespace {

using testing::md5Hex;
using testing::sha1Hex;
using testing::sha256Hex;

// Runs a fresh Digest of the given algorithm over the whole content in one update, then finishes
// it.
crypto::DigestValue digestOf(crypto::DigestAlgorithm alg, const std::string& content) {
  auto d = crypto::Digest::create(alg);
  d->update(content.data(), content.size());
  return d->finish();
}

// Every record gets all three digests and a default FileIdentity, so two records differ only by
// path and content.
FileHashProfile profileOf(const std::string& path, const std::string& content) {
  return FileHashProfile{path, digestOf(crypto::DigestAlgorithm::kMd5, content),
                         digestOf(crypto::DigestAlgorithm::kSha1, content),
                         digestOf(crypto::DigestAlgorithm::kSha256, content), FileIdentity{}};
}

// Turns the ids listed under `hash` into their paths, in the order recordsUnder gives them.
std::vector<std::string> pathsUnder(SafeFiles& sf, const std::string& hash) {
  std::vector<RecordId> ids;
  sf.recordsUnder(hash, ids);
  std::vector<std::string> out;
  for (const RecordId id : ids) out.push_back(sf.pathOf(id));
  return out;
}

// An empty batch is still a valid array; addDigest writes raw bytes as lower-case hex, e.g. {0xab,
// 0x01, 0xf0} becomes "ab01f0", after the texts added before it.
TEST(HashBatch, IsTheJsonArrayItIsSentAs) {
  HashBatch b;
  EXPECT_EQ(b.requestBody(), "[]");
  b.add("00ff");
  const uint8_t digest[] = {0xab, 0x01, 0xf0};
  b.addDigest(digest);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.requestBody(), R"(["00ff","ab01f0"])");
  EXPECT_EQ(b.hashes(), (std::vector<std::string>{"00ff", "ab01f0"}));
}

// Counts traced: the first content adds its 3 hashes, its copy adds 0, the other content adds 3
// more, so 6; the record count is 3 because every add makes a record, copies included.
TEST(SafeFiles, NewHashesGoToTheBatchAndEveryCopyIsListedUnderAllThree) {
  SafeFiles sf;
  HashBatch batch;
  sf.add(profileOf("/a/one", "same content"), batch);
  EXPECT_EQ(batch.hashes(), (std::vector<std::string>{md5Hex("same content"), sha1Hex("same content"),
                                                      sha256Hex("same content")}));
  sf.add(profileOf("/b/two", "same content"), batch);
  EXPECT_EQ(batch.size(), 3u);  // nothing new
  sf.add(profileOf("/c/three", "other content"), batch);
  EXPECT_EQ(batch.size(), 6u);
  EXPECT_EQ(sf.size(), 3u);

  for (const auto& hash : {md5Hex("same content"), sha1Hex("same content"), sha256Hex("same content")})
    EXPECT_EQ(pathsUnder(sf, hash), (std::vector<std::string>{"/a/one", "/b/two"})) << hash;
  EXPECT_EQ(pathsUnder(sf, sha256Hex("other content")), std::vector<std::string>{"/c/three"});

  // Not in the map, or not a hash text at all (the keys are lower-case).
  std::string upper = md5Hex("same content");
  // Upper-casing gives text that no key matches; the other probes are too short, empty, one
  // character too long or not hex at all.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {md5Hex("never recorded"), upper, std::string("abc"), std::string(),
                                  md5Hex("same content") + "0", std::string(32, 'g')})
    EXPECT_TRUE(pathsUnder(sf, text).empty()) << text;
}

// Far more files than the first table holds, each content twice: the lists survive every
// growth, in recording order.
TEST(SafeFiles, ManyFilesKeepTheirLists) {
  SafeFiles sf;
  HashBatch batch;
  // Two rounds of 5000 contents make 10000 records, yet the batch holds 3 × 5000 = 15000 hashes,
  // since round 1 repeats round 0's contents.
  constexpr int kContents = 5000;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kContents; ++i)
      sf.add(profileOf("/r" + std::to_string(round) + "/" + std::to_string(i), "content " + std::to_string(i)), batch);
  EXPECT_EQ(batch.size(), 3u * kContents);
  // Every 97th content is sampled; each of its three lists must hold round 0's path before round
  // 1's.
  for (int i = 0; i < kContents; i += 97) {
    const std::string content = "content " + std::to_string(i);
    const std::vector<std::string> want{"/r0/" + std::to_string(i), "/r1/" + std::to_string(i)};
    EXPECT_EQ(pathsUnder(sf, md5Hex(content)), want);
    EXPECT_EQ(pathsUnder(sf, sha1Hex(content)), want);
    EXPECT_EQ(pathsUnder(sf, sha256Hex(content)), want);
  }
}

// Paths are kept as directories and names: every text comes back exactly, whatever the
// order the walk gave them in, and a deep tree costs one node per directory, not one copy
// of its path per file.
TEST(SafeFiles, PathsComeBackExactlyAndDirectoriesAreSharedDownADeepTree) {
  const std::string sep(1, kPathSeparator);
  // Cases: a sibling directory whose name extends another's, a return to a directory left earlier,
  // a bare name, a file at the top, a doubled separator, a path ending in a separator, non-UTF-8
  // bytes and the empty path.
  const std::vector<std::string> paths = {
      sep + "a" + sep + "b" + sep + "one",   sep + "a" + sep + "b" + sep + "two",
      sep + "a" + sep + "bc" + sep + "three",  // shares text, not the directory
      sep + "a" + sep + "b" + sep + "four",    // back to a directory left before
      "bare name",                              sep + "at the top",
      sep + sep + "doubled" + sep + "x",        sep + "a" + sep + "b" + sep,  // no name after the last
      std::string("v\xff") + sep + "\xef\xbf\xbd" + sep + "f", "",
  };
  SafeFiles sf;
  HashBatch batch;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The path is checked right after its add and again after all adds, by ids 0..n-1, since a
    // later add could disturb an earlier path.
    const RecordId id = sf.add(profileOf(paths[i], "content " + std::to_string(i)), batch);
    EXPECT_EQ(sf.pathOf(id), paths[i]);
  }
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(sf.pathOf(static_cast<RecordId>(i)), paths[i]);

  SafeFiles deep;
  // 2000 levels of 200-character names: the deepest path alone is over 400000 characters, so a
  // copy per file would be large.
  constexpr size_t kLevels = 2000;
  const std::string name(200, 'n');
  std::string dir = sep + "root";
  std::vector<std::string> want;
  for (size_t level = 0; level < kLevels; ++level) {
    dir += sep + name;
    want.push_back(dir + sep + "file");
    deep.add(profileOf(want.back(), "level " + std::to_string(level)), batch);
  }
  EXPECT_EQ(deep.directoryCount(), kLevels + 2);  // the root's "/", "root/" and one a level
  for (size_t level = 0; level < kLevels; level += 199)
    EXPECT_EQ(deep.pathOf(static_cast<RecordId>(level)), want[level]);
}

// Two verdicts are kept for hashes of the first record, one for a hash no record has; a record
// added after keepVerdict gets them too, while a record with other content gets none.
TEST(SafeFiles, VerdictsAreFoundThroughAnyOfARecordsHashesInTheOrderKept) {
  SafeFiles sf;
  HashBatch batch;
  const RecordId first = sf.add(profileOf("/first", "known content"), batch);
  EXPECT_FALSE(sf.hasVerdicts());
  sf.keepVerdict({false, sha256Hex("known content"), "listed", "prohibit"});
  sf.keepVerdict({true, md5Hex("known content"), "bad", ""});
  sf.keepVerdict({true, md5Hex("not in the map"), "ignored", ""});
  EXPECT_TRUE(sf.hasVerdicts());
  const RecordId later = sf.add(profileOf("/later", "known content"), batch);
  const RecordId other = sf.add(profileOf("/other", "other content"), batch);
  // The same vector is reused: verdictsFor must replace its contents, since the last call expects
  // it empty after holding two.
  std::vector<const HitVerdict*> v;
  for (const RecordId id : {first, later}) {
    sf.verdictsFor(id, v);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FALSE(v[0]->malware);
    EXPECT_EQ(v[0]->action, "prohibit");
    EXPECT_TRUE(v[1]->malware);
    EXPECT_EQ(v[1]->description, "bad");
  }
  sf.verdictsFor(other, v);
  EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace corvel::scan
