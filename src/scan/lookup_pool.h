// The look-up threads of a scan and the count of look-ups still running.
//
// LookupPool runs the scan's look-up tasks on at most a given number of threads named
// corvel-lookup, started as work comes and joined by join() or the destructor, on the
// thread that submits. WaitGroup counts tasks that are still running so that the scan's
// own task can wait for them with a deadline (to log progress meanwhile). A task that
// throws is logged and the pool goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::scan {

// Counts running tasks; wait() returns once the count is back at zero.
class WaitGroup {
 public:
  void add(size_t n = 1);
  void done();
  void wait();
  // False when `until` passed first.
  bool waitUntil(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  size_t count_ = 0;
};

// At most `threads` tasks at a time; more wait their turn in order. Threads are started
// as work comes and end with join() (or destruction). When no thread can be started a task
// runs on the caller's thread.
class LookupPool {
 public:
  explicit LookupPool(size_t threads = 4);
  ~LookupPool();  // joins
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  void submit(std::function<void()> task);
  // Runs every submitted task to its end, then stops the threads. Called by the thread
  // that submits.
  void join();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t maxThreads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace corvel::scan
