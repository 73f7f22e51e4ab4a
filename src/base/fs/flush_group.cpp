/*
 * Each caller takes a ticket under the mutex; one that finds no flush running runs one with the
 * lock released, then marks done every waiter whose ticket it covered and wakes all, while callers
 * not yet covered loop to wait or run the next flush.
 */
#include "base/fs/flush_group.h"

#include <algorithm>
#include <exception>
#include <string>

namespace corvel {

Status FlushGroup::flushed(const std::function<Status()>& flush) {
  std::unique_lock lock(mu_);
  Waiter me;
  me.ticket = ++lastTicket_;
  waiting_.push_back(&me);
  while (!me.done) {
    if (flushing_) {
      ended_.wait(lock);
      continue;
    }
    // Every caller waiting now called before this flush begins: it covers them all.
    flushing_ = true;
    const uint64_t covers = lastTicket_;
    lock.unlock();
    Status status;
    try {
      status = flush();
    } catch (const std::exception& e) {
      status = fail(Error(std::string("flush: ") + e.what()));
    } catch (...) {
      status = fail(Error("flush: unexpected exception"));
    }
    lock.lock();
    flushing_ = false;
    // Tickets above covers arrived after this flush began, so they stay at the front and keep
    // waiting.
    auto covered = std::stable_partition(waiting_.begin(), waiting_.end(),
                                         [covers](const Waiter* w) { return w->ticket > covers; });
    for (auto it = covered; it != waiting_.end(); ++it) {
      (*it)->status = status;
      (*it)->done = true;
    }
    waiting_.erase(covered, waiting_.end());
    ended_.notify_all();
  }
  return std::move(me.status);
}

}  // namespace corvel
