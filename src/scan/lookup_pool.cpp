/*
 * Runs look-up tasks from one FIFO queue, guarded by mu_, on threads started only as work arrives,
 * up to maxThreads_, and implements the WaitGroup counter. submit either wakes an existing thread
 * or starts a new one, and runs the task itself when no thread exists. join sets stop_, wakes
 * every thread, joins them, then clears stop_ so the pool can take work again.
 */
#include "scan/lookup_pool.h"

#include <algorithm>
#include <exception>

#include "base/process/thread_name.h"
#include "core/log.h"

namespace corvel::scan {

namespace {

// A task's exception ends that task only: the thread goes on with the next one.
void runTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logger.error("Error in lookup task", "err", e.what());
  } catch (...) {
    logger.error("Error in lookup task", "err", "unknown exception");
  }
}

}  // namespace

void WaitGroup::add(size_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  // A done() without a matching add leaves the count at zero instead of wrapping.
  if (count_ > 0 && --count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::waitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return zero_.wait_until(lock, until, [this] { return count_ == 0; });
}

// Clamped to 1: with a cap of 0, submit would never start a thread.
LookupPool::LookupPool(size_t threads) : maxThreads_(std::max<size_t>(threads, 1)) {}

LookupPool::~LookupPool() { join(); }

void LookupPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ > 0 || threads_.size() >= maxThreads_) {
    lock.unlock();
    work_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] {
      setCurrentThreadName("corvel-lookup");
      run();
    });
    return;
  } catch (...) {
    // Creation failed but other threads exist, so the task stays queued for them.
    if (!threads_.empty()) return;  // the running ones will take it
  }
  // No thread at all: the caller runs it.
  auto t = std::move(tasks_.back());
  tasks_.pop_back();
  lock.unlock();
  runTask(t);
}

void LookupPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      runTask(t);
      lock.lock();
      continue;
    }
    // stop_ is checked only once the queue is empty, so join still runs every queued task.
    if (stop_) return;
    ++idle_;
    work_.wait(lock);
    --idle_;
  }
}

void LookupPool::join() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  stop_ = false;
}

}  // namespace corvel::scan
