#include "app/cache_journal.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/fs/file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace corvel::app {
namespace {

using Paths = std::map<std::string, std::string>;

Paths inMemory() {
  return withCache([](Cache& c) {
    Paths out;
    for (const auto& [name, text] : c.FileQuarantine.OriginalPath) out[name] = *findOriginalPath(c.FileQuarantine, name);
    return out;
  });
}

Paths onDiskAfterRestart(const std::filesystem::path& cacheFile, const std::filesystem::path& journal) {
  withCache([](Cache& c) { c = Cache{}; });
  loadProgramData(cacheFile);
  JournaledOriginalPaths(journal, cacheFile).recover();
  return inMemory();
}

class CacheJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { withCache([](Cache& c) { c = Cache{}; }); }
  void TearDown() override { withCache([](Cache& c) { c = Cache{}; }); }
  testing::TempDir dir_;
  const std::filesystem::path cache_ = dir_ / "cache.json";
  const std::filesystem::path journal_ = dir_ / "cache.journal";
};

// Each commit costs its records only; a restart (after a kill: nothing was compacted)
// finds every change, a path that is not UTF-8 byte for byte, and starts with an empty
// journal and the program data rewritten.
TEST_F(CacheJournalTest, ChangesSurviveARestartFromTheJournalAlone) {
  const std::string odd = "/home/v\xe9/doc.txt";
  {
    JournaledOriginalPaths paths(journal_, cache_);
    paths.set("a1", "/srv/a");
    ASSERT_TRUE(paths.commit());
    const uint64_t one = *fileSize(journal_);
    EXPECT_EQ(one, journalSetRecord("a1", "/srv/a").size());
    paths.set("b2", odd);
    paths.set("c3", "/srv/c");
    ASSERT_TRUE(paths.commit());
    paths.erase("a1");
    ASSERT_TRUE(paths.commit());
    EXPECT_FALSE(pathExists(cache_));  // nothing rewritten below the compaction size
  }
  testing::LogCapture log;
  EXPECT_EQ(onDiskAfterRestart(cache_, journal_), (Paths{{"b2", odd}, {"c3", "/srv/c"}}));
  EXPECT_TRUE(log.withMessage("Error when replaying quarantine journal").empty());
  EXPECT_EQ(*fileSize(journal_), 0u);
  withCache([](Cache& c) { c = Cache{}; });
  loadProgramData(cache_);
  EXPECT_EQ(inMemory(), (Paths{{"b2", odd}, {"c3", "/srv/c"}}));
}

// A commit that fails keeps every queued change for the next, its own and others' alike: a
// second operation whose change a failed commit took along finds it still to be written,
// and its own commit makes it durable.
TEST_F(CacheJournalTest, ChangesOfAFailedCommitAreWrittenByTheNext) {
  const std::filesystem::path folder = dir_ / "later";
  const std::filesystem::path journal = folder / "cache.journal";
  {
    JournaledOriginalPaths paths(journal, cache_);
    paths.set("a1", "/srv/a");
    paths.set("b2", "/srv/b");
    EXPECT_FALSE(paths.commit());  // the journal's folder does not exist yet
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(paths.commit());
  }
  EXPECT_EQ(*fileSize(journal), journalSetRecord("a1", "/srv/a").size() + journalSetRecord("b2", "/srv/b").size());
  EXPECT_EQ(onDiskAfterRestart(cache_, journal), (Paths{{"a1", "/srv/a"}, {"b2", "/srv/b"}}));
}

// Quarantines commit at once from many threads: each commit that returns has its own change
// on disk, and a restart finds every one, whoever's append took it along.
TEST_F(CacheJournalTest, CommitsMadeAtOnceAreAllDurable) {
  constexpr int kThreads = 8, kEach = 25;
  {
    JournaledOriginalPaths paths(journal_, cache_);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          paths.set(format("n%d-%d", t, i), format("/p/%d/%d", t, i));
          EXPECT_TRUE(paths.commit());
          if (i % 5 == 0) {
            paths.erase(format("n%d-%d", t, i));
            EXPECT_TRUE(paths.commit());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const Paths got = onDiskAfterRestart(cache_, journal_);
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * (kEach - kEach / 5)));
  EXPECT_EQ(got.at("n7-24"), "/p/7/24");
  EXPECT_FALSE(got.contains("n3-5"));
}

// Past the compaction size the program data is rewritten and the journal emptied; the
// records after that go on from the start of the journal.
TEST_F(CacheJournalTest, ALongJournalIsFoldedIntoTheProgramData) {
  {
    JournaledOriginalPaths paths(journal_, cache_, 200);
    for (int i = 0; i < 10; ++i) {
      paths.set(format("n%d", i), format("/p/%d", i));
      ASSERT_TRUE(paths.commit());
      EXPECT_LT(*fileSize(journal_), 200u);
    }
    EXPECT_TRUE(pathExists(cache_));
    paths.erase("n0");
    ASSERT_TRUE(paths.commit());
  }
  const Paths got = onDiskAfterRestart(cache_, journal_);
  EXPECT_EQ(got.size(), 9u);
  EXPECT_FALSE(got.contains("n0"));
  EXPECT_EQ(got.at("n9"), "/p/9");
}

TEST(CacheJournal, ReplayStopsAtTheFirstBadRecord) {
  const std::string a = journalSetRecord("a1", "/x/a");
  const std::string b = journalSetRecord("b2", "/x/b");
  const std::string e = journalEraseRecord("a1");
  std::string flipped = b;
  flipped[3] ^= 1;
  struct Case {
    const char* name;
    std::string text;
    Paths want;
    size_t records;
    bool torn;
    std::string bad;  // empty: none
  };
  const Case cases[] = {
      {"empty", "", {}, 0, false, ""},
      {"all good", a + b + e, {{"b2", "/x/b"}}, 3, false, ""},
      {"torn last record", a + b.substr(0, b.size() - 5), {{"a1", "/x/a"}}, 1, true, ""},
      {"torn before its line end", a + b.substr(0, b.size() - 1), {{"a1", "/x/a"}}, 1, true, ""},
      {"a flipped byte", a + flipped + e, {{"a1", "/x/a"}}, 1, false, "journal record 2: checksum mismatch"},
      {"no checksum", a + "S\n" + b, {{"a1", "/x/a"}}, 1, false, "journal record 2: no checksum"},
      {"a name that is a path", journalSetRecord("../a", "/x/a") + b, {}, 0, false, "journal record 1: invalid name"},
      {"an empty path", journalSetRecord("a1", "") + b, {}, 0, false, "journal record 1: invalid path"},
  };
  for (const auto& c : cases) {
    FileQuarantineCache cache;
    const JournalReplay r = replayJournal(c.text, cache);
    EXPECT_EQ(cache.OriginalPath, c.want) << c.name;
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(r.torn, c.torn) << c.name;
    EXPECT_EQ(r.bad ? r.bad->message() : "", c.bad) << c.name;
  }
}

// A journal with a broken record in the middle: what came before it is kept, with one WARN,
// and the agent goes on journaling into a clean file.
TEST_F(CacheJournalTest, ABrokenJournalIsReplayedUpToTheBreakWithOneWarning) {
  std::string broken = journalSetRecord("b2", "/x/b");
  broken[4] ^= 1;
  testing::writeText(journal_, journalSetRecord("a1", "/x/a") + broken + journalSetRecord("c3", "/x/c"));
  testing::LogCapture log;
  EXPECT_EQ(onDiskAfterRestart(cache_, journal_), (Paths{{"a1", "/x/a"}}));
  const auto warns = log.withMessage("Error when replaying quarantine journal");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::kWarn);
  EXPECT_EQ(warns[0].attr("err"), "journal record 2: checksum mismatch");
  EXPECT_EQ(warns[0].attr("records"), "1");
  {
    JournaledOriginalPaths paths(journal_, cache_);
    paths.set("d4", "/x/d");
    ASSERT_TRUE(paths.commit());
  }
  EXPECT_EQ(onDiskAfterRestart(cache_, journal_), (Paths{{"a1", "/x/a"}, {"d4", "/x/d"}}));
}

TEST(JournalFile, AppendsAtItsEndAndIsCutBack) {
  testing::TempDir dir;
  const auto path = dir / "j";
  {
    auto f = JournalFile::open(path, 0640);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append("one\n"));
    ASSERT_TRUE((*f)->append("two\n"));
    ASSERT_TRUE((*f)->sync());
    ASSERT_TRUE((*f)->truncate(4));
    ASSERT_TRUE((*f)->append("three\n"));
    EXPECT_EQ((*f)->size(), 10u);
  }
  auto f = JournalFile::open(path, 0640);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->size(), 10u);
  ASSERT_TRUE((*f)->append("four\n"));
  f->reset();
  EXPECT_EQ(*readFile(path), "one\nthree\nfour\n");
}

}  // namespace
}  // namespace corvel::app
