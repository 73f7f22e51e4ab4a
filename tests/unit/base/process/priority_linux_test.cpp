/*
 * Checks on Linux that a priority class reaches every thread as a nice value and an I/O class. A
 * change refused at one thread must be undone on the threads already changed. Background mode sets
 * the idle I/O class and restores the earlier value when it ends. IdleThread supplies a second
 * live thread whose kernel thread id the tests inspect directly. The two class tests skip unless
 * run as root.
 */
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/posix/ioprio_linux.h"
#include "base/process/priority.h"
#include "base/process/priority_linux.h"
#include "base/process/background.h"

namespace corvel {
namespace {

// A thread that only waits, to see what a class change does to the other threads.
class IdleThread {
 public:
  // The constructor waits until the new thread has stored its id, so tid() never returns 0 to a
  // caller.
  IdleThread()
      : t_([this] {
          // The kernel thread id is what per-thread setpriority and the I/O priority calls take.
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          std::unique_lock lock(mu_);
          cv_.notify_all();
          // The thread then sleeps until the destructor sets stop_, so it stays alive for the
          // whole test.
          cv_.wait(lock, [this] { return stop_; });
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return tid_ != 0; });
  }
  ~IdleThread() {
    {
      std::lock_guard lock(mu_);
      // stop_ is set under the mutex so the waiting thread's predicate cannot miss it before the
      // join.
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  pid_t tid() const { return tid_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Atomic because tid() reads it without holding the mutex.
  std::atomic<pid_t> tid_{0};
  bool stop_ = false;
  std::thread t_;
};

TEST(ProcessPriorityLinux, EveryThreadTakesTheClassNiceValueAndTheIdleIoClass) {
  auto before = getProcessPriorityClass();
  ASSERT_TRUE(before.has_value());
  if (::getuid() != 0) GTEST_SKIP() << "giving the priority back needs root";
  IdleThread other;

  ASSERT_TRUE(setProcessPriorityClass(kIdlePriorityClass).has_value());
  for (const pid_t tid : {static_cast<pid_t>(::getpid()), other.tid()}) {
    // Both the main thread and the other thread must show the idle class's nice value of 19.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 19) << tid;
    EXPECT_EQ(ioprio::classOf(ioprio::get(tid)), ioprio::kClassIdle) << tid;
  }

  ASSERT_TRUE(setProcessPriorityClass(kNormalPriorityClass).has_value());
  for (const pid_t tid : {static_cast<pid_t>(::getpid()), other.tid()}) {
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 0) << tid;
    EXPECT_NE(ioprio::classOf(ioprio::get(tid)), ioprio::kClassIdle) << tid;
  }
  // An unknown class is refused with its number in the message.
  EXPECT_EQ(setProcessPriorityClass(12345).error().message(), "setpriority: unknown priority class 12345");
  ASSERT_TRUE(setProcessPriorityClass(*before).has_value());
}

// A change that fails at one thread leaves none changed: the threads changed before it
// (here the main thread, which comes first) are put back to their nice value and I/O class.
TEST(ProcessPriorityLinux, AChangeThatFailsHalfWayIsPutBack) {
  if (::getuid() != 0) GTEST_SKIP() << "giving the priority back needs root";
  IdleThread other;
  const pid_t self = static_cast<pid_t>(::getpid());
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(self), 0), 0);
  const int ioBefore = ioprio::get(self);
  // Static, so the captureless lambdas below can read it.
  static pid_t refused;
  refused = other.tid();
  const ThreadPriorityCalls calls{
      [](pid_t tid, int nice) {
        // Only the second thread fails with EPERM, after the main thread has already been changed.
        if (tid == refused) {
          errno = EPERM;
          return -1;
        }
        return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
      },
      [](pid_t tid, int value) { return ioprio::set(tid, value); },
  };
  const Status s = setProcessPriorityClassWith(kIdlePriorityClass, calls);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "setpriority: Operation not permitted");
  // The main thread is back at nice 0 with its old I/O value, and the refused thread kept nice 0.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(self)), 0);
  EXPECT_EQ(ioprio::get(self), ioBefore);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(other.tid())), 0);
}

TEST(ThreadBackgroundModeLinux, IdleIoUntilItEndsThenThePreviousPriority) {
  const int before = ioprio::get(0);
  ASSERT_GE(before, 0);
  {
    // The mode ends at the close of this scope, which must restore the value saved in before.
    auto mode = ThreadBackgroundMode::begin();
    ASSERT_TRUE(mode.has_value()) << mode.error().message();
    EXPECT_EQ(ioprio::classOf(ioprio::get(0)), ioprio::kClassIdle);
  }
  EXPECT_EQ(ioprio::get(0), before);
}

}  // namespace
}  // namespace corvel
