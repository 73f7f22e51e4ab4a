/*
 * Tests the command channel end to end against an in-memory connection. reconnectDelay turns a
 * seconds value into whole nanoseconds. listenForCommands reads messages from a connection until a
 * read fails or a message is bad, runs each batch, and writes one report line per batch.
 * processBatch runs one batch and writes its report a single time. FakeConnection hands out queued
 * messages and then returns a close error. It records every write under a mutex and wakes
 * waitWritten through a condition variable, because reports can finish in any order.
 */
#include "command/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

namespace corvel::command {
namespace {

using std::chrono::nanoseconds;

// The fraction of a nanosecond is dropped toward zero: 1.0000000019 s is 1000000001.9 ns and
// becomes 1000000001, and -1.0000000019 s becomes -1000000001. Values past the int64 range, such
// as 1e300, are clamped to its limits.
TEST(CommandConnection, ReconnectDelayIsWholeNanoseconds) {
  struct Case {
    double secs;
    int64_t ns;
  } cases[] = {
      {5, 5'000'000'000},
      {2.5, 2'500'000'000},
      {0, 0},
      {-3, -3'000'000'000},
      {1e-10, 0},                      // less than a nanosecond
      {1.0000000019, 1'000'000'001},   // the fraction of a nanosecond is cut off
      {-1.0000000019, -1'000'000'001}, // toward zero
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  // The input seconds are streamed, so a failing case names its input.
  for (const auto& c : cases) EXPECT_EQ(reconnectDelay(c.secs), nanoseconds(c.ns)) << c.secs;
}

// A connection that hands out queued messages, then fails, and records what is written.
class FakeConnection : public net::ws::Connection {
 public:
  // With failWrites set, every writeText still records the message before it reports failure.
  explicit FakeConnection(std::deque<std::string> messages, bool failWrites = false)
      : messages_(std::move(messages)), failWrites_(failWrites) {}

  // An empty queue yields the close error, which ends listening normally. Tests also call this
  // after listening to see whether a message was left unread.
  Result<std::string> readMessage() override {
    std::lock_guard<std::mutex> lock(m_);
    if (messages_.empty()) return fail("websocket: close 1000");
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  // The message is recorded and waiters are woken before the failure check, so a failed write
  // still shows up in written_.
  Status writeText(std::string_view message) override {
    std::lock_guard<std::mutex> lock(m_);
    written_.emplace_back(message);
    cv_.notify_all();
    if (failWrites_) return fail("websocket: write: broken pipe");
    return ok();
  }
  // Waits at most 20 seconds for n writes and returns a copy of what is there, which can be fewer.
  // For that reason callers assert the size.
  std::vector<std::string> waitWritten(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return written_.size() >= n; });
    return written_;
  }

 private:
  // Guards both messages_ and written_, because reads, writes and waits can come from different
  // threads.
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  std::vector<std::string> written_;
  bool failWrites_;
};

// Each bad message is followed by a valid one. Listening must return a non-empty error and leave
// the valid message unread.
TEST(CommandConnection, ListeningEndsWithTheFirstBadMessage) {
  struct Case {
    const char* name;
    std::string message;
    std::string error;
  } cases[] = {
      {"empty message", "", "unexpected end of input"},
      {"id not a UUID", R"({"id":"nope","commands":[]})", "invalid UUID length: 4"},
      {"commands not a list", R"({"id":"0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10","commands":{}})", ""},
      {"not JSON", "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> queue{c.message};
    queue.push_back(R"({"id":"11111111-1111-1111-1111-111111111111"})");  // never reached
    auto conn = std::make_shared<FakeConnection>(std::move(queue));
    const Error err = listenForCommands(conn, CommandOperations{});
    // An empty expected text only requires that some error is returned.
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), ::testing::HasSubstr(c.error));
    }
    EXPECT_FALSE(err.message().empty());
    // A successful read here proves the second message was still queued, so listening stopped at
    // the first one.
    EXPECT_TRUE(conn->readMessage()) << "stopped at the bad message";
  }
}

// The first message has an incomplete second JSON value after its object. The second message has
// neither id nor status.
TEST(CommandConnection, EveryBatchIsExecutedAndReportedAsOneMessage) {
  // Only the first JSON value of a message counts; an absent id is reported as all zeros.
  auto conn = std::make_shared<FakeConnection>(std::deque<std::string>{
      R"({"id":"0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10","status":"SUCCESS","commands":[
           {"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","code":"NO_SUCH_<&>"}]} {"trailing":)",
      R"({"commands":[]})",
  });
  const Error err = listenForCommands(conn, CommandOperations{});
  // Listening ends only with the fake's close error, so neither message counted as bad.
  EXPECT_EQ(err.message(), "websocket: close 1000");
  auto written = conn->waitWritten(2);
  ASSERT_EQ(written.size(), 2u);
  // Sorting the lines fixes which report sits at which index. The all-zero id compares lower than
  // the other id.
  std::sort(written.begin(), written.end());  // batches finish in any order
  for (const auto& w : written) {
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), '\n');
    // The only newline is the final one, so each report is exactly one line.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << "one line per report";
  }
  EXPECT_TRUE(written[0].starts_with(R"({"id":"00000000-0000-0000-0000-000000000000","status":"SUCCESS",)"))
      << written[0];
  EXPECT_TRUE(written[1].starts_with(R"({"id":"0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10","status":"FAILURE",)"))
      << written[1];
  EXPECT_NE(written[1].find(R"("message":"Unknown command code: NO_SUCH_\u003c\u0026\u003e")"), std::string::npos)
      << written[1];
}

// An empty default Batch stays SUCCESS even though writing its report fails. Exactly one write is
// recorded, so the report is not sent again.
TEST(CommandConnection, AFailedReportIsNotRetried) {
  FakeConnection conn({}, /*failWrites=*/true);
  Batch batch;
  processBatch(batch, conn, CommandOperations{});
  EXPECT_EQ(batch.Status, "SUCCESS");
  EXPECT_EQ(conn.waitWritten(1).size(), 1u);
}

}  // namespace
}  // namespace corvel::command
