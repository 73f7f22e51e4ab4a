#include "watch/hit_digests.h"

#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel::watch {
namespace {

using corvel::testing::TempDir;

crypto::DigestValue digest(uint8_t fill, uint8_t size) {
  crypto::DigestValue d;
  d.size = size;
  std::fill_n(d.bytes.begin(), size, fill);
  return d;
}

HitDigestSet::Sha256 sha(uint8_t fill) {
  HitDigestSet::Sha256 s;
  s.fill(fill);
  return s;
}

HitDigestSet::Lookup find(const HitDigestSet& set, uint8_t fill, HitDigestSet::Md5* md5 = nullptr) {
  HitDigestSet::Md5 m{};
  auto r = set.find(sha(fill), std::chrono::milliseconds(50), m);
  if (md5) *md5 = m;
  return r;
}

// Contents are kept once each, the oldest leave first, and a restart finds what was kept.
TEST(HitDigestSet, KeepsContentsOnceOldestOutAndSurvivesARestart) {
  TempDir dir;
  const auto file = dir.path() / "hits.digests";
  {
    HitDigestSet set(file, 3);
    ASSERT_TRUE(set.load().has_value());  // no file yet: empty
    for (uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(set.add(digest(i, 16), digest(i, 32)).has_value());
    ASSERT_TRUE(set.add(digest(4, 16), digest(4, 32)).has_value());  // again: not added
    ASSERT_TRUE(set.add(digest(9, 20), digest(9, 32)).has_value());  // no MD5: ignored
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(find(set, 1), HitDigestSet::Lookup::kAbsent);  // the oldest went
    HitDigestSet::Md5 md5{};
    EXPECT_EQ(find(set, 3, &md5), HitDigestSet::Lookup::kFound);
    EXPECT_EQ(md5[0], 3);
  }
  auto text = readFile(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 8u + 4 * 48);  // one record appended per content; the first one out is replayed out
  HitDigestSet again(file, 3);
  ASSERT_TRUE(again.load().has_value());
  EXPECT_EQ(again.size(), 3u);
  for (uint8_t i : {2, 3, 4}) EXPECT_EQ(find(again, i), HitDigestSet::Lookup::kFound) << int(i);
  EXPECT_EQ(find(again, 9), HitDigestSet::Lookup::kAbsent);
}

// Each new content costs one record at the file's end; once the records out of the set
// pile up the file is written anew with the set alone, and a restart finds the same set.
TEST(HitDigestSet, ANewContentIsOneRecordAppendedAndTheFileIsCompactedWhenItGrows) {
  TempDir dir;
  const auto file = dir.path() / "hits.digests";
  {
    // The size as the directory tells it (Windows: the set holds the file open for writing).
    const auto fileSize = [&] { return static_cast<size_t>(std::filesystem::file_size(file)); };
    HitDigestSet set(file, 4, 6);
    ASSERT_TRUE(set.load().has_value());
    std::vector<size_t> sizes;
    for (uint8_t i = 1; i <= 14; ++i) {
      ASSERT_TRUE(set.add(digest(i, 16), digest(i, 32)).has_value());
      sizes.push_back(fileSize());
    }
    // 1..10 appended (6 out of the set by then: written anew with 7..10), 11..14 appended.
    const std::vector<size_t> expected = {56, 104, 152, 200, 248, 296, 344, 392, 440, 8 + 4 * 48,
                                          8 + 5 * 48, 8 + 6 * 48, 8 + 7 * 48, 8 + 8 * 48};
    EXPECT_EQ(sizes, expected);
  }
  HitDigestSet again(file, 4, 6);
  ASSERT_TRUE(again.load().has_value());
  EXPECT_EQ(again.size(), 4u);
  for (uint8_t i = 1; i <= 14; ++i)
    EXPECT_EQ(find(again, i), i >= 11 ? HitDigestSet::Lookup::kFound : HitDigestSet::Lookup::kAbsent) << int(i);
}

// A last record cut short by a crash is ignored; the next addition writes the file anew, so
// that the records stay whole. A file without the magic is refused.
TEST(HitDigestSet, ATornLastRecordIsIgnoredAndAFileOfAnotherFormIsRefused) {
  TempDir dir;
  const auto file = dir.path() / "hits.digests";
  {
    HitDigestSet set(file);
    ASSERT_TRUE(set.load().has_value());
    for (uint8_t i = 1; i <= 2; ++i) ASSERT_TRUE(set.add(digest(i, 16), digest(i, 32)).has_value());
  }
  std::string bytes = *readFile(file);
  ASSERT_EQ(bytes.size(), 8u + 2 * 48);
  ASSERT_TRUE(writeFileAtomic(file, bytes + std::string(20, '\x03'), 0600).has_value());
  {
    HitDigestSet set(file);
    ASSERT_TRUE(set.load().has_value());
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(find(set, 3), HitDigestSet::Lookup::kAbsent);
    ASSERT_TRUE(set.add(digest(4, 16), digest(4, 32)).has_value());
  }
  EXPECT_EQ(readFile(file)->size(), 8u + 3 * 48);
  HitDigestSet again(file);
  ASSERT_TRUE(again.load().has_value());
  for (uint8_t i : {1, 2, 4}) EXPECT_EQ(find(again, i), HitDigestSet::Lookup::kFound) << int(i);

  for (const std::string& bad : {std::string("CRVLHIT"), std::string("not the form at all")}) {
    ASSERT_TRUE(writeFileAtomic(file, bad, 0600).has_value());
    HitDigestSet set(file);
    auto s = set.load();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), pathToUtf8(file) + ": not a set of hit digests");
    EXPECT_EQ(set.size(), 0u);
    ASSERT_TRUE(set.add(digest(5, 16), digest(5, 32)).has_value());  // written anew, not after the junk
    HitDigestSet after(file);
    ASSERT_TRUE(after.load().has_value());
    EXPECT_EQ(after.size(), 1u);
  }
}

}  // namespace
}  // namespace corvel::watch
