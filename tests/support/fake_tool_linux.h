// A stand-in for a command-line tool in Linux unit tests: a shell script named like the
// tool in a directory put first on PATH for the test's lifetime. Each run records its
// arguments, copies the script file of a "-Command" "& '<path>' ..." run, writes the
// chosen standard-error text and exits with the chosen status.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace corvel::testing {

class FakeTool {
 public:
  explicit FakeTool(const std::string& name) : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string d = dir_.path().string();
    std::ofstream(dir_ / name)
        << "#!/bin/sh\n"
           "d='"
        << d
        << "'\n"
           "echo run >> \"$d/calls\"\n"
           ": > \"$d/args\"\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args\"; done\n"
           "case \"$4\" in \"& '\"*) p=${4#\"& '\"}; p=${p%%\"'\"*}; cp \"$p\" \"$d/script\" ;; esac\n"
           "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
           "exit \"$(cat \"$d/status\" 2>/dev/null || echo 0)\"\n";
    ::chmod((dir_ / name).c_str(), 0755);
    ::setenv("PATH", (d + ":" + oldPath_).c_str(), 1);
  }
  ~FakeTool() { ::setenv("PATH", oldPath_.c_str(), 1); }
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  // What the next runs answer.
  void answer(int status, const std::string& stderrText) {
    std::ofstream(dir_ / "status") << status;
    std::ofstream(dir_ / "stderr", std::ios::binary) << stderrText;
  }

  int runs() const {
    std::ifstream in(dir_ / "calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The arguments of the last run.
  std::vector<std::string> lastArgs() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "args", std::ios::binary);
    for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
    return out;
  }
  // The script file's content as the last script run saw it.
  std::string lastScript() const {
    std::ifstream in(dir_ / "script", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  TempDir dir_;
  std::string oldPath_;
};

}  // namespace corvel::testing
