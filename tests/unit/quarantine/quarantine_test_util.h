// The quarantine tests' original-path map: a plain map in memory, standing in for the
// program data the agent keeps it in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quarantine/file_quarantine.h"

namespace corvel::testing {

class MemoryOriginalPaths final : public quarantine::OriginalPathMap {
 public:
  void set(const std::string& name, const std::string& path) override {
    std::lock_guard lock(mutex_);
    entries[name] = path;
  }
  void erase(const std::string& name) override {
    std::lock_guard lock(mutex_);
    entries.erase(name);
  }
  std::optional<std::string> find(const std::string& name) override {
    std::lock_guard lock(mutex_);
    const auto it = entries.find(name);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  // Read and changed by the tests directly while no quarantine runs.
  std::map<std::string, std::string> entries;

 private:
  std::mutex mutex_;
};

// A count that one thread raises and another waits on, with a bound, so that a test waits
// for a worker thread without sleeping.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Whether the count reached `n` within `bound`.
  bool waitFor(int n, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace corvel::testing
