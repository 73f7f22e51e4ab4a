// The quarantine tests' original-path map: a plain map in memory, standing in for the
// program data the agent keeps it in.
#pragma once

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

}  // namespace corvel::testing
