#include "base/fs/closable_file.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;
using corvel::testing::writeText;

// Each step: what the call returns, and the state afterwards.
TEST(CloseGate, ReleasesExactlyOnceWhenTheLastReadEnds) {
  CloseGate g;
  bool closedNow = true;
  // A gate that was never opened is closed: nothing to release, nothing to read.
  EXPECT_FALSE(g.close(closedNow));
  EXPECT_FALSE(closedNow);
  EXPECT_FALSE(g.enter());

  // Closed while no read uses it: the closer releases.
  g.open();
  EXPECT_TRUE(g.close(closedNow));
  EXPECT_TRUE(closedNow);
  EXPECT_FALSE(g.close(closedNow));  // a second close does nothing
  EXPECT_FALSE(closedNow);

  // Closed during two reads: the closer does not release, later reads fail, and the
  // read that ends last releases.
  g.open();
  ASSERT_TRUE(g.enter());
  ASSERT_TRUE(g.enter());
  EXPECT_FALSE(g.close(closedNow));
  EXPECT_TRUE(closedNow);
  EXPECT_TRUE(g.isClosed());
  EXPECT_FALSE(g.enter());
  EXPECT_FALSE(g.leave());
  EXPECT_TRUE(g.leave());
  EXPECT_FALSE(g.close(closedNow));
  EXPECT_FALSE(closedNow);

  // Reads that end before a close release nothing.
  g.open();
  ASSERT_TRUE(g.enter());
  EXPECT_FALSE(g.leave());
  EXPECT_TRUE(g.close(closedNow));
}

TEST(ClosableFile, ReadsUntilClosedThenFailsAsAClosedHandle) {
  TempDir dir;
  const std::string path = pathToUtf8(dir / "data.bin");
  writeText(dir / "data.bin", "0123456789");
  ClosableFile f;
  EXPECT_FALSE(f.isOpen());
  ASSERT_TRUE(f.open(path).has_value());
  EXPECT_EQ(f.size(), 10u);
  uint8_t buf[16] = {};
  auto n = f.read(buf, 4);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.close());
  auto after = f.read(buf, 4);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), testing::closedFileReadError(path));

  // The object opens the next file; the rest is read to its end.
  writeText(dir / "next.bin", "abcdef");
  const std::string next = pathToUtf8(dir / "next.bin");
  ASSERT_TRUE(f.open(next).has_value());
  n = f.read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "abcdef");
  n = f.read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

// A read at an offset leaves the sequential read where it was, ends at the file's end,
// and fails like any read once the file is closed.
TEST(ClosableFile, ReadsAtAnOffsetWithoutMovingTheReadAfterIt) {
  TempDir dir;
  const std::string path = pathToUtf8(dir / "data.bin");
  writeText(dir / "data.bin", "0123456789");
  ClosableFile f;
  ASSERT_TRUE(f.open(path).has_value());
  uint8_t buf[16] = {};
  const auto text = [&buf](size_t n) { return std::string(reinterpret_cast<char*>(buf), n); };
  auto n = f.read(buf, 3);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text(*n), "012");
  n = f.readAt(6, buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text(*n), "6789");
  n = f.readAt(20, buf, 4);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  n = f.read(buf, 3);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text(*n), "345");
  f.close();
  auto after = f.readAt(0, buf, 4);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), testing::closedFileReadError(path));
}

TEST(ClosableFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ClosableFile f;
  const std::string missing = pathToUtf8(dir / "missing");
  auto r = f.open(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isNotFound()) << r.error().message();
  const std::string self = pathToUtf8(dir.path());
  r = f.open(self);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(f.isOpen());
}

}  // namespace
}  // namespace corvel
