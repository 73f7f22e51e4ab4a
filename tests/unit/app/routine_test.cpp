/*
 * Tests the agent's timed routines through RoutineEnv, which supplies the lock, the clock and the
 * sleep, so FakeClock can make time pass only on request and record each sleep. waitIfNecessary is
 * checked for how long it sleeps, given the last run and the interval, and for storing the time
 * after the sleep in UTC. scanFilesCycle and collectAndPostSystemDataCycle are checked for what
 * they log, what they keep and what they leave as the last run. Equality of collected records,
 * which decides whether a cycle posts, is tested on its own. The posting tests need the local
 * HTTPS test servers and are skipped without them.
 */
#include "app/routine.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/https_test_server.h"
#include "sysinfo/system_info.h"
#include "sysinfo/system_stats.h"
#include "support/log_capture.h"

namespace corvel::app {
namespace {

// Timestamps move by nanoseconds, so waits are written in these units: kMinute is 60,000,000,000.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;

// The parse result is dereferenced unchecked, so every text passed here must be a valid timestamp.
Timestamp at(const char* text) { return *Timestamp::parse(text); }

// A clock that moves only when the routine sleeps, and the sleeps it was asked for. Each
// sleep checks that the lock is free meanwhile.
class FakeClock {
 public:
  explicit FakeClock(Timestamp start) : now_(start) {}

  // The env hands the routine this clock's lock and current time, plus a sleep that records the
  // request, notes whether the lock was held and moves the clock by the full amount. The lambdas
  // capture this, so the env must not outlive the clock.
  RoutineEnv env() {
    return RoutineEnv{&lock, [this] { return now_; },
                      [this](int64_t nanos) {
                        // Once any sleep finds the lock held, the flag stays false for the rest of
                        // the clock's life.
                        lockFreeWhileSleeping_ = lockFreeWhileSleeping_ && isLockFree();
                        sleeps.push_back(nanos);
                        now_ = now_.addNanos(nanos);
                      }};
  }
  // Takes the lock and releases it at once; a failed try_lock means some caller holds it.
  bool isLockFree() {
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  }
  // Lets a test's scan or collector spend time without going through the routine's sleep.
  void advance(int64_t nanos) { now_ = now_.addNanos(nanos); }
  const Timestamp& now() const { return now_; }
  bool lockFreeWhileSleeping() const { return lockFreeWhileSleeping_; }

  std::mutex lock;
  std::vector<int64_t> sleeps;

 private:
  Timestamp now_;
  bool lockFreeWhileSleeping_ = true;
};

// Captures the log for fixtures whose routines report through it, one formatted line per entry.
class RoutineLogTest : public ::testing::Test {
 protected:
  // The lines logged since the last call, as "LEVEL msg key=value ...".
  std::vector<std::string> takeLines() { return log_.takeLines(); }

 private:
  corvel::testing::LogCapture log_;
};

// ---- waiting -------------------------------------------------------------------------

TEST(WaitIfNecessary, SleepsOnceForTheRestOfTheInterval) {
  const Timestamp now = at("2024-05-06T12:00:00Z");
  struct Case {
    const char* what;
    Timestamp lastRuntime;
    double intervalMins;
    std::optional<int64_t> sleep;  // none: no sleep at all
  };
  // The sleep is the interval minus the time elapsed since the last run. For example, a run 10
  // minutes ago with a 60-minute interval gives 50. A zero last run, a zero or negative interval,
  // or elapsed time of a full interval or more gives no sleep. A last run in the future adds its
  // lead: 5 minutes ahead gives 65. Waits too long for 64 bits are clamped to the largest value.
  const Case cases[] = {
      {"never run", Timestamp::zero(), 60, std::nullopt},
      {"10 minutes ago", now.addNanos(-10 * kMinute), 60, 50 * kMinute},
      {"90 minutes ago", now.addNanos(-90 * kMinute), 60, std::nullopt},
      {"exactly one interval ago", now.addNanos(-60 * kMinute), 60, std::nullopt},
      {"restart 20 minutes after the last run", now.addNanos(-20 * kMinute), 60, 40 * kMinute},
      {"interval 0", now, 0, std::nullopt},
      {"negative interval", now.addNanos(-kSecond), -5, std::nullopt},
      {"half a minute, just now", now, 0.5, 30 * kSecond},
      {"fractional elapsed time", now.addNanos(-90 * kSecond - kSecond / 2), 2, 29 * kSecond + kSecond / 2},
      {"one nanosecond ago, truncated", now.addNanos(-1), 1, kMinute - 1},
      {"clock set back 5 minutes", now.addNanos(5 * kMinute), 60, 65 * kMinute},
      {"same instant in another offset", now.addNanos(-10 * kMinute).withOffset(7200), 60, 50 * kMinute},
      {"wait beyond the 64-bit range", now, 1e12, std::numeric_limits<int64_t>::max()},
      {"last run centuries ahead", at("9999-12-31T23:59:59Z"), 60, std::numeric_limits<int64_t>::max()},
  };
  // Each case starts a fresh clock at now, and lastRuntime must end equal to the clock: now when
  // there was no sleep, now plus the sleep otherwise.
  for (const auto& c : cases) {
    FakeClock clock(now);
    Timestamp lastRuntime = c.lastRuntime;
    waitIfNecessary(lastRuntime, c.intervalMins, clock.env());
    if (c.sleep) {
      EXPECT_EQ(clock.sleeps, std::vector<int64_t>{*c.sleep}) << c.what;
    } else {
      EXPECT_TRUE(clock.sleeps.empty()) << c.what;
    }
    EXPECT_TRUE(clock.lockFreeWhileSleeping()) << c.what;
    // The time after the sleep, in UTC.
    EXPECT_EQ(lastRuntime, clock.now()) << c.what;
  }
}

TEST(WaitIfNecessary, StoresTheTimeAfterTheSleepInUTC) {
  // A clock that answers in a local zone: the stored time is the same instant in UTC.
  std::mutex lock;
  // The clock answers 14:00:00.25 at +02:00, which is 12:00:00.25 UTC. Since 11:59:30.5 UTC, 29.75
  // s have passed of a one-minute interval, so the sleep is 30.25 s and ends at 12:00:30.5 UTC.
  Timestamp now = at("2024-05-06T14:00:00.25+02:00");
  RoutineEnv env{&lock, [&] { return now; }, [&](int64_t n) { now = now.addNanos(n); }};
  Timestamp lastRuntime = at("2024-05-06T11:59:30.5Z");
  waitIfNecessary(lastRuntime, 1, env);
  EXPECT_EQ(lastRuntime.toString(), "2024-05-06T12:00:30.5Z");
  EXPECT_EQ(lastRuntime.offsetSeconds(), 0);
}

TEST(WaitIfNecessary, RealClockAndSleep) {
  // The agent's own environment: a wait of 50 ms really passes, and the stored time is
  // taken after it.
  Timestamp lastRuntime = Timestamp::now();
  const Timestamp before = lastRuntime;
  // 0.05 / 60 minutes is 50 ms. With no env passed, the default lock, clock and sleep are used.
  waitIfNecessary(lastRuntime, 0.05 / 60);
  // The wall clock may tick coarser than the sleep (Windows: 15.6 ms), so allow it that.
  EXPECT_FALSE(lastRuntime.addNanos(-30'000'000).before(before)) << lastRuntime.toString();
  EXPECT_EQ(lastRuntime.offsetSeconds(), 0);
}

// ---- the scan routine ----------------------------------------------------------------

class ScanRoutineTest : public RoutineLogTest {};

TEST_F(ScanRoutineTest, NextWaitIsMeasuredFromWhatTheScanLeftBehind) {
  FakeClock clock(at("2024-05-06T12:00:00Z"));
  Timestamp lastRuntime;  // never run
  std::vector<std::vector<std::string>> calls;
  // Each scan takes 10 minutes; the first fails, the second completes and, as the real
  // scan does, records its end as the last run.
  std::deque<bool> succeeds{false, true};
  // The bool argument is ignored. The lock must be free while scanning. On success the scan writes
  // lastRuntime under the clock's lock, as the test expects the real scan to do.
  const ScanFilesFn scan = [&](const std::vector<std::string>& mimetypes, bool) -> Status {
    EXPECT_TRUE(clock.isLockFree());
    calls.push_back(mimetypes);
    clock.advance(10 * kMinute);
    const bool ok = succeeds.front();
    succeeds.pop_front();
    if (!ok) return fail("Error when walking C:\\: access denied");
    std::lock_guard lock(clock.lock);
    lastRuntime = clock.now();
    return {};
  };
  const std::vector<std::string> types{"application/pdf", "image/*"};

  scanFilesCycle(scan, 60, types, lastRuntime, clock.env());  // at once: never run
  EXPECT_EQ(takeLines(), std::vector<std::string>{"ERROR Error when scanning files err=Error when walking C:\\: access denied"});
  EXPECT_EQ(lastRuntime, at("2024-05-06T12:00:00Z"));  // the start of the failed scan

  scanFilesCycle(scan, 60, types, lastRuntime, clock.env());  // one interval after it started
  EXPECT_TRUE(takeLines().empty());
  EXPECT_EQ(lastRuntime, at("2024-05-06T13:10:00Z"));  // the end of the successful scan

  succeeds.push_back(true);
  scanFilesCycle(scan, 60, types, lastRuntime, clock.env());

  // Trace: the first cycle never ran, so it does not sleep and stores 12:00. Its scan fails at
  // 12:10 and leaves that value. The second sleeps 50 minutes to 13:00 and scans until 13:10,
  // which the success stores. The third therefore sleeps a full 60 minutes.
  EXPECT_EQ(clock.sleeps, (std::vector<int64_t>{50 * kMinute, 60 * kMinute}));
  EXPECT_EQ(calls, std::vector<std::vector<std::string>>(3, types));
}

TEST_F(ScanRoutineTest, WithoutAScanEachCycleLogsTheErrorAndGoesOn) {
  FakeClock clock(at("2024-05-06T12:00:00Z"));
  Timestamp lastRuntime;
  // With no scan function each cycle logs an error and goes on. The first cycle has never run, so
  // it does not sleep and stores 12:00. The second waits the half-minute interval and stores
  // 12:00:30.
  scanFilesCycle(nullptr, 0.5, {"*"}, lastRuntime, clock.env());
  scanFilesCycle(nullptr, 0.5, {"*"}, lastRuntime, clock.env());
  const std::string line = "ERROR Error when scanning files err=scanFiles is not available in this build";
  EXPECT_EQ(takeLines(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(clock.sleeps, std::vector<int64_t>{30 * kSecond});
  EXPECT_EQ(lastRuntime, at("2024-05-06T12:00:30Z"));
}

// ---- the change rule -----------------------------------------------------------------

sysinfo::SystemInfo collectedInfo() {
  using namespace sysinfo;
  // Fills optional nested parts at several depths, so each case below can change or drop exactly
  // one of them.
  SystemInfo s;
  s.Hostname = "host-1";
  s.OS = OSInfo{"windows", EditionInfo{"Windows 11 Pro", "10.0.22631.3007", "23H2", at("2023-01-02T03:04:05Z"),
                                       "00330-80000", "", ""}};
  s.Hardware = HardwareInfo{ProductInfo{"Acme", "X1", "S/N"}, BIOSInfo{"Acme", "1.0", Timestamp(), BIOSSettings{"UEFI", true}},
                            ChassisInfo{"Desktop"}};
  s.Timezone = TimezoneInfo{"CET", 60};
  s.HumanUsers = std::vector<UserInfo>{{"alice", "Alice", true, false, true, false, false},
                                       {"bob", "", true, false, false, true, false}};
  return s;
}

TEST(CollectedDataEquality, IsDeepAndOrderSensitive) {
  using sysinfo::SystemInfo;
  const SystemInfo base = collectedInfo();
  struct Case {
    const char* what;
    void (*change)(SystemInfo&);
    bool equal;
  };
  // Equality compares every field deeply. List order and letter case count, and an absent record
  // differs from an empty one. Timestamps compare by instant and offset: Timestamp(1672628644,
  // 1'000'000'000) carries one second in its nanosecond part, so it is 2023-01-02T03:04:05Z and
  // equal to the original.
  const Case cases[] = {
      {"a copy", [](SystemInfo&) {}, true},
      {"users in another order", [](SystemInfo& s) { std::swap((*s.HumanUsers)[0], (*s.HumanUsers)[1]); }, false},
      {"one flag of one user", [](SystemInfo& s) { (*s.HumanUsers)[1].IsLocked = true; }, false},
      {"no users: empty list", [](SystemInfo& s) { s.HumanUsers->clear(); }, false},
      {"no users: absent list", [](SystemInfo& s) { s.HumanUsers.reset(); }, false},
      {"host name in other letter case", [](SystemInfo& s) { s.Hostname = "HOST-1"; }, false},
      {"nested record absent", [](SystemInfo& s) { s.Hardware->Chassis.reset(); }, false},
      {"nested record emptied", [](SystemInfo& s) { s.Hardware->Chassis = sysinfo::ChassisInfo{}; }, false},
      {"deeply nested value", [](SystemInfo& s) { s.Hardware->BIOS->Settings->IsSecurebootEnabled = false; }, false},
      {"number", [](SystemInfo& s) { s.Timezone->UTCOffsetMinutes = 120; }, false},
      {"same instant, other offset",
       [](SystemInfo& s) { s.OS->Edition->InstallationTime = s.OS->Edition->InstallationTime.withOffset(3600); }, false},
      {"same instant and offset, written differently",
       [](SystemInfo& s) { s.OS->Edition->InstallationTime = Timestamp(1672628644, 1'000'000'000); }, true},
      {"another instant", [](SystemInfo& s) { s.OS->Edition->InstallationTime = s.OS->Edition->InstallationTime.addNanos(1); },
       false},
  };
  for (const auto& c : cases) {
    SystemInfo changed = base;
    c.change(changed);
    EXPECT_EQ(changed == base, c.equal) << c.what;
  }
  // Nothing posted yet: the empty record equals no collected record.
  EXPECT_NE(SystemInfo{}, base);
  EXPECT_EQ(SystemInfo{}, SystemInfo{});

  using sysinfo::SystemStats;
  using sysinfo::UserSession;
  const UserSession alice{"alice", "HOST-1", true, true, "INTERACTIVE_LOGON", at("2024-05-06T08:13:02.1234567+02:00"), ""};
  const UserSession bob{"bob", "CORP", false, false, "REMOTE_INTERACTIVE_LOGON", at("2024-05-06T09:00:00+02:00"), "corp.example"};
  const SystemStats stats{at("2024-05-06T06:00:00Z"), std::vector<UserSession>{alice, bob}};
  EXPECT_EQ(stats, (SystemStats{at("2024-05-06T06:00:00Z"), std::vector<UserSession>{alice, bob}}));
  EXPECT_NE(stats, (SystemStats{at("2024-05-06T06:00:00Z"), std::vector<UserSession>{bob, alice}}));
  EXPECT_NE(stats, (SystemStats{at("2024-05-06T06:00:01Z"), std::vector<UserSession>{alice, bob}}));
  // An absent time differs from a zero time, and a default SystemStats differs from one with an
  // absent time and an empty session list.
  EXPECT_NE((SystemStats{std::nullopt, std::vector<UserSession>{}}), (SystemStats{Timestamp(), std::vector<UserSession>{}}));
  EXPECT_NE((SystemStats{std::nullopt, std::vector<UserSession>{}}), SystemStats{});
}

// ---- the collect-and-post cycle ------------------------------------------------------

class CollectAndPostTest : public RoutineLogTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    servers_ = testing::httpsTestServers(whyNot);
    // GTEST_SKIP returns from SetUp, so the rest of SetUp runs only when the servers exist.
    if (servers_ == nullptr) GTEST_SKIP() << whyNot;
    RoutineLogTest::SetUp();
  }

  net::Url address(const std::string& path) const {
    // Points at the server port recorded as trusted on localhost, over https.
    return net::Url{"https", "localhost:" + std::to_string(servers_->trusted), path};
  }

  const testing::HttpsTestServers* servers_ = nullptr;
};

TEST_F(CollectAndPostTest, PostsOnlyChangesAndKeepsTheLastPostedRecord) {
  using sysinfo::SystemStats;
  using sysinfo::UserSession;
  const UserSession alice{"alice", "HOST-1", true, true, "INTERACTIVE_LOGON", at("2024-05-06T08:13:02.1234567+02:00"), ""};
  const UserSession bob{"bob", "HOST-1", true, false, "INTERACTIVE_LOGON", at("2024-05-06T09:00:00+02:00"), ""};
  const SystemStats one{at("2024-05-06T06:00:00Z"), std::vector<UserSession>{alice}};
  const SystemStats two{at("2024-05-06T06:00:00Z"), std::vector<UserSession>{alice, bob}};

  FakeClock clock(at("2024-05-06T12:00:00Z"));
  std::deque<Collected<SystemStats>> script;
  const CollectorFn<SystemStats> getData = [&] {
    EXPECT_TRUE(clock.isLockFree()) << "collecting under the lock";
    Collected<SystemStats> next = script.front();
    script.pop_front();
    return next;
  };
  SystemStats lastData;  // nothing posted yet
  Timestamp lastRuntime;
  const net::Url accepting = address("/echo").withPath("/sys/stats");
  // This target answers 500, so any post sent to it would appear as an ERROR line; cycles that
  // expect no post use it to show that none was made.
  const net::Url failing = address("/status/500");
  const net::Headers headers{{"Content-Type", "application/json"}};

  // Queues one collection result, runs one cycle with a one-minute interval, and returns only the
  // lines logged during it.
  auto cycle = [&](Collected<SystemStats> collected, const net::Url& target) {
    script.push_back(std::move(collected));
    collectAndPostSystemDataCycle(getData, "/sys/stats", target, headers, lastData, 1, lastRuntime, clock.env());
    return takeLines();
  };

  // The first record is new: posted at once, and kept.
  EXPECT_EQ(cycle(collectedFrom(Result<SystemStats>(one)), accepting),
            (std::vector<std::string>{"DEBUG Collected system data path=/sys/stats",
                                      "INFO Data changed since last collected path=/sys/stats",
                                      "INFO Posted system data path=/sys/stats"}));
  EXPECT_EQ(lastData, one);
  EXPECT_EQ(lastRuntime, at("2024-05-06T12:00:00Z"));

  // The same again: nothing is posted (a post would fail here).
  EXPECT_EQ(cycle(collectedFrom(Result<SystemStats>(one)), failing),
            (std::vector<std::string>{"DEBUG Collected system data path=/sys/stats",
                                      "DEBUG Data same as last collected path=/sys/stats"}));

  // The collector fails: logged, the last data stays, the cycle still counts as run.
  EXPECT_EQ(cycle(collectedFrom(Result<SystemStats>(fail("LsaEnumerateLogonSessions: Access is denied."))), accepting),
            (std::vector<std::string>{
                "WARN Error when collecting system data err=LsaEnumerateLogonSessions: Access is denied. path=/sys/stats"}));
  EXPECT_EQ(lastData, one);
  // Cycles run at 12:00, 12:01 and 12:02. Only the first skips the sleep because nothing ran
  // before, so a failed collection still advances the last run by one interval.
  EXPECT_EQ(lastRuntime, at("2024-05-06T12:02:00Z"));

  // A change whose post fails, with problems reported on the way: the last data stays.
  std::vector<std::string> lines =
      cycle(Collected<SystemStats>{two, {Error("session 7 skipped"), Error("session 9 skipped")}}, failing);
  ASSERT_EQ(lines.size(), 4u);
  // Problems reported by the collector are logged before the collected line, as one JSON-style
  // list.
  EXPECT_EQ(lines[0], R"(DEBUG Problems while collecting system data probs=["session 7 skipped","session 9 skipped"] path=/sys/stats)");
  EXPECT_EQ(lines[1], "DEBUG Collected system data path=/sys/stats");
  EXPECT_EQ(lines[2], "INFO Data changed since last collected path=/sys/stats");
  // The server sends no body, so the message ends in ": " and is followed by a space before the
  // path field.
  EXPECT_EQ(lines[3], "ERROR Error when posting system data err=500 HTTP error when making POST request to " +
                          failing.toString() + ":  path=/sys/stats");
  // lastData is replaced only after a successful post, so a failed post leaves the earlier record
  // to compare against.
  EXPECT_EQ(lastData, one);

  // So the next cycle finds it changed again and posts it.
  EXPECT_EQ(cycle(collectedFrom(Result<SystemStats>(two)), accepting),
            (std::vector<std::string>{"DEBUG Collected system data path=/sys/stats",
                                      "INFO Data changed since last collected path=/sys/stats",
                                      "INFO Posted system data path=/sys/stats"}));
  EXPECT_EQ(lastData, two);

  // A change undone before the next cycle posts nothing.
  EXPECT_EQ(cycle(collectedFrom(Result<SystemStats>(two)), failing),
            (std::vector<std::string>{"DEBUG Collected system data path=/sys/stats",
                                      "DEBUG Data same as last collected path=/sys/stats"}));

  // One sleep of a whole interval before each cycle but the first.
  EXPECT_EQ(clock.sleeps, std::vector<int64_t>(5, kMinute));
  EXPECT_TRUE(clock.lockFreeWhileSleeping());
  // Six cycles in all, with a minute's sleep before each of the last five, end the last run at
  // 12:05.
  EXPECT_EQ(lastRuntime, at("2024-05-06T12:05:00Z"));
}

}  // namespace
}  // namespace corvel::app
