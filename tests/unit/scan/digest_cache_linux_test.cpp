#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs/directory.h"
#include "base/fs/kept_times_linux.h"
#include "base/posix/util.h"
#include "scan/digest_cache.h"
#include "support/test_util.h"

namespace corvel::scan {
namespace {

using corvel::testing::TempDir;

const DigestCacheKey kKey{1, 2};

// What the walk sees of `name` in `dir` without opening it.
ObservedFile look(const TempDir& dir, const std::string& name) {
  const std::string root = dir.path().string();
  auto d = Directory::openRoot(root);
  EXPECT_TRUE(d);
  DirListing l;
  EXPECT_TRUE(d->list(l, root));
  for (size_t i = 0; i < l.size(); ++i) {
    if (l.name(l[i]) != name) continue;
    auto seen = d->observeFile(l, l[i], root + "/" + name);
    EXPECT_TRUE(seen) << seen.error().message();
    ClosableFile f;
    EXPECT_TRUE(d->openFile(l, l[i], root + "/" + name, f));
    // Looked at and opened, the same identity: a quarantine of a cached hit is bound to it.
    EXPECT_EQ(seen->identity, f.facts().identity);
    return *seen;
  }
  ADD_FAILURE() << name << " not listed";
  return {};
}

void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The file watch sees a file through a descriptor (the event's), the walk by its name: both
// sights give the same tag, so an entry the scan made serves the watch, and the entry
// stops serving either once the file changes.
TEST(DigestCacheLinux, AnOpenDescriptorIsSeenAsTheWalkSeesItsName) {
  TempDir dir;
  const auto path = dir / "f";
  corvel::testing::writeText(path, "original content");
  const auto byDescriptor = [&] {
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    struct stat st{};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    return observedFromStat(st, keptTimesFileSystemId(fd.get(), st.st_dev), st.st_dev);
  };
  const ObservedFile walked = look(dir, "f");
  if (!walked.stable) GTEST_SKIP() << "this file system's files cannot be cached";
  const ObservedFile watched = byDescriptor();
  EXPECT_TRUE(watched.stable);
  EXPECT_EQ(watched.identity, walked.identity);
  EXPECT_EQ(digestCacheTag(watched, kKey), digestCacheTag(walked, kKey));
  tick();
  corvel::testing::writeText(path, "changed content!");
  EXPECT_NE(digestCacheTag(byDescriptor(), kKey), digestCacheTag(walked, kKey));
}

TEST(DigestCacheLinux, WhatAUserCanAndCannotSetBack) {
  TempDir dir;
  const auto path = dir / "f";
  corvel::testing::writeText(path, "original content");
  const ObservedFile first = look(dir, "f");
  ASSERT_TRUE(first.stable);  // a file system with an id
  const uint64_t tag = digestCacheTag(first, kKey);
  EXPECT_EQ(digestCacheTag(look(dir, "f"), kKey), tag) << "unchanged";

  // A second name of the same file: the same identity.
  ASSERT_EQ(::link(path.c_str(), (dir / "g").c_str()), 0);
  tick();
  const ObservedFile linked = look(dir, "f");
  EXPECT_NE(digestCacheTag(linked, kKey), tag) << "a new link moves the change time";
  EXPECT_EQ(digestCacheTag(look(dir, "g"), kKey), digestCacheTag(linked, kKey));

  // Same size, modification time put back: the change time still tells.
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  tick();
  corvel::testing::writeText(path, "rewritten conten");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const ObservedFile rewritten = look(dir, "f");
  EXPECT_EQ(rewritten.identity.size, linked.identity.size);
  EXPECT_EQ(rewritten.identity.modified, linked.identity.modified);
  EXPECT_NE(digestCacheTag(rewritten, kKey), digestCacheTag(linked, kKey));

  // Permissions only.
  tick();
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const ObservedFile chmodded = look(dir, "f");
  EXPECT_NE(digestCacheTag(chmodded, kKey), digestCacheTag(rewritten, kKey));

  // Another file put in its place.
  corvel::testing::writeText(dir / "new", "rewritten conten");
  ASSERT_EQ(::rename((dir / "new").c_str(), path.c_str()), 0);
  const ObservedFile replaced = look(dir, "f");
  EXPECT_NE(replaced.identity.file, chmodded.identity.file);
  EXPECT_NE(digestCacheTag(replaced, kKey), digestCacheTag(chmodded, kKey));

  // Just written: not to be trusted at the next scan.
  EXPECT_EQ(trustedDigestCacheTag(replaced, replaced.identity, wallClockNanos(), kKey), 0u);
  EXPECT_NE(trustedDigestCacheTag(replaced, replaced.identity, wallClockNanos() + kRacyNanos, kKey), 0u);
}

TEST(DigestCacheLinux, OnlyRegularFilesAreLookedAt) {
  TempDir dir;
  corvel::testing::writeText(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  const std::string root = dir.path().string();
  auto d = Directory::openRoot(root);
  ASSERT_TRUE(d);
  DirListing l;
  ASSERT_TRUE(d->list(l, root));
  for (size_t i = 0; i < l.size(); ++i) {
    if (l.name(l[i]) != "link") continue;
    auto seen = d->observeFile(l, l[i], root + "/link");
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message(), "open " + root + "/link: not a regular file");
  }
}

}  // namespace
}  // namespace corvel::scan
