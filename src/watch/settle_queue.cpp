/*
 * Keeps waiting keys in a list ordered by due time, indexed by views of the list nodes' own
 * strings: touch appends a key or moves it to the back, takeDue pops due ones from the front, and
 * nextDue reads the front.
 */
#include "watch/settle_queue.h"

namespace corvel::watch {

SettleQueue::Touched SettleQueue::touch(std::string key, Clock::time_point due) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->due = due;
    order_.splice(order_.end(), order_, it->second);  // the node, and so the key's view, stays
    return Touched::kMoved;
  }
  if (index_.size() >= capacity_) return Touched::kFull;
  order_.push_back(Entry{std::move(key), due});
  const auto last = std::prev(order_.end());
  // The view refers to the string inside the list node, so it is indexed only once the key has
  // moved there.
  index_.emplace(std::string_view(last->key), last);
  return Touched::kAdded;
}

void SettleQueue::takeDue(Clock::time_point now, std::vector<std::string>& out) {
  while (!order_.empty() && order_.front().due <= now) {
    // The index entry goes first: moving the key out next would leave its view on a moved-from
    // string.
    index_.erase(std::string_view(order_.front().key));
    out.push_back(std::move(order_.front().key));
    order_.pop_front();
  }
}

std::optional<SettleQueue::Clock::time_point> SettleQueue::nextDue() const {
  if (order_.empty()) return std::nullopt;
  return order_.front().due;
}

}  // namespace corvel::watch
