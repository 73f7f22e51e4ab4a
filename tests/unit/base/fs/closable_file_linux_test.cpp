/*
 * Checks on Linux that ClosableFile::open refuses a symbolic link, a named pipe and a directory.
 * Each refusal gives an error of the form "open", the path, then the reason, and leaves the object
 * closed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/closable_file.h"
#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;

TEST(ClosableFileLinux, NeitherLinksNorPipesNorDirectories) {
  TempDir dir;
  corvel::testing::writeText(dir / "target", "content");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ClosableFile f;
  const std::pair<std::string, std::string> cases[] = {
      {"link", ": Too many levels of symbolic links"},
      {"fifo", ": not a regular file"},  // opened without blocking, then refused
      {"", ": not a regular file"},
  };
  for (const auto& [name, tail] : cases) {
    // An empty name stands for the temporary directory itself.
    const std::string p = name.empty() ? dir.path().string() : (dir / name).string();
    // The same object is reused for every case, so each refusal must leave it unopened.
    auto r = f.open(p);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "open " + p + tail);
    EXPECT_FALSE(f.isOpen());
  }
}

}  // namespace
}  // namespace corvel
