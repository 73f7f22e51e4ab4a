// Helpers shared by the unit tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs/file.h"

namespace corvel::testing {

// A fresh directory under the system's temp directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("corvel-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (a value) or removes (none) an environment variable of the process (Windows: in its
// wide form, as the agent reads it; an empty value removes it there).
void setEnvironmentVariable(const char* name, const std::optional<std::string>& value);

// The error text of a read from a file object whose handle was closed under it:
// "read <path>: Bad file descriptor" (Linux), "ReadFile <path>: <invalid handle text>" (Windows).
std::string closedFileReadError(const std::string& path);

// Sets (a value) or removes (none) an environment variable for one test and puts the old
// state back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) { setEnvironmentVariable(name_, v); }
  const char* name_;
  std::optional<std::string> old_;
};

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  auto s = writeFileAtomic(p, text, 0644);
  (void)s;
}

}  // namespace corvel::testing
