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
  EXPECT_EQ(text->size(), 8u + 3 * 48);
  HitDigestSet again(file, 3);
  ASSERT_TRUE(again.load().has_value());
  EXPECT_EQ(again.size(), 3u);
  for (uint8_t i : {2, 3, 4}) EXPECT_EQ(find(again, i), HitDigestSet::Lookup::kFound) << int(i);
  EXPECT_EQ(find(again, 9), HitDigestSet::Lookup::kAbsent);
}

TEST(HitDigestSet, AFileOfAnotherFormIsRefused) {
  TempDir dir;
  for (const std::string& bad : {std::string("CRVLHIT1") + "short", std::string("not the form at all")}) {
    const auto file = dir.path() / "hits.digests";
    ASSERT_TRUE(writeFileAtomic(file, bad, 0600).has_value());
    HitDigestSet set(file);
    auto s = set.load();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), pathToUtf8(file) + ": not a set of hit digests");
    EXPECT_EQ(set.size(), 0u);
  }
}

}  // namespace
}  // namespace corvel::watch
